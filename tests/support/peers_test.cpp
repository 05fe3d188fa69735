// The helpers of tests/support/peers that need no running server.

#include <stdexcept>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/peers.hpp"

namespace olvex::test {
namespace {

// Walks a table of UTF-8 inputs with their expected single bytes; empty bytes mean latin1 must
// throw, so an empty result can't be expected here. The edges are U+00FF, where C3 BF becomes FF,
// and U+0100, where C4 80 is refused.
TEST(PeersHelpers, Latin1TakesOnlyCharactersUpToFf) {
    struct Case {
        std::string_view name;
        std::string_view utf8;
        std::string_view bytes;  // empty: refused
    };
    const Case cases[] = {
        {"ascii stays", "plain.txt", "plain.txt"},
        {"e acute", "caf\xC3\xA9", "caf\xE9"},
        {"lowest two-byte", "\xC2\x80", "\x80"},
        {"y diaeresis", "\xC3\xBF", "\xFF"},
        {"above U+00FF", "\xC4\x80", ""},
        {"three bytes", "\xE6\x97\xA5", ""},
        {"cut short", "caf\xC3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes.empty()) {
            EXPECT_THROW((void)latin1(c.utf8), std::invalid_argument);
        } else {
            EXPECT_EQ(latin1(c.utf8), c.bytes);
        }
    }
}

}  // namespace
}  // namespace olvex::test
