/*
 * Validates, repairs, cuts and trims UTF-8 text, and converts Latin-1 to it. Validation, repair
 * and trimming rest on one strict decoder, which returns a sequence's length or 0; trimming the
 * end first steps back to where the last character starts. Cutting looks only at the
 * continuation-byte pattern. The trim functions return views into the caller's bytes, which must
 * outlive the result.
 */
#include "core/base/utf8.hpp"

namespace olvex::utf8 {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed; `bad` is then
// the length of the maximal ill-formed subpart to replace (at least 1).
std::size_t next_sequence(std::string_view s, std::size_t i, std::size_t& bad, char32_t* out = nullptr) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Unchecked read: `i` must be below s.size().
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) {
        if (out) *out = c;
        return 1;
    }
    std::size_t need;
    // Bounds for the second byte only; narrowing them for E0, ED, F0 and F4 keeps out overlong
    // forms, surrogates and values above U+10FFFF. E0 80 80 fails because 80 is below A0.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
    else if (c == 0xE0) { need = 2; lo = 0xA0; cp = c & 0x0F; }
    else if (c >= 0xE1 && c <= 0xEC) { need = 2; cp = c & 0x0F; }
    else if (c == 0xED) { need = 2; hi = 0x9F; cp = c & 0x0F; }
    else if (c >= 0xEE && c <= 0xEF) { need = 2; cp = c & 0x0F; }
    else if (c == 0xF0) { need = 3; lo = 0x90; cp = c & 0x07; }
    else if (c >= 0xF1 && c <= 0xF3) { need = 3; cp = c & 0x07; }
    else if (c == 0xF4) { need = 3; hi = 0x8F; cp = c & 0x07; }
    else return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        // Text ending in E2 82 runs out at k = 2, so both bytes count as one bad part.
        if (i + k >= s.size()) { bad = k; return 0; }
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted, as it may start a character: in E2 41, bad is 1 and
        // the "A" survives.
        if (t < l || t > h) { bad = k; return 0; }
        cp = (cp << 6) | (t & 0x3F);
    }
    if (out) *out = cp;
    return need + 1;
}

// Decodes the character that ends at `end` (exclusive) of valid-ish text; returns its length or 0.
std::size_t last_char(std::string_view s, std::size_t end, char32_t& cp) {
    std::size_t start = end;
    for (int n = 0; n < 4 && start > 0; ++n) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
    }
    std::size_t bad;
    std::size_t len = next_sequence(s, start, bad, &cp);
    // The character must end exactly at `end`: for "A" and a stray 80, the decoder returns 1, one
    // byte short, so the result is 0.
    return (len != 0 && start + len == end) ? len : 0;
}

}  // namespace

bool is_valid(std::string_view text) {
    for (std::size_t i = 0, bad; i < text.size();) {
        std::size_t n = next_sequence(text, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repair(std::string_view text) {
    if (is_valid(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0, bad; i < text.size();) {
        std::size_t n = next_sequence(text, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1, so the loop always advances.
            i += bad;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t floor_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    // text[cut] is the first byte left out. If it continues a character, the cut moves back: C3 A9
    // with a limit of 1 gives 0.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        char32_t cp = 0;
        std::size_t len = last_char(text, end, cp);
        // Ill-formed bytes end the trimming and stay in the text.
        if (len == 0 || !is_white_space(cp)) break;
        end -= len;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    text = trim_end(text);
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t bad;
        std::size_t len = next_sequence(text, i, bad, &cp);
        if (len == 0 || !is_white_space(cp)) break;
        i += len;
    }
    return text.substr(i);
}

std::string from_latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // E9 becomes C3 A9: the top two bits go into the lead byte, the low six into the
            // second.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace olvex::utf8
