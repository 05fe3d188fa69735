#include <gtest/gtest.h>

#include "core/session/session.hpp"

namespace olvex {
namespace {

// A path that holds the replacement character a listing puts for bytes that are not UTF-8 is
// refused; every other UTF-8 path goes out as it is.
TEST(SendablePathTest, Table) {
    struct Case {
        std::string_view name;
        std::string path;
        bool sendable;
    };
    const Case cases[] = {
        {"plain", "/home/u/a.txt", true},
        {"UTF-8 names", "/home/u/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", true},
        {"a name a listing repaired", "/home/u/caf\xEF\xBF\xBD", false},
        {"a repaired folder further up", "/home/\xEF\xBF\xBD/a.txt", false},
        {"a real U+FFFD cannot be told apart", "/x\xEF\xBF\xBDy", false},
        {"raw bytes that are not UTF-8", "/home/u/caf\xE9", false},
        {"empty", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = check_sendable_path(c.path);
        EXPECT_EQ(st.has_value(), c.sendable);
        if (!st) {
            EXPECT_EQ(st.error(), Error(ErrorKind::InvalidPath, "the name is not valid UTF-8"));
        }
    }
}

}  // namespace
}  // namespace olvex
