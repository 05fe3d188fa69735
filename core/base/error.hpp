#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "core/base/trust_prompt.hpp"

namespace olvex {

// The number of a kind indexes the code table and is never reordered: the codes are what callers
// of the JSON door see.
enum class ErrorKind : std::uint8_t {
    AuthFailed = 0,
    PermissionDenied = 1,
    NotFound = 2,
    AlreadyExists = 3,
    InvalidPath = 4,
    Unsupported = 5,
    QuotaExceeded = 6,
    TlsRequired = 7,
    Network = 8,
    Timeout = 9,
    Protocol = 10,
    Cancelled = 11,
    Io = 12,
    HostKeyUnknown = 13,
    HostKeyChanged = 14,
    CertificateUntrusted = 15,
    Internal = 16,
};

inline constexpr int error_kind_count = 17;

// The code of each kind, at the index of its number.
inline constexpr std::array<std::string_view, error_kind_count> error_codes = {
    "auth_failed", "permission_denied", "not_found", "already_exists", "invalid_path",
    "unsupported", "quota_exceeded", "tls_required", "network", "timeout",
    "protocol", "cancelled", "io", "host_key_unknown", "host_key_changed",
    "certificate_untrusted", "internal",
};

[[nodiscard]] std::string_view error_code(ErrorKind kind);
// The kind whose code text is `code`, if any.
[[nodiscard]] std::optional<ErrorKind> error_kind_from_code(std::string_view code);

struct Error {
    ErrorKind kind = ErrorKind::Internal;
    std::string message;
    std::optional<TrustPrompt> trust;

    Error() = default;
    Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}
    Error(ErrorKind k, std::string msg, TrustPrompt prompt)
        : kind(k), message(std::move(msg)), trust(std::move(prompt)) {}

    [[nodiscard]] std::string_view code() const { return error_code(kind); }
    // "{code}: {message}"
    [[nodiscard]] std::string display() const;
    // Kinds network and timeout: the connection is gone and may be made again.
    [[nodiscard]] bool is_lost_connection() const {
        return kind == ErrorKind::Network || kind == ErrorKind::Timeout;
    }

    // "{context}: {err}" with kind io, from a system error; its text is system_error_text's.
    [[nodiscard]] static Error io(std::string_view context, const std::error_code& ec);
    [[nodiscard]] static Error io_errno(std::string_view context, int err);
    // "{context}: {err}" with kind network (from a system or Asio error: system_error_text's).
    [[nodiscard]] static Error network(std::string_view context, std::string_view err);
    [[nodiscard]] static Error network(std::string_view context, const std::error_code& ec);

    friend bool operator==(const Error&, const Error&) = default;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

// Errors are values: every fallible operation of the core gives a Result.
template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

[[nodiscard]] inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
[[nodiscard]] inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return tl::unexpected<Error>(Error(kind, std::move(message)));
}

}  // namespace olvex
