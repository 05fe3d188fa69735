// Names that are not UTF-8 in FTP listings: each name is decided on its own, and the ones shown
// with U+FFFD are never sent back to the server.

#include <functional>

#include <gtest/gtest.h>

#include "tests/fake/ftp_session_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::test {
namespace {

using namespace std::chrono_literals;
using namespace fake;

class FtpNames : public ::testing::Test, public FtpSessionFixture {};

// Scripts one passive listing from the server's side: the EPSV exchange, the command, 150, the
// text on the data connection, its close, then 226. Both strings are taken by value and moved into
// the steps.
std::vector<Step> listing_steps(std::string command, std::string text) {
    return steps({epsv_steps(),
                  {expect(std::move(command)), say("150 Here comes the directory listing."), accept_data(),
                   send_data(std::move(text)), close_data(), say("226 Directory send OK.")}});
}

// U+FFFD written out as its three UTF-8 bytes.
const std::string replacement = "\xEF\xBF\xBD";

TEST_F(FtpNames, OneLatin1NameLeavesTheOthersExactAndIsNeverSentBack) {
    struct Case {
        std::string_view name;
        bool mlsd;
        std::string command;
        std::string text;
    };
    // The same four names in both listing formats, valid UTF-8 and Latin-1 mixed. The lone \xE9 of
    // the second name is no complete UTF-8 sequence; the third has two such bytes, \xE9 and \xE0,
    // so it must come back with two replacement characters.
    const Case cases[] = {
        {"LIST", false, "LIST -a /d",
         "-rw-r--r-- 1 0 0 3 Jan 01  2020 caf\xC3\xA9\r\n"
         "-rw-r--r-- 1 0 0 4 Jan 01  2020 caf\xE9\r\n"
         "drwxr-xr-x 2 0 0 4096 Jan 01  2020 d\xE9j\xE0\r\n"
         "-rw-r--r-- 1 0 0 5 Jan 01  2020 \xE6\x97\xA5\r\n"},
        {"MLSD", true, "MLSD /d",
         "type=file;size=3; caf\xC3\xA9\r\n"
         "type=file;size=4; caf\xE9\r\n"
         "type=dir; d\xE9j\xE0\r\n"
         "type=file;size=5; \xE6\x97\xA5\r\n"},
    };
    const std::string bad_file = "caf" + replacement;
    const std::string bad_dir = "d" + replacement + "j" + replacement;
    // The order is the server's. The folder is expected without a size, although its LIST line
    // shows 4096.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> want = {
        {"caf\xC3\xA9", 3}, {bad_file, 4}, {bad_dir, std::nullopt}, {"\xE6\x97\xA5", 5}};
    TempDir local;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server(steps({{say("220 hi")}, listing_steps(c.command, c.text)}));
        auto s = bare(server, 5s);
        ASSERT_TRUE(s);
        // MFMT offered, so that only the name can be what refuses a new time.
        s->ftp().set_features({.mlsd = c.mlsd, .mlst = c.mlsd, .mfmt = true});
        auto entries = run(s->list("/d"));
        ASSERT_TRUE(entries) << entries.error();
        std::vector<std::pair<std::string, std::optional<std::uint64_t>>> got;
        for (const auto& e : *entries) got.emplace_back(e.name, e.size);
        EXPECT_EQ(got, want);

        // One open file serves both transfers below, since they have to be refused before a byte
        // moves.
        auto file = LocalFile::open(local.path() / "x", LocalFile::Mode::WriteTruncate, runtime.blocking_executor());
        ASSERT_TRUE(file) << file.error();
        Progress progress;
        const std::string path = "/d/" + bad_file;
        const std::string folder = "/d/" + bad_dir;
        // The operations return different result types; this keeps just success or the error, so
        // that one table can hold them.
        auto status_of = [](auto r) -> Status { return r ? Status{} : Status(fail(r.error())); };
        // Puts off each operation until op() is called. The coroutine reads make and status_of
        // from its closure, so the closure must outlive it: ops holds the closures until the loop
        // has run each task.
        auto wrap = [&](auto make) -> std::function<Task<Status>()> {
            return [make, status_of]() -> Task<Status> { co_return status_of(co_await make()); };
        };
        // The bad name stands as the last part of a path, as a middle part (mkdir inside) and on
        // either side of a rename. The rename onto it starts from a valid name, so checking the
        // source alone would not be enough.
        const std::pair<std::string_view, std::function<Task<Status>()>> ops[] = {
            {"list into the folder", wrap([&] { return s->list(folder); })},
            {"stat", wrap([&] { return s->stat(path); })},
            {"modified time", wrap([&] { return s->modified_time(path); })},
            {"download", wrap([&] { return s->download(path, *file, progress, 0); })},
            {"upload", wrap([&] { return s->upload(path, *file, progress, 0); })},
            {"delete", wrap([&] { return s->remove_file(path); })},
            {"rmdir", wrap([&] { return s->rmdir(folder); })},
            {"mkdir inside", wrap([&] { return s->mkdir(folder + "/n"); })},
            {"rename from", wrap([&] { return s->rename(path, "/d/new"); })},
            {"rename onto", wrap([&] { return s->rename("/d/\xE6\x97\xA5", path); })},
            {"set the time", wrap([&] { return s->set_mtime(path, 0); })},
            {"delete the tree", wrap([&] { return delete_tree(*s, folder); })},
        };
        for (const auto& [name, op] : ops) {
            SCOPED_TRACE(name);
            auto st = run(op());
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), Error(ErrorKind::InvalidPath, "the name is not valid UTF-8"));
        }
        EXPECT_EQ(server.finish(), "");
        // The listing's own two commands are all the server saw, so even delete_tree stopped
        // before asking about the folder.
        EXPECT_EQ(server.commands(), (std::vector<std::string>{"EPSV", c.command})) << "nothing was sent for them";
    }
}

}  // namespace
}  // namespace olvex::test
