#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace olvex::utf8 {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
[[nodiscard]] bool is_valid(std::string_view text);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD (the Unicode "best
// practice" of substitution), so the result is always valid UTF-8.
[[nodiscard]] std::string repair(std::string_view text);

// The longest prefix length of at most `max_bytes` that ends on a character boundary.
[[nodiscard]] std::size_t floor_boundary(std::string_view text, std::size_t max_bytes);

// Characters with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);

// `text` without White_Space characters at its end (or at both ends).
[[nodiscard]] std::string_view trim_end(std::string_view text);
[[nodiscard]] std::string_view trim(std::string_view text);

// Latin-1 bytes as UTF-8 (every byte is one code point).
[[nodiscard]] std::string from_latin1(std::string_view bytes);

}  // namespace olvex::utf8
