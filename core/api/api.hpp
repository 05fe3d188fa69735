#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/base/error.hpp"
#include "core/service/json_read.hpp"

namespace olvex::api {

// The door speaks in the service's terms throughout.
using namespace olvex::service;

// The error body of a reply: a core error as the door reports it.
struct ReplyError {
    std::string code;
    std::string message;
    std::optional<TrustPrompt> trust;

    [[nodiscard]] static ReplyError from(const olvex::Error& e);
    friend bool operator==(const ReplyError&, const ReplyError&) = default;
};

std::ostream& operator<<(std::ostream& os, const ReplyError& e);  // "{code}: {message}"

[[nodiscard]] ReplyError api_error(ErrorKind kind, std::string text);
[[nodiscard]] ReplyError bad_request(std::string_view detail);

template <class T>
using ApiResult = tl::expected<T, ReplyError>;

// The parsed request envelope.
struct Request {
    std::optional<std::uint64_t> core;
    std::string method;
    Json params;  // null when absent; a non-object makes every key read as missing
};

// The one lookup of request parameters. Every refusal is "bad request: missing {key}" or
// "bad request: {key}: {reason}", the reason being the reader's.

// The value of `key`; null when it is absent or `params` is not an object.
[[nodiscard]] const Json* find_param(const Json& params, std::string_view key);
[[nodiscard]] ReplyError missing_param(std::string_view key);
[[nodiscard]] ReplyError param_error(std::string_view key, std::string_view reason);

// A required parameter, read by `reader`.
template <class T>
[[nodiscard]] ApiResult<T> param(const Json& params, std::string_view key, Read<T> (*reader)(const Json&)) {
    const Json* v = find_param(params, key);
    if (!v) return tl::unexpected(missing_param(key));
    auto r = reader(*v);
    if (!r) return tl::unexpected(param_error(key, r.error()));
    return std::move(*r);
}

// An optional parameter: absent and null both give no value.
template <class T>
[[nodiscard]] ApiResult<std::optional<T>> optional_param(const Json& params, std::string_view key,
                                                         Read<T> (*reader)(const Json&)) {
    const Json* v = find_param(params, key);
    if (!v || v->is_null()) return std::optional<T>();
    auto r = reader(*v);
    if (!r) return tl::unexpected(param_error(key, r.error()));
    return std::optional<T>(std::move(*r));
}

[[nodiscard]] ApiResult<std::string> string_param(const Json& params, std::string_view key);
// A local or remote path (or a transfer's name): a text without NUL, which C interfaces would cut
// short. Refused with invalid_path "a path cannot contain a NUL character".
[[nodiscard]] ApiResult<std::string> path_param(const Json& params, std::string_view key);
[[nodiscard]] ApiResult<std::optional<std::string>> optional_path_param(const Json& params, std::string_view key);
[[nodiscard]] ApiResult<std::optional<std::string>> optional_string_param(const Json& params, std::string_view key);
[[nodiscard]] ApiResult<std::uint64_t> u64_param(const Json& params, std::string_view key);
[[nodiscard]] ApiResult<std::optional<std::uint64_t>> optional_u64_param(const Json& params, std::string_view key);

// The largest request the door reads. The largest legitimate one is a private key with its
// envelope, a few kilobytes; anything beyond 1 MiB is refused before it is parsed, so that a
// runaway caller cannot make the door spend seconds and gigabytes on it.
inline constexpr std::size_t max_request_bytes = 1024 * 1024;

// Request text in, a result value or an error out. The size limit is `call`'s.
[[nodiscard]] ApiResult<Json> dispatch(std::string_view text);

// Request text in, reply text out: {"ok": value} or {"error": {"code", "message", "trust"}},
// compact, keys in ascending byte order, always valid UTF-8. A text over `max_request_bytes` is
// refused unread: "bad request: the request is larger than 1048576 bytes".
[[nodiscard]] std::string call(std::string_view text);

}  // namespace olvex::api
