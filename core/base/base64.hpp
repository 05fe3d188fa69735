#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olvex::base64 {

// Standard alphabet (RFC 4648 section 4), with "=" padding.
[[nodiscard]] std::string encode(std::span<const unsigned char> data);
// Standard alphabet; white space anywhere is skipped, padding is optional. Empty on any other
// character or a dangling bit group.
[[nodiscard]] std::optional<std::vector<unsigned char>> decode(std::string_view text);

}  // namespace olvex::base64
