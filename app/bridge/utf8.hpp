#pragma once

#include <string>
#include <string_view>

namespace olvex::app {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF. This is what
// the JSON reader accepts inside strings, so a text that passes here never fails it for its bytes.
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

// The text with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed subpart
// (the Unicode standard's "best practice"), so that a reply with a bad byte still reads.
[[nodiscard]] std::string repairUtf8(std::string_view bytes);

}  // namespace olvex::app
