/*
 * Moves files over scripted FTP and FTPS sessions and checks the bytes, the progress reports, the
 * resulting error and the state of the control connection afterwards. Each test starts a fake
 * server with a script, opens a session that is already past sign-in, and runs upload() or
 * download() on a real local file in a temporary folder. A transfer takes an EPSV, a command such
 * as STOR or RETR, a data connection and a final reply. Where a transfer breaks off, the script
 * also fixes which replies must be read, since one left unread would be taken for the answer to
 * the next command. The report list and the cancel flag are shared by the transfers of a test.
 */
#include <gtest/gtest.h>

#include "tests/fake/ftp_session_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::test {
namespace {

using namespace std::chrono_literals;
using namespace fake;

// Test data that shows lost, repeated or shifted blocks. The product alone would repeat every 256
// bytes; i / 977 adds one more after each 977 bytes, so the whole repeats only after 977 * 256 =
// 250112. The bytes start 0, 131, 6 (262 & 0xff), and byte 977 is 244 (127988 & 0xff).
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return out;
}

class FtpTransfer : public ::testing::Test, public FtpSessionFixture {
protected:
    TempDir dir;
    std::vector<std::uint64_t> reports;
    // The callback and the flag stay as a test leaves them. A test that raises the flag has to
    // lower it before its next transfer, or that one is cancelled before it starts.
    Progress progress{[this](std::uint64_t n) { reports.push_back(n); }, std::make_shared<std::atomic<bool>>(false)};

    LocalFile file(const std::string& name, LocalFile::Mode mode) {
        auto f = LocalFile::open(dir.path() / name, mode, runtime.blocking_executor());
        // EXPECT, because GoogleTest's ASSERT macros need a function that returns void.
        EXPECT_TRUE(f) << f.error();
        return std::move(*f);
    }
    LocalFile source(std::string_view content) {
        // The name is fixed, so a second call in the same test replaces the content of the first.
        write_file(dir.path() / "up", content);
        return file("up", LocalFile::Mode::Read);
    }

    // A plain session, or an implicit FTPS one whose data connections run TLS.
    std::unique_ptr<FtpSessionAdapter> session(const FakeFtp& server, bool tls, Clock::duration timeout = 5s) {
        // No sign-in takes place on these sessions: a script starts with the greeting and goes
        // straight on to EPSV, SIZE or whatever the transfer sends first.
        if (!tls) return bare(server, timeout);
        // Implicit FTPS, so the scripts need no AUTH TLS step, and no PBSZ or PROT either.
        return bare(server, timeout, test_tls_parts({TestCertificate::get().cert_pem}), Protocol::FtpsImplicit);
    }
};

// Progress comes at most once per 256 KiB moved, rising, and once more at the end with the total.
void expect_paced(const std::vector<std::uint64_t>& reports, std::uint64_t total) {
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), total);
    // The last step is left out, because the closing report comes after whatever remained. For a
    // total of 716803, the reports 262144, 524288 and 716803 pass although the last step is only
    // 192515.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) EXPECT_GE(reports[i] - reports[i - 1], 262144u) << i;
    // A lone report is the closing one and may be of any size. With more than one, the first is
    // measured from zero, and the last must be greater than the one before it, so the total is not
    // reported twice.
    if (reports.size() > 1) {
        EXPECT_GE(reports.front(), 262144u);
        EXPECT_GT(reports.back(), reports[reports.size() - 2]);
    }
}

struct Mode {
    std::string_view name;
    bool tls;
    bool close_notify;  // the server ends a download's data connection with close_notify
};

// The order matters: several tests below take modes[0] and modes[1] as plain and TLS. Only the
// test of whole files runs the third.
const Mode modes[] = {
    {"plain", false, true},
    {"implicit FTPS", true, true},
    {"implicit FTPS, download cut without close_notify", true, false},
};

TEST_F(FtpTransfer, UploadAndDownloadWholeFiles) {
    // 716803 bytes: more than two progress steps of 256 KiB, with an odd rest at the end.
    const std::string content = pattern(700 * 1024 + 3);
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        reports.clear();
        // Both transfers run on one control connection, each with an EPSV and a data connection of
        // its own. The server's TLS setting and accept_data() must agree with the mode, as the
        // client uses TLS on both connections or on neither.
        FakeFtp server(steps({{say("220 hi")}, epsv_steps(),
                              {expect("STOR /up load"), say("150 Ok to send data."), accept_data(m.tls), read_data(),
                               say("226 Transfer complete.")},
                              epsv_steps(),
                              {expect("RETR /down load"), say("150 Opening BINARY mode data connection."),
                               accept_data(m.tls), send_data(content), close_data(m.close_notify),
                               say("226 Transfer complete.")}}),
                       m.tls);
        auto s = session(server, m.tls);
        ASSERT_TRUE(s);
        auto up = source(content);
        auto sent = run(s->upload("/up load", up, progress, 0));
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(*sent, content.size());
        expect_paced(reports, content.size());

        reports.clear();
        auto down = file("down", LocalFile::Mode::WriteTruncate);
        auto got = run(s->download("/down load", down, progress, 0));
        // Also holds in the third mode: there the data ends without close_notify, and the download
        // still counts as complete with its 226.
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, content.size());
        EXPECT_EQ(read_file(dir.path() / "down"), content);
        // Only the closing total is checked for a download, not the pace of the reports before it.
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), content.size());

        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.received_data(), content);
        // vsftpd refuses an FTPS upload that ends without close_notify.
        if (m.tls) {
            EXPECT_TRUE(server.data_close_notify());
        }
        EXPECT_FALSE(s->ftp().out_of_step());
    }
}

// An empty file still goes through STOR and a data connection, which is what creates the file on
// the server. It gives exactly one report, of 0.
TEST_F(FtpTransfer, EmptyUploadIsOneEmptyDataConnection) {
    FakeFtp server(steps({{say("220 hi")}, epsv_steps(),
                          {expect("STOR /e"), say("150 Ok"), accept_data(), read_data(), say("226 Done")}}));
    auto s = session(server, false);
    ASSERT_TRUE(s);
    auto up = source("");
    // 0 is the right answer here, so the fallback for an error has to be some other number.
    EXPECT_EQ(run(s->upload("/e", up, progress, 0)).value_or(99), 0u);
    EXPECT_EQ(reports, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(server.finish(), "");
}

// A resumed upload appends only when SIZE confirms that the server's file ends at the offset.
TEST_F(FtpTransfer, ResumedUploadChoosesItsCommand) {
    const std::string content = pattern(1500);
    // Two ways to continue at byte 1000: APPE adds to the end of whatever the server has, while
    // REST names the position and STOR follows it.
    std::vector<Step> append{expect("APPE /r"), say("150 Ok"), accept_data(), read_data(), say("226 Done")};
    std::vector<Step> restart{expect("REST 1000"), say("350 Restart position accepted (1000)."), expect("STOR /r"),
                              say("150 Ok"), accept_data(), read_data(), say("226 Done")};
    struct Case {
        std::string size_reply;
        std::vector<Step> then;                   // empty: the upload fails after SIZE
        std::optional<Error> error;
    };
    // SIZE decides. Exactly 1000, also written +1000, allows APPE. With no usable number, as in a
    // 502 or a text, the position is given by REST instead. 999 would leave a gap and 1001 would
    // repeat a byte, so both are errors, and a 550 is passed on as not found.
    const Case cases[] = {
        {"213 1000", steps({epsv_steps(), append}), std::nullopt},
        {"213 +1000", steps({epsv_steps(), append}), std::nullopt},
        {"502 SIZE not implemented", steps({epsv_steps(), restart}), std::nullopt},
        {"213 about a thousand", steps({epsv_steps(), restart}), std::nullopt},
        {"213 999", {}, Error(ErrorKind::Protocol, "cannot resume the upload at byte 1000: the server's file has 999 bytes")},
        {"213 1001", {}, Error(ErrorKind::Protocol, "cannot resume the upload at byte 1000: the server's file has 1001 bytes")},
        {"550 Could not get file size.", {}, Error(ErrorKind::NotFound, "550 Could not get file size.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size_reply);
        FakeFtp server(steps({{say("220 hi"), expect("SIZE /r"), say(c.size_reply)}, c.then}));
        auto s = session(server, false);
        ASSERT_TRUE(s);
        auto up = source(content);
        // The test moves the source to the offset itself; upload() is given the same number for
        // its dealings with the server.
        ASSERT_TRUE(up.seek(1000));
        auto sent = run(s->upload("/r", up, progress, 1000));
        if (c.error) {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error(), *c.error);
            server.stop();
            // SIZE comes before EPSV, so a failed check costs no data connection.
            EXPECT_EQ(server.commands(), (std::vector<std::string>{"SIZE /r"}));
            continue;
        }
        ASSERT_TRUE(sent) << sent.error();
        // The count is what this call moved, 1500 - 1000, not the size of the finished file.
        EXPECT_EQ(*sent, 500u);
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.received_data(), content.substr(1000));
    }
}

// REST must come directly before RETR, after EPSV. The local file is opened for appending, so
// "hello" stays and the five bytes of "world" land behind it.
TEST_F(FtpTransfer, ResumedDownloadRestartsAtTheOffset) {
    FakeFtp server(steps({{say("220 hi")}, epsv_steps(),
                          {expect("REST 5"), say("350 Restart position accepted (5)."), expect("RETR /r"),
                           say("150 Ok"), accept_data(), send_data("world"), close_data(), say("226 Done")}}));
    auto s = session(server, false);
    ASSERT_TRUE(s);
    write_file(dir.path() / "down", "hello");
    auto down = file("down", LocalFile::Mode::WriteAppend);
    EXPECT_EQ(run(s->download("/r", down, progress, 5)).value_or(0), 5u);
    EXPECT_EQ(read_file(dir.path() / "down"), "helloworld");
    EXPECT_EQ(server.finish(), "");
}

// A server that will not continue a file says so in more than one way; each is kind unsupported
// with a message that names it, and the session stays usable.
TEST_F(FtpTransfer, RefusedResumeIsUnsupported) {
    const std::string refusal = "451 /r: Append/Restart not permitted, try again";
    struct Case {
        std::string_view name;
        bool upload;
        std::vector<Step> steps;  // after the greeting and EPSV
        std::string reply;        // the refusal the error carries
    };
    // The refusal can hit APPE, the STOR after an accepted REST, or REST itself. All three must
    // end in the same kind of error, although the first two are refused at a command that an
    // ordinary transfer could send as well.
    const Case cases[] = {
        // ProFTPD's default: APPE refused
        {"APPE", true, {expect("SIZE /r"), say("213 1000"), expect("EPSV"), passive(),
                        say("229 Entering Extended Passive Mode (|||{port}|)"), expect("APPE /r"), say(refusal)},
         refusal},
        // ProFTPD's default: REST accepted, then STOR refused
        {"STOR after REST", true, {expect("SIZE /r"), say("502 SIZE not implemented"), expect("EPSV"), passive(),
                                   say("229 Entering Extended Passive Mode (|||{port}|)"), expect("REST 1000"),
                                   say("350 Restarting at 1000."), expect("STOR /r"), say(refusal)},
         refusal},
        {"REST refused for a download", false, {expect("EPSV"), passive(),
                                                say("229 Entering Extended Passive Mode (|||{port}|)"),
                                                expect("REST 1000"), say("451 REST not possible now.")},
         "451 REST not possible now."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> script{say("220 hi")};
        script.insert(script.end(), c.steps.begin(), c.steps.end());
        // A NOOP closes each script. If a reply of the refused transfer were still unread, the
        // client would take it for the answer to NOOP and the 200 below would not match.
        for (auto step : {expect("NOOP"), say("200 still here")}) script.push_back(step);
        FakeFtp server(script);
        auto s = session(server, false);
        ASSERT_TRUE(s);
        // Declared ahead of the branches so that both directions share the checks below; the 0 is
        // overwritten in either branch.
        Result<std::uint64_t> moved = 0;
        if (c.upload) {
            auto up = source(pattern(1500));
            ASSERT_TRUE(up.seek(1000));
            moved = run(s->upload("/r", up, progress, 1000));
        } else {
            write_file(dir.path() / "down", pattern(1000));
            auto down = file("down", LocalFile::Mode::WriteAppend);
            moved = run(s->download("/r", down, progress, 1000));
        }
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), Error(ErrorKind::Unsupported, "the server does not allow resuming: " + c.reply));
        EXPECT_EQ(run(s->ftp().command("NOOP")).value_or(ftp::Reply{}).code, 200);
        EXPECT_EQ(server.finish(), "");
    }
}

// The script has only the greeting. With the flag already raised, neither direction may send even
// an EPSV, hence the empty command list.
TEST_F(FtpTransfer, CancelledBeforeTheStartSendsNothing) {
    FakeFtp server({say("220 hi")});
    auto s = session(server, false);
    ASSERT_TRUE(s);
    progress.cancelled->store(true);
    auto up = source("abc");
    EXPECT_EQ(run(s->upload("/x", up, progress, 0)).error(), Error(ErrorKind::Cancelled, "the transfer was cancelled"));
    auto down = file("down", LocalFile::Mode::WriteTruncate);
    EXPECT_EQ(run(s->download("/x", down, progress, 0)).error(),
              Error(ErrorKind::Cancelled, "the transfer was cancelled"));
    server.stop();
    EXPECT_TRUE(server.commands().empty());
}

// The server refuses more data, drops the data connection and says why: the reply decides the
// error, and no ABOR muddles the replies.
// The server closes the data connection mid-upload: the sends fail (never with SIGPIPE, which
// would end this process), and the reply says why.
TEST_F(FtpTransfer, QuotaRefusalMidUpload) {
    for (const auto& m : {modes[0], modes[1]}) {
        SCOPED_TRACE(m.name);
        FakeFtp server(steps({{say("220 hi")}, epsv_steps(),
                              {expect("STOR /big"), say("150 Ok to send data."), accept_data(m.tls), read_some(65536),
                               close_data(), say("552 Quota exceeded."), expect("PWD"), say("257 \"/\"")}}),
                       m.tls);
        auto s = session(server, m.tls);
        ASSERT_TRUE(s);
        // Far more than the 65536 bytes the server reads, so that the client is still sending when
        // the data connection closes.
        auto up = source(pattern(32 * 1024 * 1024));
        auto sent = run(s->upload("/big", up, progress, 0));
        ASSERT_FALSE(sent);
        // The send fails first, but the error has to come from the 552 that follows on the control
        // connection.
        EXPECT_EQ(sent.error(), Error(ErrorKind::QuotaExceeded, "552 Quota exceeded."));
        // PWD must get its own 257, which shows that the 552 was read exactly once.
        EXPECT_EQ(run(s->home()).value_or("?"), "/");
        EXPECT_EQ(server.finish(), "");
    }
}

TEST_F(FtpTransfer, CancelMidDownloadAbortsAndTheSessionGoesOn) {
    // The order of the replies is the point. The server notices the dropped data connection and
    // sends 426 for the transfer, then answers ABOR with 225. The client has to read both, or PWD
    // would be given the 225.
    FakeFtp server(steps({{say("220 hi")}, epsv_steps(),
                          {expect("RETR /big"), say("150 Opening BINARY mode data connection."), accept_data(),
                           stream(256 * 1024 * 1024), say("426 Failure writing network stream."), expect("ABOR"),
                           say("225 No transfer to ABOR."), expect("PWD"), say("257 \"/home/u\" is the current directory")}}));
    auto s = session(server, false);
    ASSERT_TRUE(s);
    // Cancels from within the transfer: the first report raises the flag, at a moment when data
    // has surely moved.
    progress.report = [this](std::uint64_t n) {
        reports.push_back(n);
        progress.cancelled->store(true);
    };
    auto down = file("down", LocalFile::Mode::WriteTruncate);
    auto got = run(s->download("/big", down, progress, 0));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error(ErrorKind::Cancelled, "the transfer was cancelled"));
    EXPECT_FALSE(reports.empty());
    // Both replies were read: the next command gets its own answer.
    EXPECT_EQ(run(s->home()).value_or("?"), "/home/u");
    EXPECT_EQ(server.finish(), "");
}

// The cancel flag, raised by a progress report, ends an upload in the middle; the session goes on.
TEST_F(FtpTransfer, CancelMidUploadAbortsAndTheSessionGoesOn) {
    for (const auto& m : {modes[0], modes[1]}) {
        SCOPED_TRACE(m.name);
        reports.clear();
        // The row before left the flag raised, which would end this upload before its STOR.
        progress.cancelled->store(false);
        // The server stops reading after 1000 bytes and waits for ABOR. It then sends two replies,
        // 426 for the transfer and 226 for the ABOR, and both must be read before PWD.
        FakeFtp server(steps({{say("220 hi")}, epsv_steps(),
                              {expect("STOR /big"), say("150 Ok"), accept_data(m.tls), read_some(1000), expect("ABOR"),
                               say("426 Connection closed; transfer aborted."), say("226 Abort successful"),
                               expect("PWD"), say("257 \"/\"")}}),
                       m.tls);
        auto s = session(server, m.tls);
        ASSERT_TRUE(s);
        progress.report = [this](std::uint64_t n) {
            reports.push_back(n);
            progress.cancelled->store(true);
        };
        auto up = source(pattern(64 * 1024 * 1024));
        auto sent = run(s->upload("/big", up, progress, 0));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), Error(ErrorKind::Cancelled, "the transfer was cancelled"));
        ASSERT_FALSE(reports.empty());
        // The closing report with the total belongs to finished uploads; a cancelled one must stop
        // short of it.
        EXPECT_LT(reports.back(), 64u * 1024 * 1024);
        EXPECT_EQ(run(s->home()).value_or("?"), "/");
        EXPECT_EQ(server.finish(), "");
    }
}

// A dropped TLS data connection must not spoil the TLS session that the next one resumes
// (vsftpd refuses data connections that do not resume).
TEST_F(FtpTransfer, AbortedTlsDownloadKeepsTheSessionResumable) {
    // Two downloads on one TLS session: the first is cut off in mid-stream, the second must still
    // resume.
    FakeFtp server(steps({{say("220 hi")}, epsv_steps(),
                          {expect("RETR /big"), say("150 Ok"), accept_data(true), stream(256 * 1024 * 1024),
                           say("426 Failure writing network stream."), expect("ABOR"), say("225 No transfer to ABOR.")},
                          epsv_steps(),
                          {expect("RETR /small"), say("150 Ok"), accept_data(true), send_data("ok"), close_data(),
                           say("226 Done")}}),
                   true);
    auto s = session(server, true);
    ASSERT_TRUE(s);
    progress.report = [this](std::uint64_t) { progress.cancelled->store(true); };
    auto down = file("down", LocalFile::Mode::WriteTruncate);
    EXPECT_EQ(run(s->download("/big", down, progress, 0)).error().kind, ErrorKind::Cancelled);
    // Without this, the second download would be cancelled before it sent anything.
    progress.cancelled->store(false);
    auto again = file("again", LocalFile::Mode::WriteTruncate);
    EXPECT_EQ(run(s->download("/small", again, progress, 0)).value_or(0), 2u);
    EXPECT_EQ(server.finish(), "");
    // One for each data connection, the aborted and the complete one. The control connection opens
    // the session, so its own handshake is a full one and does not count. A result of 1 would mean
    // that the abort had cost the second connection its resumption.
    EXPECT_EQ(server.resumed_handshakes(), 2);
}

TEST_F(FtpTransfer, StalledDownloadAborts) {
    for (const auto& m : {modes[0], modes[1]}) {
        SCOPED_TRACE(m.name);
        // After "abc" the script waits for ABOR, so the data connection stays open but silent.
        // Only the client's 300 ms timeout can end that.
        FakeFtp server(steps({{say("220 hi")}, epsv_steps(),
                              {expect("RETR /slow"), say("150 Ok"), accept_data(m.tls), send_data("abc"),
                               expect("ABOR"), say("426 Connection closed; transfer aborted."),
                               say("226 Abort successful")}}),
                       m.tls);
        auto s = session(server, m.tls, 300ms);
        ASSERT_TRUE(s);
        auto down = file("down", LocalFile::Mode::WriteTruncate);
        auto got = run(s->download("/slow", down, progress, 0));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), Error(ErrorKind::Timeout, "the download stalled"));
        // What came before the stall is in the file.
        EXPECT_EQ(read_file(dir.path() / "down"), "abc");
        // True only if the 426 and the 226 were both read after the ABOR.
        EXPECT_FALSE(s->ftp().out_of_step());
        EXPECT_EQ(server.finish(), "");
    }
}

// A server that stops reading an upload: the socket fills, and the wait for room is bounded.
TEST_F(FtpTransfer, StalledUploadAborts) {
    for (const auto& m : {modes[0], modes[1]}) {
        SCOPED_TRACE(m.name);
        reports.clear();
        // The server takes 1000 bytes and then waits for ABOR without reading on, so the client's
        // sends have to come to a halt by themselves.
        FakeFtp server(steps({{say("220 hi")}, epsv_steps(),
                              {expect("STOR /slow"), say("150 Ok"), accept_data(m.tls), read_some(1000), expect("ABOR"),
                               say("426 Connection closed; transfer aborted."), say("226 Abort successful")}}),
                       m.tls);
        auto s = session(server, m.tls, 300ms);
        ASSERT_TRUE(s);
        // More than the socket buffers at both ends hold.
        auto up = source(pattern(24 * 1024 * 1024));
        auto sent = run(s->upload("/slow", up, progress, 0));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), Error(ErrorKind::Timeout, "the upload stalled"));
        EXPECT_FALSE(s->ftp().out_of_step());
        EXPECT_EQ(server.finish(), "");
    }
}

TEST_F(FtpTransfer, LocalFailuresAbort) {
    {
        SCOPED_TRACE("unreadable upload source");
        // The read fails after STOR, so the client closes a data connection that carried nothing.
        // To the server this looks like a finished upload: it sends 226 and only then sees the
        // ABOR, which it answers with 225. Both replies have to be read.
        FakeFtp server(steps({{say("220 hi")}, epsv_steps(),
                              {expect("STOR /x"), say("150 Ok"), accept_data(), read_data(), say("226 Done"),
                               expect("ABOR"), say("225 No transfer to ABOR.")}}));
        auto s = session(server, false);
        ASSERT_TRUE(s);
        // A folder can be opened for reading on Linux, but reading from it fails. That puts the
        // error in the middle of the transfer instead of at the opening of the file.
        std::filesystem::create_directory(dir.path() / "folder");
        auto up = file("folder", LocalFile::Mode::Read);
        auto sent = run(s->upload("/x", up, progress, 0));
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error(), Error(ErrorKind::Io, "reading the file to upload: Is a directory"));
        EXPECT_EQ(server.finish(), "");
        EXPECT_FALSE(s->ftp().out_of_step());
    }
    {
        SCOPED_TRACE("unwritable download target");
        // The stream is long so that the server is still sending when the client gives up; it then
        // reports 426 before it reads the ABOR.
        FakeFtp server(steps({{say("220 hi")}, epsv_steps(),
                              {expect("RETR /x"), say("150 Ok"), accept_data(), stream(64 * 1024 * 1024),
                               say("426 Failure writing network stream."), expect("ABOR"),
                               say("225 No transfer to ABOR.")}}));
        auto s = session(server, false);
        ASSERT_TRUE(s);
        write_file(dir.path() / "ro", "");
        // Opened for reading only, so the first write fails with a bad file descriptor. Unlike
        // missing write permission, this also works when the tests run as root.
        auto down = file("ro", LocalFile::Mode::Read);
        auto got = run(s->download("/x", down, progress, 0));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), Error(ErrorKind::Io, "writing the download: Bad file descriptor"));
        EXPECT_EQ(server.finish(), "");
    }
}

// Both commands are refused after EPSV and before any data connection is accepted, so the scripts
// have no 150 and no accept_data(). The upload runs on the session that the failed download leaves
// behind, and begins with an EPSV of its own.
TEST_F(FtpTransfer, RefusedTransferCommands) {
    FakeFtp server(steps({{say("220 hi")}, epsv_steps(), {expect("RETR /none"), say("550 Failed to open file.")},
                          epsv_steps(), {expect("STOR /ro"), say("553 Could not create file.")}}));
    auto s = session(server, false);
    ASSERT_TRUE(s);
    auto down = file("down", LocalFile::Mode::WriteTruncate);
    EXPECT_EQ(run(s->download("/none", down, progress, 0)).error(),
              Error(ErrorKind::NotFound, "550 Failed to open file."));
    auto up = source("x");
    EXPECT_EQ(run(s->upload("/ro", up, progress, 0)).error().message, "553 Could not create file.");
    EXPECT_EQ(server.finish(), "");
}

}  // namespace
}  // namespace olvex::test
