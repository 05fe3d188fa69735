/*
 * Runs single session operations against a scripted fake FTP server and checks both the result and
 * the commands that reached the server. A test writes the server's side as steps, opens a session
 * with bare(), and runs the task an operation returns to its end. set_features() stands in for
 * what a server offers and has to come before the operation that depends on it. An empty string
 * from finish() means the script was played as written; where nothing more may be sent, commands()
 * is read after finish() or stop().
 */
#include <gtest/gtest.h>

#include "tests/fake/ftp_session_fixture.hpp"

namespace olvex::test {
namespace {

using namespace std::chrono_literals;
using namespace fake;

class FtpOps : public ::testing::Test, public FtpSessionFixture {};

// The data connection is closed before 226 is said, so the listing's text is complete by the time
// the final reply arrives.
std::vector<Step> list_steps(std::string command, std::string text) {
    return steps({epsv_steps(),
                  {expect(std::move(command)), say("150 Here comes the directory listing."), accept_data(),
                   send_data(std::move(text)), close_data(), say("226 Directory send OK.")}});
}

TEST_F(FtpOps, HomeReadsPwd) {
    struct Case {
        std::string reply;
        std::string home;
    };
    // A quoted path ends at the first single quote, and a doubled quote inside it stands for one:
    // "/home/a""b" gives /home/a"b. Without quotes the path runs to the first space or the end, so
    // a reply whose text begins with a space gives an empty path.
    const Case cases[] = {
        {"257 \"/home/a\"\"b\" is the current directory", "/home/a\"b"},
        {"257 /srv/ftp is current", "/srv/ftp"},
        {"257 /srv/ftp", "/srv/ftp"},
        {"257  leading space", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeFtp server({say("220 hi"), expect("PWD"), say(c.reply)});
        auto s = bare(server, 5s);
        ASSERT_TRUE(s);
        // The "?" keeps a failed call apart from the last case, where success with an empty string
        // is wanted.
        EXPECT_EQ(run(s->home()).value_or("?"), c.home);
        EXPECT_EQ(server.finish(), "");
    }
}

// The root has no parent whose listing could describe it, so its entry is made up locally. An
// empty path and a run of slashes count as the root too, and come back named "/".
TEST_F(FtpOps, StatOfTheRootSendsNothing) {
    for (std::string path : {"/", "///", ""}) {
        SCOPED_TRACE(path);
        FakeFtp server({say("220 hi")});
        auto s = bare(server, 5s);
        ASSERT_TRUE(s);
        auto e = run(s->stat(path));
        ASSERT_TRUE(e) << e.error();
        // Only the name and the kind are known; size, time and mode stay empty.
        EXPECT_EQ(*e, (Entry{"/", EntryKind::Dir, std::nullopt, std::nullopt, std::nullopt}));
        // Out of step, even the root is refused.
        s->ftp().mark_out_of_step();
        EXPECT_EQ(run(s->stat(path)).error(), ftp::out_of_step_error());
        server.stop();
        EXPECT_TRUE(server.commands().empty());
    }
}

// Without MLST, a SIZE that is answered makes the path a file, and MDTM then adds the time. A
// refused SIZE leads to the parent's listing, where the name is looked up.
TEST_F(FtpOps, StatWithoutMlst) {
    struct Case {
        std::string_view name;
        std::string path;
        std::vector<Step> script;
        Result<Entry> want;
    };
    // Two names that differ by a leading space: the stat of /a/b/ must find the folder "b", not
    // the file " b".
    const std::string listing = "drwxr-xr-x 2 1001 1001 4096 Dec 17 04:24 b\r\n"
                                "-rw-r--r-- 1 1001 1001 5 Dec 17 04:24  b\r\n";
    // "+12" reads as 12, while "12 bytes" leaves the size empty but the entry still a file. A
    // refused MDTM costs only the time. 1797481453 is 2026-12-17 04:24:13 UTC; the listing has no
    // seconds, hence 1797481440. The folder takes 0755 from its rwxr-xr-x, and its 4096 is not
    // reported as a size.
    const Case cases[] = {
        {"file with a plus size and a time",
         "/a/f",
         {expect("SIZE /a/f"), say("213 +12"), expect("MDTM /a/f"), say("213 20261217042413")},
         Entry{"f", EntryKind::File, 12, 1797481453, std::nullopt}},
        {"size with words, time refused",
         "/a/f",
         {expect("SIZE /a/f"), say("213 12 bytes"), expect("MDTM /a/f"), say("550 No time")},
         Entry{"f", EntryKind::File, std::nullopt, std::nullopt, std::nullopt}},
        {"folder through the parent's listing, trailing slash",
         "/a/b/",
         steps({{expect("SIZE /a/b/"), say("550 Could not get file size.")}, list_steps("LIST -a /a", listing)}),
         Entry{"b", EntryKind::Dir, std::nullopt, 1797481440, 0755}},
        {"missing",
         "/x",
         steps({{expect("SIZE /x"), say("550 Could not get file size.")}, list_steps("LIST -a /", "")}),
         tl::unexpected(Error(ErrorKind::NotFound, "/x does not exist"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server(steps({{say("220 hi")}, c.script}));
        auto s = bare(server, 5s);
        ASSERT_TRUE(s);
        auto e = run(s->stat(c.path));
        // Applies only when both sides have a time, so one that is missing or unexpected still
        // fails the comparison.
        if (c.want && e && e->modified && c.want->modified && *e->modified != *c.want->modified) {
            // The listing's year depends on today; compare the rest.
            e->modified = c.want->modified;
        }
        // error() may be read only on a failed result, so a success prints a default Error
        // instead.
        ASSERT_EQ(e.has_value(), c.want.has_value()) << (e ? Error() : e.error());
        if (e) EXPECT_EQ(*e, *c.want);
        else EXPECT_EQ(e.error(), c.want.error());
        EXPECT_EQ(server.finish(), "");
    }
}

TEST_F(FtpOps, StatWithMlst) {
    {
        // The path is sent with its trailing slash, and the reply names the full path, yet the
        // entry is called "b". The mode fact is octal, and the modify fact is UTC.
        SCOPED_TRACE("entry named after the path");
        FakeFtp server({say("220 hi"), expect("MLST /a/b/"), say("250- Listing /a/b"),
                        say(" type=dir;modify=20261217042413;UNIX.mode=0750; /a/b"), say("250 End")});
        auto s = bare(server, 5s);
        ASSERT_TRUE(s);
        s->ftp().set_features({.mlst = true});
        auto e = run(s->stat("/a/b/"));
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(*e, (Entry{"b", EntryKind::Dir, std::nullopt, 1797481453, 0750}));
        EXPECT_EQ(server.finish(), "");
    }
    {
        // A refused MLST settles the matter: the server's reply becomes the error, with no second
        // try through SIZE or a listing.
        SCOPED_TRACE("refused: no SIZE after it");
        FakeFtp server({say("220 hi"), expect("MLST /x"), say("550 No such file")});
        auto s = bare(server, 5s);
        ASSERT_TRUE(s);
        s->ftp().set_features({.mlst = true});
        EXPECT_EQ(run(s->stat("/x")).error(), Error(ErrorKind::NotFound, "550 No such file"));
        server.stop();
        EXPECT_EQ(server.commands(), (std::vector<std::string>{"MLST /x"}));
    }
    {
        // A success code alone is not enough; without a fact line there is nothing to build an
        // entry from.
        SCOPED_TRACE("no fact line");
        FakeFtp server({say("220 hi"), expect("MLST /x"), say("250 Nothing here")});
        auto s = bare(server, 5s);
        ASSERT_TRUE(s);
        s->ftp().set_features({.mlst = true});
        EXPECT_EQ(run(s->stat("/x")).error(), Error(ErrorKind::Protocol, "MLST returned no entry"));
    }
}

// Paths with spaces go out unquoted, since the argument runs to the end of the line. A rename
// takes two commands, and RNTO may follow only after RNFR was answered with 350.
TEST_F(FtpOps, FolderAndFileCommands) {
    FakeFtp server({say("220 hi"), expect("MKD /d e"), say("257 \"/d e\" created"), expect("RNFR /d e"),
                    say("350 Ready"), expect("RNTO /f"), say("250 Renamed"), expect("RMD /f"), say("250 Removed"),
                    expect("DELE /g"), say("550 Delete operation failed."), expect("RNFR /x"), say("550 No such file")});
    auto s = bare(server, 5s);
    ASSERT_TRUE(s);
    EXPECT_TRUE(run(s->mkdir("/d e")));
    EXPECT_TRUE(run(s->rename("/d e", "/f")));
    EXPECT_TRUE(run(s->rmdir("/f")));
    // A 550 maps to NotFound whatever its wording, and the reply's text is kept in the error.
    EXPECT_EQ(run(s->remove_file("/g")).error(), Error(ErrorKind::NotFound, "550 Delete operation failed."));
    // RNFR refused: no RNTO.
    EXPECT_EQ(run(s->rename("/x", "/y")).error(), Error(ErrorKind::NotFound, "550 No such file"));
    EXPECT_EQ(server.finish(), "");
}

TEST_F(FtpOps, SetMtimeNeedsMfmt) {
    FakeFtp server({say("220 hi"), expect("MFMT 20261217042413 /a f"), say("213 Modify=20261217042413; /a f")});
    auto s = bare(server, 5s);
    ASSERT_TRUE(s);
    // Refused before anything is sent: the script holds a single MFMT, which the second call uses.
    EXPECT_EQ(run(s->set_mtime("/a f", 1797481453)).error(),
              Error(ErrorKind::Unsupported, "the server cannot set modification times (no MFMT)"));
    s->ftp().set_features({.mfmt = true});
    EXPECT_TRUE(run(s->set_mtime("/a f", 1797481453)));
    EXPECT_EQ(server.finish(), "");
}

// The total line, "." and ".." are dropped. Just one space after the year separates the name, so
// the second space in front of "lead" belongs to it.
TEST_F(FtpOps, ListKeepsOddNamesInServerOrder) {
    FakeFtp server(steps({{say("220 hi")},
                          list_steps("LIST -a /d", "total 3\r\n"
                                                   "drwxr-xr-x 2 0 0 4096 Jan 01  2020 .\r\n"
                                                   "-rw-r--r-- 1 0 0 3 Jan 01  2020  lead\r\n"
                                                   "-rw-r--r-- 1 0 0 3 Jan 01  2020 sp ace\r\n"
                                                   "drwxr-xr-x 2 0 0 4096 Jan 01  2020 ..\r\n"
                                                   "-rw-r--r-- 1 0 0 3 Jan 01  2020 \xC3\xBC.txt\r\n")}));
    auto s = bare(server, 5s);
    ASSERT_TRUE(s);
    auto entries = run(s->list("/d"));
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{" lead", "sp ace", "\xC3\xBC.txt"}));
    EXPECT_EQ(server.finish(), "");
}

// Out of step, replies can no longer be matched to commands, so close() ends the session without
// another one.
TEST_F(FtpOps, CloseOfAnOutOfStepSessionSendsNoQuit) {
    FakeFtp server({say("220 hi")});
    auto s = bare(server, 5s);
    ASSERT_TRUE(s);
    s->ftp().mark_out_of_step();
    run(s->close());
    EXPECT_EQ(server.finish(), "");
    EXPECT_TRUE(server.commands().empty());
}

}  // namespace
}  // namespace olvex::test
