#include <gtest/gtest.h>

#include <thread>

#include "core/base/log.hpp"
#include "core/base/utf8.hpp"

namespace olvex {
namespace {

TEST(RedactTest, Table) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"PASS hunter2", "PASS ****"},
        {"pass hunter2", "PASS ****"},
        {"PaSs hunter2   ", "PASS ****"},
        {"PASS \xC3\xA4\xC3\xB6", "PASS ****"},
        {"PASS    ", "PASS"},
        {"PASS", "PASS"},
        {"PASSWORD x", "PASSWORD x"},
        {" PASS x", " PASS x"},
        {"230 \xC3\x84rger", "230 \xC3\x84rger"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", "[private key omitted]"},
        {"text with PRIVATE KEY inside", "[private key omitted]"},
        {"a private key", "a private key"},
        {"226 done\r\n", "226 done"},
        {"x\xC2\xA0", "x"},
        {"x\xE3\x80\x80\t", "x"},
        {"  lead", "  lead"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(log::redact(c.in), c.out);
    }
}

TEST(TranscriptTest, CutsLongLinesOnACharacterBoundary) {
    struct Case { std::string name; std::string text; std::size_t kept; };
    const std::string ell = "\xE2\x80\xA6";
    std::vector<Case> cases = {
        {"ascii", std::string(5000, 'a'), 1024},
        {"exactly 1024", std::string(1024, 'a'), 1024},
        {"2-byte char across the cut", std::string(1023, 'a') + "\xC3\xA4" + "bbb", 1023},
        {"3-byte char across the cut", std::string(1022, 'a') + "\xE2\x82\xAC" + "bbb", 1022},
        {"4-byte char across the cut", std::string(1021, 'a') + "\xF0\x9F\x98\x80" + "bbb", 1021},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transcript t;
        t.received(c.text);
        auto lines = t.lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& got = lines[0].text;
        if (c.text.size() <= 1024) {
            EXPECT_EQ(got, c.text);
        } else {
            EXPECT_EQ(got, c.text.substr(0, c.kept) + ell);
        }
        EXPECT_TRUE(utf8::is_valid(got));
    }
}

TEST(TranscriptTest, KeepsTheLast2000LinesInOrder) {
    Transcript t;
    Transcript shared = t;
    for (int i = 0; i < 2500; ++i) shared.info("line " + std::to_string(i));
    auto lines = t.lines();
    ASSERT_EQ(lines.size(), 2000u);
    EXPECT_EQ(lines.front().text, "line 500");
    EXPECT_EQ(lines.back().text, "line 2499");
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].ts_ms, lines[i].ts_ms);
}

TEST(TranscriptTest, StoresValidUtf8AndDirections) {
    Transcript t;
    t.sent("PASS secret");
    t.received("550 caf\xE9");
    t.info("info");
    t.error("error");
    auto lines = t.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "PASS ****");
    EXPECT_EQ(lines[0].direction, LogDirection::Sent);
    EXPECT_EQ(lines[1].text, "550 caf\xEF\xBF\xBD");
    EXPECT_EQ(lines[1].direction, LogDirection::Received);
    EXPECT_EQ(lines[2].direction, LogDirection::Info);
    EXPECT_EQ(lines[3].direction, LogDirection::Error);
    EXPECT_GT(lines[0].ts_ms, 1'600'000'000'000u);
}

TEST(TranscriptTest, ManyWritersAtOnce) {
    Transcript t;
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([t, k] {
            for (int i = 0; i < 500; ++i) t.info(std::to_string(k));
        });
    for (auto& th : threads) th.join();
    auto lines = t.lines();
    EXPECT_EQ(lines.size(), 2000u);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].ts_ms, lines[i].ts_ms);
}

TEST(Utf8Test, RepairReplacesEachMaximalIllFormedPart) {
    struct Case { std::string in; std::string out; };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"abc", "abc"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                       // truncated 3-byte sequence: one replacement
        {"\xE2\x82" "a", r + "a"},
        {"\xC0\xAF", r + r},                   // overlong: both bytes are ill-formed
        {"\xED\xA0\x80", r + r + r},           // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::repair(c.in), c.out);
        EXPECT_TRUE(utf8::is_valid(utf8::repair(c.in)));
    }
    EXPECT_EQ(utf8::from_latin1("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(utf8::trim("\xE3\x80\x80 x \xC2\x85"), "x");
}

}  // namespace
}  // namespace olvex
