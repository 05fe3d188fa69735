/*
 * Turns JSON values into C++ values or into a reason text, without converting a string or a float
 * to an integer. Each reader tests the stored kind before it takes the value, so a mismatch
 * becomes a refusal and not an exception. parse_request_text comes before the readers: it parses
 * the text, turns parser exceptions into reasons as well, and notes a repeated top-level key.
 */
#include "core/service/json_read.hpp"

#include <limits>
#include <set>

namespace olvex::service {

std::string_view json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_unsigned: return "an integer";
        // The parser stores integers without a minus sign as unsigned, but a Json built in code
        // from a signed number can be positive here, hence the test.
        case Json::value_t::number_integer: return v.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
        case Json::value_t::number_float: return "a floating point number";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        default: return "an unknown value";
    }
}

std::string invalid_type(const Json& found, std::string_view expected) {
    return "invalid type: " + std::string(json_kind(found)) + ", expected " + std::string(expected);
}

// For a number that is an integer but out of range: -1 read as u16 gives "invalid value: a
// negative integer, expected u16", while a quoted "1" is an invalid type.
std::string invalid_value(const Json& found, std::string_view expected) {
    return "invalid value: " + std::string(json_kind(found)) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

Read<std::string> read_string(const Json& v) {
    if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

Read<bool> read_bool(const Json& v) {
    if (!v.is_boolean()) return tl::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

Read<std::uint64_t> read_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // is_number_integer is also true for unsigned numbers, so this test must come after the
    // unsigned one.
    if (v.is_number_integer()) return tl::unexpected(invalid_value(v, "u64"));
    return tl::unexpected(invalid_type(v, "u64"));
}

Read<std::uint16_t> read_u16(const Json& v) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // Checked before the cast, which would turn 65536 into 0.
        if (n > std::numeric_limits<std::uint16_t>::max()) return tl::unexpected(invalid_value(v, "u16"));
        return static_cast<std::uint16_t>(n);
    }
    if (v.is_number_integer()) return tl::unexpected(invalid_value(v, "u16"));
    return tl::unexpected(invalid_type(v, "u16"));
}

Read<std::int64_t> read_i64(const Json& v) {
    // Signed storage always fits; unsigned storage is left to the range check below, since
    // is_number_integer accepts both.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // Compared as unsigned: 9223372036854775807 passes and 9223372036854775808 is refused,
        // where a cast first would make it negative.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return tl::unexpected(invalid_value(v, "i64"));
        return static_cast<std::int64_t>(n);
    }
    return tl::unexpected(invalid_type(v, "i64"));
}

Read<std::size_t> read_enum_index(const Json& v, std::span<const std::string_view> names,
                                  std::string_view description) {
    std::string text;
    // An object with two keys, or with a value other than null, is refused as a wrong type and not
    // as an unknown variant.
    if (v.is_string())
        text = v.get<std::string>();
    else if (v.is_object() && v.size() == 1 && v.begin().value().is_null())
        text = v.begin().key();
    else
        return tl::unexpected(invalid_type(v, description));
    // read_enum casts this index to the enumerator, so the order of the names table decides the
    // result.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return i;
    std::string reason = "unknown variant `" + text + "`, expected one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) reason += ", ";
        // Appended piece by piece: "`" + std::string(...) trips a false -Wrestrict in GCC 12 at -O3.
        reason += '`';
        reason += names[i];
        reason += '`';
    }
    return tl::unexpected(reason);
}

std::string json_error_text(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

Read<Parsed> parse_request_text(std::string_view text) {
    Parsed out;
    std::set<std::string> seen;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // Depth 1 means the keys of the outermost object. For {"a":1,"b":2,"a":3} the duplicate is
        // "a" and the parsed value keeps 3.
        if (event == Json::parse_event_t::key && depth == 1 && out.duplicate.empty()) {
            auto key = parsed.get<std::string>();
            if (!seen.insert(key).second) out.duplicate = key;
        }
        // Returning false would drop the element from the result.
        return true;
    };
    try {
        out.value = Json::parse(text.begin(), text.end(), callback);
    } catch (const std::exception& e) {
        return tl::unexpected(json_error_text(e));
    }
    // A repeated key is not a failure here; the caller has to look at `duplicate`.
    return out;
}

}  // namespace olvex::service
