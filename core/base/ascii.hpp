#pragma once

// ASCII-only character helpers. Protocol keywords (FTP commands and facts, listing words, key
// headers) are case-insensitive in ASCII only: a locale must never change how they compare, and
// bytes above 127 are never letters here.

#include <cstddef>
#include <string>
#include <string_view>

namespace olvex {

[[nodiscard]] constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Space, tab, CR, LF, VT and FF.
[[nodiscard]] constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

[[nodiscard]] constexpr char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with A-Z turned into a-z; every other byte as it was.
[[nodiscard]] inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Equal when A-Z and a-z are taken as the same letters.
[[nodiscard]] constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// `text` begins with `prefix`, A-Z and a-z taken as the same letters.
[[nodiscard]] constexpr bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

// `text` without ASCII white space (see is_ascii_space) at either end.
[[nodiscard]] constexpr std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace olvex
