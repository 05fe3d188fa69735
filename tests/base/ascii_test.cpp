#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/base/ascii.hpp"

namespace olvex {
namespace {

TEST(AsciiTest, LowerTouchesOnlyAsciiLetters) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view lower;
    };
    const Case cases[] = {
        {"letters", "MLSD Type=Dir", "mlsd type=dir"},
        {"edges of the ranges", "@AZ[`az{", "@az[`az{"},
        {"digits and signs", "0-9 +_.", "0-9 +_."},
        {"UTF-8 stays as it is", "\xC3\x84RGER", "\xC3\x84rger"},
        {"Latin-1 stays as it is", "\xC4X", "\xC4x"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ascii_lower(c.text), c.lower);
    }
}

TEST(AsciiTest, CompareIgnoresAsciiCaseOnly) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"<DIR>", "<dir>", true},
        {"Unix.Mode", "unix.mode", true},
        {"PM", "pm", true},
        {"", "", true},
        {"size", "sizd", false},
        {"dir", "dirs", false},
        {"dirs", "dir", false},
        {"@", "`", false},   // one apart from 'A' and 'a', but not letters
        {"[", "{", false},
        {"\xC4", "\xE4", false},  // Latin-1 Ä and ä: not ASCII
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
        EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal);
        EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal);
    }
    EXPECT_TRUE(istarts_with_ascii("OS.unix=slink:/x", "os.unix=slink"));
    EXPECT_TRUE(istarts_with_ascii("pass secret", "PASS "));
    EXPECT_FALSE(istarts_with_ascii("PASSWORD", "PASS "));
    EXPECT_FALSE(istarts_with_ascii("PAS", "PASS "));
}

TEST(AsciiTest, TrimRemovesAsciiWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"every ASCII space", " \t\r\n\v\f20240101 \t\r\n\v\f", "20240101"},
        {"inside stays", "  a b\tc  ", "a b\tc"},
        {"only space", " \t ", ""},
        {"empty", "", ""},
        {"NUL is not space", std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
        {"no-break space is not ASCII", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_ascii(c.text), c.trimmed);
    }
}

}  // namespace
}  // namespace olvex
