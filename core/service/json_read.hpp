#pragma once

// Strict readers of single JSON values. A refusal is a reason text that names the JSON type found
// and what was expected; it never echoes the value itself (request values can be secrets), except
// that an unknown enumeration name is quoted in the fixed "unknown variant" form.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace olvex::service {

using Json = nlohmann::json;

template <class T>
using Read = tl::expected<T, std::string>;

// How a value is named in a refusal: "null", "a boolean", "an integer", "a negative integer",
// "a floating point number", "a string", "an array", "an object".
[[nodiscard]] std::string_view json_kind(const Json& v);

[[nodiscard]] std::string invalid_type(const Json& found, std::string_view expected);
[[nodiscard]] std::string invalid_value(const Json& found, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string duplicate_field(std::string_view key);

[[nodiscard]] Read<std::string> read_string(const Json& v);
[[nodiscard]] Read<bool> read_bool(const Json& v);
[[nodiscard]] Read<std::uint64_t> read_u64(const Json& v);
[[nodiscard]] Read<std::uint16_t> read_u16(const Json& v);
[[nodiscard]] Read<std::int64_t> read_i64(const Json& v);

// An enumeration by its exact, case-sensitive name (or an object {"name": null}); gives the index
// of the name in `names`. `description` is e.g. "enum Protocol".
[[nodiscard]] Read<std::size_t> read_enum_index(const Json& v, std::span<const std::string_view> names,
                                                std::string_view description);

// The same for an enumeration whose names table is indexed by the enumerators' numbers.
template <class E, std::size_t N>
[[nodiscard]] Read<E> read_enum(const Json& v, const std::array<std::string_view, N>& names,
                                std::string_view description) {
    auto r = read_enum_index(v, names, description);
    if (!r) return tl::unexpected(std::move(r.error()));
    return static_cast<E>(*r);
}

// Parses request text. Keys repeated in the top-level object are reported in `duplicate` (the
// first one found); repeated keys deeper down keep their last value.
struct Parsed {
    Json value;
    std::string duplicate;
};
[[nodiscard]] Read<Parsed> parse_request_text(std::string_view text);

// The text a JSON exception gives, without nlohmann's "[json.exception....] " prefix.
[[nodiscard]] std::string json_error_text(const std::exception& e);

// An optional value, or null.
template <class T>
[[nodiscard]] Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

}  // namespace olvex::service
