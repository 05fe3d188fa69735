#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/base/error.hpp"

namespace olvex::api {

using Json = nlohmann::json;

// The error of the service layer: what becomes the reply's error body.
struct Error {
    std::string code;
    std::string message;
    std::optional<TrustPrompt> trust;

    [[nodiscard]] static Error from(const olvex::Error& e);
    friend bool operator==(const Error&, const Error&) = default;
};

std::ostream& operator<<(std::ostream& os, const Error& e);  // "{code}: {message}"

[[nodiscard]] Error api_error(ErrorKind kind, std::string text);
[[nodiscard]] Error bad_request(std::string_view detail);

template <class T>
using ApiResult = tl::expected<T, Error>;

// The parsed request envelope.
struct Request {
    std::optional<std::uint64_t> core;
    std::string method;
    Json params;  // null when absent; a non-object makes every key read as missing
};

// Parameter readers: every refusal is "bad request: missing {key}" or "bad request: {key}: {reason}".
[[nodiscard]] ApiResult<std::string> string_param(const Json& params, std::string_view key);
[[nodiscard]] ApiResult<std::optional<std::string>> optional_string_param(const Json& params, std::string_view key);
[[nodiscard]] ApiResult<std::uint64_t> u64_param(const Json& params, std::string_view key);
[[nodiscard]] ApiResult<std::optional<std::uint64_t>> optional_u64_param(const Json& params, std::string_view key);

// Request text in, a result value or an error out.
[[nodiscard]] ApiResult<Json> dispatch(std::string_view text);

// Request text in, reply text out: {"ok": value} or {"error": {"code", "message", "trust"}},
// compact, keys in ascending byte order, always valid UTF-8.
[[nodiscard]] std::string call(std::string_view text);

}  // namespace olvex::api
