/*
 * Converts bytes to Base64 text and back. encode packs three bytes at a time into 24 bits and cuts
 * them into four 6-bit indexes into the alphabet; decode maps characters back through value_of and
 * collects their bits until a byte is full. The ranges in value_of must stay in step with the
 * alphabet's order.
 */
#include "core/base/base64.hpp"

#include <array>
#include <cstdint>

#include "core/base/ascii.hpp"

namespace olvex::base64 {

namespace {
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string encode(std::span<const unsigned char> data) {
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give 6 / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    // Missing bytes count as zero bits: "M" gives 19, 16 and so "TQ==".
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::vector<unsigned char>> decode(std::string_view text) {
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        if (is_ascii_space(c)) continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        int v = value_of(c);
        if (v < 0 || padding) return std::nullopt;  // data after padding is not Base64
        // Old bits fall off the top of the unsigned accumulator harmlessly, since at most 12 are
        // pending.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            // For "TQ==", 19 and 16 make 1232 with 12 bits; 1232 >> 4 is 77, "M", and the 4 bits
            // left are dropped.
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    if (bits >= 6) return std::nullopt;  // one lone character cannot carry a byte
    return out;
}

}  // namespace olvex::base64
