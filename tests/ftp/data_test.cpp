/*
 * Tests FTP data connections and folder listings against a scripted fake server, over plain TCP
 * and over TLS. A transfer runs in a fixed order: EPSV or PASV, an optional REST, the command, its
 * preliminary reply, the data, then the final reply, which decides the outcome. Many tests break
 * one of these steps and check both the error and whether the control connection is still in step,
 * often with a NOOP at the end. The last group covers how a listing falls back from MLSD to LIST,
 * and what the session remembers of it.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "tests/fake/ftp_fixture.hpp"

namespace olvex::test {
namespace {

using namespace std::chrono_literals;
using namespace fake;

class FtpData : public ::testing::Test, public FtpFixture {
protected:
    std::vector<std::string> info() const { return lines(LogDirection::Info); }
};

// Joins groups of steps into one flat script, so that helpers giving several steps can stand next
// to single ones.
std::vector<Step> script(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The passive() step comes before the reply because "{port}" stands for the port of the listener
// it opens.
std::vector<Step> epsv() { return {expect("EPSV"), passive(), say("229 Entering Extended Passive Mode (|||{port}|)")}; }

// A whole successful listing as the server sees it. The data connection is closed before the 226,
// as the end of the data is what tells the client that the text is complete.
std::vector<Step> listing(std::string command, std::string text, bool tls = false) {
    return {expect(command), say("150 Here comes the listing."), accept_data(tls), send_data(std::move(text)),
            close_data(), say("226 Directory send OK.")};
}

TEST_F(FtpData, EpsvListingGoesToThePeer) {
    FakeFtp server(script({{say("220 hi")}, epsv(), listing("LIST -a", "line one\r\nline two\r\n")}));
    auto s = open(server, 5s);
    ASSERT_TRUE(s);
    auto text = run((*s)->fetch_listing("LIST -a"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "line one\r\nline two\r\n");
    EXPECT_EQ(server.finish(), "");
}

// The address in a PASV reply is never used: here it names a host that does not exist.
TEST_F(FtpData, PasvForeignAddressIsIgnored) {
    FakeFtp server(script({{say("220 hi"), expect("PASV"), passive(),
                            say("227 Entering Passive Mode (10,0,0,7,{p1},{p2})")},
                           listing("LIST", "x\n")}));
    // With pasv_only the session skips EPSV, so the script can begin with PASV. The short time-out
    // keeps the test brief should the client ever try the foreign address.
    auto o = control_options(server, 2s);
    o.pasv_only = true;
    auto s = open(o);
    ASSERT_TRUE(s);
    auto text = run((*s)->fetch_listing("LIST"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "x\n");
    EXPECT_EQ(server.finish(), "");
}

// A PASV reply has room for an IPv4 address only, yet this session runs over ::1. It works because
// the client takes just the port from the reply, p1 * 256 + p2 (195 and 80 give 50000), and
// connects to the peer it already has.
TEST_F(FtpData, PasvOverIpv6UsesThePeersAddress) {
    FakeFtp server(script({{say("220 hi"), expect("PASV"), passive(),
                            say("227 Entering Passive Mode (127,0,0,1,{p1},{p2})")},
                           listing("LIST", "six\n")}),
                   false, "::1");
    ControlOptions o;
    // The brackets of a URL-style IPv6 host have to be accepted here.
    o.host = "[::1]";
    o.port = server.port();
    o.timeout = 2s;
    o.pasv_only = true;
    auto s = run(FtpSession::open(o, std::nullopt, transcript));
    ASSERT_TRUE(s) << s.error();
    EXPECT_TRUE((*s)->peer().address().is_v6());
    // On an error value_or gives "?", so a failure shows up as a plain mismatch.
    EXPECT_EQ(run((*s)->fetch_listing("LIST")).value_or("?"), "six\n");
    EXPECT_EQ(server.finish(), "");
}

TEST_F(FtpData, EpsvRefusedFallsBackToPasvForTheSession) {
    auto pasv = std::vector<Step>{expect("PASV"), passive(), say("227 Entering Passive Mode (127,0,0,1,{p1},{p2})")};
    // EPSV stands in the script once. The second listing has to start with PASV, or the server
    // would meet a command it does not expect.
    FakeFtp server(script({{say("220 hi"), expect("EPSV"), say("502 EPSV not implemented")},
                           pasv, listing("LIST", "a\n"), pasv, listing("LIST", "b\n")}));
    auto s = open(server, 5s);
    ASSERT_TRUE(s);
    EXPECT_EQ(run((*s)->fetch_listing("LIST")).value_or("?"), "a\n");
    EXPECT_EQ(run((*s)->fetch_listing("LIST")).value_or("?"), "b\n");
    // A single line for two listings: the fallback is logged when it happens, not each time it is
    // used.
    EXPECT_EQ(info(), (std::vector<std::string>{"EPSV refused; using PASV"}));
    EXPECT_EQ(server.finish(), "");
}

// A 503 does not say that EPSV is unknown, as the 502 in the test above does, so there is no
// fallback and the reply itself is the error.
TEST_F(FtpData, EpsvBadSequenceIsAnErrorWithoutPasv) {
    FakeFtp server({say("220 hi"), expect("EPSV"), say("503 Bad sequence of commands")});
    auto s = open(server, 5s);
    ASSERT_TRUE(s);
    auto d = run((*s)->open_data("RETR x"));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), Error(ErrorKind::Protocol, "503 Bad sequence of commands"));
    EXPECT_EQ(server.finish(), "");
    // Neither PASV nor RETR was sent after the refusal.
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"EPSV"}));
}

// The EPSV reply has two bars before the port where three belong, and the PASV reply has five
// numbers in place of six. The error quotes the reply's text without its code, so a user can see
// what the server sent.
TEST_F(FtpData, BadPassiveRepliesAreProtocolErrors) {
    {
        FakeFtp server({say("220 hi"), expect("EPSV"), say("229 Entering Extended Passive Mode (||6446|)")});
        auto s = open(server, 5s);
        ASSERT_TRUE(s);
        EXPECT_EQ(run((*s)->open_data("RETR x")).error(),
                  Error(ErrorKind::Protocol, "bad EPSV reply: Entering Extended Passive Mode (||6446|)"));
    }
    {
        FakeFtp server({say("220 hi"), expect("PASV"), say("227 Entering Passive Mode (1,2,3,4,5)")});
        auto o = control_options(server, 5s);
        o.pasv_only = true;
        auto s = open(o);
        ASSERT_TRUE(s);
        EXPECT_EQ(run((*s)->open_data("RETR x")).error(),
                  Error(ErrorKind::Protocol, "bad PASV reply: Entering Passive Mode (1,2,3,4,5)"));
    }
}

TEST_F(FtpData, RestartOffsetComesBeforeTheConnect) {
    {
        SCOPED_TRACE("accepted");
        // REST has to come right before the command it applies to, so it follows EPSV and precedes
        // RETR.
        FakeFtp server(script({{say("220 hi")}, epsv(),
                               {expect("REST 1000"), say("350 Restarting"), expect("RETR x"), say("150 Opening"),
                                accept_data(), send_data("tail"), close_data(), say("226 Done")}}));
        auto s = open(server, 5s);
        ASSERT_TRUE(s);
        auto d = run((*s)->open_data("RETR x", 1000));
        ASSERT_TRUE(d) << d.error();
        // The data connection is closed first, and finish_data() then reads the 226. Left unread,
        // that reply would be taken for the answer to the next command.
        run((*s)->close_data(*d, 1s));
        EXPECT_TRUE(run((*s)->finish_data()));
        EXPECT_EQ(server.finish(), "");
    }
    {
        SCOPED_TRACE("refused");
        // The script ends at the 502: without the offset a RETR would send the file from its
        // start, so the client must not go on to it.
        FakeFtp server(script({{say("220 hi")}, epsv(), {expect("REST 1000"), say("502 No restarts")}}));
        auto s = open(server, 5s);
        ASSERT_TRUE(s);
        auto d = run((*s)->open_data("RETR x", 1000));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), Error(ErrorKind::Unsupported, "the server does not allow resuming: 502 No restarts"));
        EXPECT_EQ(server.finish(), "");
    }
}

// A transfer has to begin with a 1xx reply. A 226 claims success before any data, and a 350 asks
// for a further command, so both are protocol errors. A 550 is an ordinary refusal and keeps its
// own meaning. The first two messages name the verb and leave out the path.
TEST_F(FtpData, TransferCommandNeedsAPreliminaryReply) {
    struct Case {
        std::string reply;
        Error error;
    };
    const Case cases[] = {
        {"226 Done", Error(ErrorKind::Protocol, "unexpected reply to RETR: 226")},
        {"350 Odd", Error(ErrorKind::Protocol, "unexpected reply to RETR: 350")},
        {"550 No such file", Error(ErrorKind::NotFound, "550 No such file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeFtp server(script({{say("220 hi")}, epsv(), {expect("RETR some file"), say(c.reply)}}));
        auto s = open(server, 5s);
        ASSERT_TRUE(s);
        auto d = run((*s)->open_data("RETR some file"));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error(), c.error);
        EXPECT_EQ(server.finish(), "");
    }
}

// The data arrives whole and the connection closes properly, but the 451 after it still makes the
// listing fail.
TEST_F(FtpData, FinalReplyDecidesTheTransfer) {
    FakeFtp server(script({{say("220 hi")}, epsv(),
                           {expect("LIST"), say("150 ok"), accept_data(), send_data("x"), close_data(),
                            say("451 Local error")}}));
    auto s = open(server, 5s);
    ASSERT_TRUE(s);
    auto text = run((*s)->fetch_listing("LIST"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), Error(ErrorKind::Protocol, "451 Local error"));
}

// The server sends part of the listing and then waits. After 300 ms the client sends ABOR, which
// is owed two replies here: 426 for the transfer and 226 for the ABOR itself. Both have to be read
// before the next command, and the NOOP shows that they were.
TEST_F(FtpData, StalledListingIsAborted) {
    FakeFtp server(script({{say("220 hi")}, epsv(),
                           {expect("LIST"), say("150 ok"), accept_data(), send_data("partial"), expect("ABOR"),
                            say("426 Connection closed; transfer aborted."), say("226 Abort successful"),
                            expect("NOOP"), say("200 ok")}}));
    auto s = open(server, 300ms);
    ASSERT_TRUE(s);
    auto text = run((*s)->fetch_listing("LIST"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), Error(ErrorKind::Timeout, "the listing stalled"));
    EXPECT_FALSE((*s)->out_of_step());
    EXPECT_TRUE(run((*s)->command("NOOP")));
    EXPECT_EQ(server.finish(), "");
}

// Here the server answers ABOR with one reply. The client cannot know whether a second is still
// coming, so it waits up to the cap and then gives the session up.
TEST_F(FtpData, AbortWithOneReplyLeavesTheSessionOutOfStep) {
    FakeFtp server(script({{say("220 hi")}, epsv(),
                           {expect("LIST"), say("150 ok"), accept_data(), expect("ABOR"), say("226 Abort ok"),
                            hang()}}));
    // The cap on the wait after ABOR is cut to 200 ms to keep the test short.
    auto s = open(control_options(server, 300ms), std::nullopt, FtpTimings{.abort_cap = 200ms});
    ASSERT_TRUE(s);
    auto text = run((*s)->fetch_listing("LIST"));
    EXPECT_EQ(text.error(), Error(ErrorKind::Timeout, "the listing stalled"));
    EXPECT_TRUE((*s)->out_of_step());
    EXPECT_EQ(run((*s)->fetch_listing("LIST")).error(), ftp::out_of_step_error());
    EXPECT_EQ(run((*s)->open_data("RETR x")).error(), ftp::out_of_step_error());
    server.stop();
    // The two calls made after the abort were refused without sending anything, not even an EPSV.
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"EPSV", "LIST", "ABOR"}));
}

TEST_F(FtpData, ListingCapIs64MiB) {
    // Taken from the session class, so both cases stay at the edge if the cap changes.
    const std::size_t cap = FtpSession::max_listing_bytes;
    {
        SCOPED_TRACE("exactly the cap");
        FakeFtp server(script({{say("220 hi")}, epsv(), listing("LIST", std::string(cap, 'x'))}));
        auto s = open(server, 10s);
        ASSERT_TRUE(s);
        auto text = run((*s)->fetch_listing("LIST"));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(text->size(), cap);
    }
    {
        SCOPED_TRACE("one byte more");
        // The client stops once it is past the cap, while the server has not ended the transfer.
        // It therefore has to abort and read both replies, as it does for a stalled listing.
        FakeFtp server(script({{say("220 hi")}, epsv(),
                               {expect("LIST"), say("150 ok"), accept_data(), send_data(std::string(cap + 1, 'x')),
                                expect("ABOR"), say("426 aborted"), say("226 ok")}}));
        auto s = open(server, 10s);
        ASSERT_TRUE(s);
        auto text = run((*s)->fetch_listing("LIST"));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), Error(ErrorKind::Protocol, "the listing is too large"));
        EXPECT_EQ(server.finish(), "");
    }
}

// One name in another encoding is not a reason to read the whole listing in it: UTF-8 stays
// exact, and only the bytes that are not UTF-8 become U+FFFD.
TEST_F(FtpData, AListingIsDecodedNameByName) {
    struct Case {
        std::string_view name;
        std::string sent;
        std::string want;
    };
    // A lone E9 becomes EF BF BD, which is U+FFFD in UTF-8. In the mixed listing only the EF in
    // the middle name is replaced, and the names around it keep their bytes. Control replies are
    // treated differently: there a lone E9 is read as a Latin-1 letter.
    const Case cases[] = {
        {"UTF-8 only", "caf\xC3\xA9\n", "caf\xC3\xA9\n"},
        {"Latin-1 only", "caf\xE9\n", "caf\xEF\xBF\xBD\n"},
        {"one Latin-1 name among UTF-8 names", "caf\xC3\xA9\r\nna\xEFve\r\n\xE6\x97\xA5\r\n",
         "caf\xC3\xA9\r\nna\xEF\xBF\xBDve\r\n\xE6\x97\xA5\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server(script({{say("220 hi")}, epsv(), listing("LIST", c.sent)}));
        auto s = open(server, 5s);
        ASSERT_TRUE(s);
        EXPECT_EQ(run((*s)->fetch_listing("LIST")).value_or("?"), c.want);
    }
}

// The server takes a little of the upload, closes the data connection and then says why. What the
// client notices first is a failed write, which would hide the useful "Disk full" from the user.
TEST_F(FtpData, UploadBrokenByTheServerTakesTheReplysError) {
    FakeFtp server(script({{say("220 hi")}, epsv(),
                           {expect("STOR big"), say("150 Ok to send data."), accept_data(), read_some(1),
                            close_data(false), say("552 Disk full")}}));
    auto s = open(server, 5s);
    ASSERT_TRUE(s);
    auto d = run((*s)->open_data("STOR big"));
    ASSERT_TRUE(d) << d.error();
    std::string chunk(262144, 'u');
    boost::system::error_code ec;
    // The first writes may succeed, since the system buffers them. Up to 4096 chunks of 256 KiB
    // make 1 GiB, far more than the buffers hold, so the broken connection has to show before the
    // loop ends.
    for (int i = 0; i < 4096 && !ec; ++i) ec = run(d->write_all(asio::buffer(chunk)));
    ASSERT_TRUE(ec);
    d->close();
    // The write error goes in as the fallback; the 552 the server still owes is read and takes its
    // place, which also keeps the session in step.
    Error e = run((*s)->explain_upload_failure(Error::network("sending the upload", ec)));
    EXPECT_EQ(e, Error(ErrorKind::QuotaExceeded, "552 Disk full"));
    EXPECT_FALSE((*s)->out_of_step());
    EXPECT_EQ(server.finish(), "");
}

// --- FTPS -------------------------------------------------------------------------------------

class FtpsData : public FtpData {
protected:
    // Implicit FTPS, so the fake servers in this group are created with TLS on from the first
    // byte.
    Result<std::unique_ptr<FtpSession>> open_tls(FakeFtp& server, Clock::duration timeout) {
        return open(server, timeout, test_tls_parts({TestCertificate::get().cert_pem}), Protocol::FtpsImplicit);
    }
};

// Servers differ in whether the 150 comes before or after the TLS handshake on the data
// connection. The client has to watch for both at once, because waiting for one first would hang
// with servers of the other kind.
TEST_F(FtpsData, PreliminaryReplyBeforeOrAfterTheDataHandshake) {
    FakeFtp server(script({{say("220 hi")}, epsv(),
                           {expect("RETR a"), say("150 before"), accept_data(true), send_data("A"), close_data(),
                            say("226 ok")},
                           epsv(),
                           {expect("RETR b"), accept_data(true), say("150 after"), send_data("B"), close_data(),
                            say("226 ok")}}),
                   true);
    auto s = open_tls(server, 5s);
    ASSERT_TRUE(s) << s.error();
    for (std::string name : {"a", "b"}) {
        SCOPED_TRACE(name);
        auto d = run((*s)->open_data("RETR " + name));
        ASSERT_TRUE(d) << d.error();
        EXPECT_TRUE(d->is_tls());
        std::array<char, 16> buf;
        auto [ec, n] = run(d->read_some(asio::buffer(buf)));
        ASSERT_FALSE(ec);
        EXPECT_EQ(std::string(buf.data(), n), name == "a" ? "A" : "B");
        // Waits up to a second for the TLS connection to end before the final reply is read.
        run((*s)->close_data(*d, 1s));
        EXPECT_TRUE(run((*s)->finish_data()));
    }
    EXPECT_EQ(server.finish(), "");
    // Every data connection resumed the control connection's TLS session.
    EXPECT_EQ(server.resumed_handshakes(), 2);
}

// Strict servers (vsftpd, ProFTPD) accept only the control connection's TLS session on a data
// connection. The fake server tags each ticket with the connection it was issued on and renews
// tickets on every resumption, so a client that kept a data connection's ticket (or offered none,
// once its one ticket was spent) shows here. The first data connection is a download, whose reads
// take in the tickets the server sends on it; the upload reads none; more data connections follow
// than a TLS 1.3 server sends tickets on the control connection.
TEST_F(FtpsData, EveryDataConnectionResumesTheControlConnectionsSession) {
    struct Case {
        std::string_view name;
        int max_version;  // 0: the library's newest
    };
    // The two versions hand out session tickets differently: TLS 1.3 sends them after the
    // handshake as ordinary records, TLS 1.2 during it. Hence the same script runs under both.
    const Case cases[] = {{"TLS 1.3", 0}, {"TLS 1.2", TLS1_2_VERSION}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server(script({{say("220 hi")}, epsv(), listing("LIST", "one\r\n", true), epsv(),
                               {expect("STOR up"), say("150 ok"), accept_data(true), read_data(), close_data(),
                                say("226 ok")},
                               epsv(), listing("MLSD", "two\r\n", true), epsv(), listing("NLST", "three\r\n", true)}),
                       true);
        auto parts = test_tls_parts({TestCertificate::get().cert_pem});
        // The version is capped on the client's context before a session is opened from it, so the
        // control and data connections both follow it.
        if (c.max_version) SSL_CTX_set_max_proto_version(parts.config->context().native_handle(), c.max_version);
        auto s = open(server, 5s, std::move(parts), Protocol::FtpsImplicit);
        ASSERT_TRUE(s) << s.error();

        auto first = run((*s)->fetch_listing("LIST"));
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, "one\r\n");
        auto up = run((*s)->open_data("STOR up"));
        ASSERT_TRUE(up) << up.error();
        // An empty error code is false, so this expects the write to succeed.
        EXPECT_FALSE(run(up->write_all(asio::buffer(std::string_view("payload")))));
        run((*s)->close_data(*up, 1s));
        EXPECT_TRUE(run((*s)->finish_data()));
        for (std::string_view command : {"MLSD", "NLST"}) {
            auto text = run((*s)->fetch_listing(std::string(command)));
            EXPECT_TRUE(text) << command << ": " << text.error();
        }
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(server.resumed_handshakes(), 4);
        // Four data connections (LIST, STOR, MLSD, NLST), and all four offered a ticket issued on
        // the control connection.
        EXPECT_EQ(server.resumed_tickets(), std::vector<std::string>(4, "control"));
    }
}

TEST_F(FtpsData, RefusalWhileTheHandshakeWaitsEndsPromptly) {
    // The server never takes up the data handshake; it answers RETR with 550 and goes quiet. The
    // client therefore has to notice the reply while its handshake is still waiting.
    FakeFtp server(script({{say("220 hi")}, epsv(), {expect("RETR gone"), say("550 No such file")}, {hang()}}), true);
    // A long time-out: the refusal must not wait for the handshake's.
    auto s = open_tls(server, 60s);
    ASSERT_TRUE(s);
    auto d = run((*s)->open_data("RETR gone"));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), Error(ErrorKind::NotFound, "550 No such file"));
    server.stop();
}

// The server accepts the data connection without TLS and closes it, so the handshake fails after
// the 150 was sent. The handshake error is what the caller gets, but the 425 that follows has to
// be read too, or the NOOP would receive it as its answer.
TEST_F(FtpsData, FailedDataHandshakeReadsTheOwedReply) {
    FakeFtp server(script({{say("220 hi")}, epsv(),
                           {expect("RETR x"), say("150 ok"), accept_data(false), close_data(false),
                            say("425 Can't open data connection."), expect("NOOP"), say("200 ok")}}),
                   true);
    auto s = open_tls(server, 5s);
    ASSERT_TRUE(s);
    auto d = run((*s)->open_data("RETR x"));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, ErrorKind::Network);
    EXPECT_EQ(d.error().message.rfind("TLS handshake failed: ", 0), 0u) << d.error();
    EXPECT_FALSE((*s)->out_of_step());
    // On an error the default reply stands in, so the check fails on its code and does not read a
    // missing value.
    EXPECT_EQ(run((*s)->command("NOOP")).value_or(ftp::Reply{}).code, 200);
    EXPECT_EQ(server.finish(), "");
}

// A data connection that cannot resume gets a full handshake, and its certificate is checked.
TEST_F(FtpsData, DataPeerWithAnotherCertificateIsRefused) {
    FakeFtp server(script({{say("220 hi")}, epsv(),
                           {expect("RETR x"), say("150 ok"), accept_data_other_certificate(),
                            say("425 TLS failed"), expect("NOOP"), say("200 ok")}}),
                   true);
    auto s = open_tls(server, 5s);
    ASSERT_TRUE(s);
    auto d = run((*s)->open_data("RETR x"));
    ASSERT_FALSE(d);
    // The handshake error is reported and not the server's 425, though that reply is read as well,
    // as the NOOP below shows.
    EXPECT_EQ(d.error().message.rfind("TLS handshake failed: ", 0), 0u) << d.error();
    EXPECT_TRUE(run((*s)->command("NOOP")));
    EXPECT_EQ(server.finish(), "");
    // Had a session been resumed, no certificate would have been sent and there would have been
    // nothing to check.
    EXPECT_EQ(server.resumed_handshakes(), 0);
}

// Without a close_notify the end of a TLS stream could also be a cut-off transfer. Some servers
// leave it out, so the final reply settles it: with 226 the text is accepted, with 426 the same
// bytes are an error.
TEST_F(FtpsData, DownloadEndingWithoutCloseNotifyCompletesOn2xx) {
    for (std::string final_reply : {"226 Transfer complete.", "426 Failure writing network stream."}) {
        SCOPED_TRACE(final_reply);
        FakeFtp server(script({{say("220 hi")}, epsv(),
                               {expect("LIST"), say("150 ok"), accept_data(true), send_data("abc"), close_data(false),
                                say(final_reply)}}),
                       true);
        auto s = open_tls(server, 5s);
        ASSERT_TRUE(s);
        auto text = run((*s)->fetch_listing("LIST"));
        if (final_reply[0] == '2') {
            ASSERT_TRUE(text) << text.error();
            EXPECT_EQ(*text, "abc");
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error(), Error(ErrorKind::Network, final_reply));
        }
        EXPECT_EQ(server.finish(), "");
    }
}

// The upload has to end with a close_notify, since this is how a server can tell a finished file
// from a broken connection. The server sends none back, and the transfer still has to succeed.
TEST_F(FtpsData, UploadEndsWithCloseNotify) {
    FakeFtp server(script({{say("220 hi")}, epsv(),
                           {expect("STOR up"), say("150 Ok to send data."), accept_data(true), read_data(),
                            close_data(false), say("226 Transfer complete.")}}),
                   true);
    auto s = open_tls(server, 5s);
    ASSERT_TRUE(s);
    auto d = run((*s)->open_data("STOR up"));
    ASSERT_TRUE(d) << d.error();
    std::string payload(100000, 'p');
    EXPECT_FALSE(run(d->write_all(asio::buffer(payload))));
    run((*s)->close_data(*d, 200ms));
    EXPECT_TRUE(run((*s)->finish_data()));
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(server.received_data(), payload);
    EXPECT_TRUE(server.data_close_notify());
}

}  // namespace
}  // namespace olvex::test

namespace olvex::test {
namespace {

using namespace std::chrono_literals;
using namespace fake;

class FtpList : public ::testing::Test, public FtpFixture {};

// The server's steps for one listing command. EPSV comes first even when the command will be
// refused, because the client asks for the port before it sends the command. Without a text the
// listing is empty.
std::vector<Step> epsv_listing(std::string command, std::string reply, std::string text = "") {
    std::vector<Step> out{expect("EPSV"), passive(), say("229 Entering Extended Passive Mode (|||{port}|)"),
                          expect(command)};
    // A reply that does not start with 1 refuses the command, so no data connection is accepted
    // and nothing follows it.
    if (reply[0] != '1') {
        out.push_back(say(reply));
        return out;
    }
    for (auto s : {say(reply), accept_data(), send_data(text), close_data(), say("226 ok")}) out.push_back(s);
    return out;
}

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(FtpList, MlsdFallsBackToListAndRemembers) {
    const std::string unix_line = "-rw-r--r--    1 1001     0               3 Jan 02  2020 a.txt\r\n";
    // The first call goes from MLSD (500) to LIST -a (501) to plain LIST. The second begins at
    // LIST -a again: the refusal of MLSD is remembered, but that of "-a" is not.
    FakeFtp server(join({{say("220 hi")}, epsv_listing("MLSD /pub", "500 Unknown command."),
                         epsv_listing("LIST -a /pub", "501 Bad option"),
                         epsv_listing("LIST /pub", "150 ok", unix_line),
                         epsv_listing("LIST -a /pub", "150 ok", unix_line)}));
    auto s = open(server, 5s);
    ASSERT_TRUE(s);
    (*s)->set_features({.mlsd = true});
    auto entries = run((*s)->list("/pub"));
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "a.txt");
    EXPECT_EQ((*entries)[0].size, 3u);
    // A 500 says the command is unknown, so the feature is cleared for the rest of the session.
    EXPECT_FALSE((*s)->features().mlsd);
    EXPECT_EQ(run((*s)->list("/pub")).value_or(std::vector<Entry>{}).size(), 1u);
    EXPECT_EQ(lines(LogDirection::Info), (std::vector<std::string>{"MLSD refused; using LIST"}));
    EXPECT_EQ(server.finish(), "");
}

TEST_F(FtpList, MlsdListingAndItsRefusal) {
    {
        // Three lines give two entries: cdir is the listed folder itself and is dropped. Fact
        // names match in any case ("Type", "Size"), and the name is all that follows the first
        // space, so its own spaces and brackets stay.
        FakeFtp server(join({{say("220 hi")},
                             epsv_listing("MLSD", "150 ok",
                                          "type=cdir;modify=20200102030405; .\r\n"
                                          "Type=file;Size=5;modify=20200102030405; odd [x] name\r\n"
                                          "type=dir;modify=20200102030405; sub\r\n")}));
        auto s = open(server, 5s);
        ASSERT_TRUE(s);
        (*s)->set_features({.mlsd = true});
        // An empty path sends MLSD with no argument, which lists the current folder.
        auto entries = run((*s)->list(""));
        ASSERT_TRUE(entries) << entries.error();
        ASSERT_EQ(entries->size(), 2u);
        EXPECT_EQ((*entries)[0].name, "odd [x] name");
        EXPECT_EQ((*entries)[1].kind, EntryKind::Dir);
        EXPECT_EQ(server.finish(), "");
    }
    {
        // LIST has its say on the one path; when it refuses too, MLSD's 550 is the answer.
        FakeFtp server(join({{say("220 hi")}, epsv_listing("MLSD /gone", "550 No such directory"),
                             epsv_listing("LIST -a /gone", "450 No files found"),
                             epsv_listing("LIST /gone", "450 No files found")}));
        auto s = open(server, 5s);
        ASSERT_TRUE(s);
        (*s)->set_features({.mlsd = true});
        auto entries = run((*s)->list("/gone"));
        ASSERT_FALSE(entries);
        EXPECT_EQ(entries.error(), Error(ErrorKind::NotFound, "550 No such directory"));
        // A 550 is about this path and not about the command, so MLSD stays in use.
        EXPECT_TRUE((*s)->features().mlsd);
        EXPECT_EQ(server.finish(), "");
    }
}

// When MLSD is given up for the session, when only for one listing, and how LIST follows.
TEST_F(FtpList, MlsdFallbackDependsOnWhatTheServerRefused) {
    const std::string unix_line = "-rw-r--r--    1 1001     0               3 Jan 02  2020 a.txt\r\n";
    const std::string mlsd_line = "type=file;size=3;modify=20200102030405; a.txt\r\n";
    struct Case {
        std::string_view name;
        std::vector<Step> steps;  // after the greeting, for list("/p") and then list("/q")
        std::optional<ErrorKind> first;  // the first listing's error; nothing: one entry, a.txt
        // Whether MLSD is still in use after the first listing; the steps for "/q" have to begin
        // with the matching command.
        bool mlsd_after;
        std::vector<std::string> info;
    };
    const Case cases[] = {
        {"unknown command: LIST for the session",
         join({epsv_listing("MLSD /p", "502 Command not implemented."), epsv_listing("LIST -a /p", "150 ok", unix_line),
               epsv_listing("LIST -a /q", "150 ok", unix_line)}),
         std::nullopt, false, {"MLSD refused; using LIST"}},
        // pyftpdlib: 501 to MLSD of a missing folder, and LIST -a taken as a path named "-a /p"
        {"missing folder: LIST for this call, MLSD stays",
         join({epsv_listing("MLSD /p", "501 No such directory."),
               epsv_listing("LIST -a /p", "550 No such file or directory."),
               epsv_listing("LIST /p", "550 No such file or directory."),
               epsv_listing("MLSD /q", "150 ok", mlsd_line)}),
         ErrorKind::NotFound, true, {"MLSD refused for /p; using LIST"}},
        // Pure-FTPd: 550 to MLSD of a missing folder, and LIST of it a listing with nothing in it
        {"550 to MLSD and nothing in LIST: the 550 stands",
         join({epsv_listing("MLSD /p", "550 Can't check for file existence"), epsv_listing("LIST -a /p", "150 ok"),
               epsv_listing("MLSD /q", "150 ok", mlsd_line)}),
         ErrorKind::NotFound, true, {"MLSD refused for /p; using LIST"}},
        {"a file to MLSD: LIST lists it",
         join({epsv_listing("MLSD /p", "501 No such directory."), epsv_listing("LIST -a /p", "150 ok", unix_line),
               epsv_listing("MLSD /q", "150 ok", mlsd_line)}),
         std::nullopt, true, {"MLSD refused for /p; using LIST"}},
        {"LIST -a refused with 550: plain LIST",
         join({epsv_listing("MLSD /p", "550 /p: Not a directory"), epsv_listing("LIST -a /p", "550 Bad path"),
               epsv_listing("LIST /p", "150 ok", unix_line), epsv_listing("MLSD /q", "150 ok", mlsd_line)}),
         std::nullopt, true, {"MLSD refused for /p; using LIST"}},
        {"LIST lines sent for MLSD: LIST for the session",
         join({epsv_listing("MLSD /p", "150 ok", unix_line), epsv_listing("LIST -a /p", "150 ok", unix_line),
               epsv_listing("LIST -a /q", "150 ok", unix_line)}),
         std::nullopt, false, {"MLSD unreadable; using LIST"}},
        {"an empty folder's cdir and pdir keep MLSD",
         join({epsv_listing("MLSD /p", "150 ok", "type=cdir; /p\r\ntype=pdir; /\r\n" + mlsd_line),
               epsv_listing("MLSD /q", "150 ok", "type=cdir; /q\r\ntype=pdir; /\r\n")}),
         std::nullopt, true, {}},
        {"a refusal of another kind is the result",
         join({epsv_listing("MLSD /p", "530 Not logged in."), epsv_listing("MLSD /q", "150 ok", mlsd_line)}),
         ErrorKind::AuthFailed, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's transcript outlives a case, so it is emptied here, or the Info lines would
        // add up across the table.
        transcript = Transcript();
        std::vector<Step> script{say("220 hi")};
        script.insert(script.end(), c.steps.begin(), c.steps.end());
        FakeFtp server(script);
        auto s = open(server, 5s);
        ASSERT_TRUE(s);
        (*s)->set_features({.mlsd = true});
        auto first = run((*s)->list("/p"));
        if (c.first) {
            ASSERT_FALSE(first);
            // Only the kind is compared, as the text of the refusal differs from case to case.
            EXPECT_EQ(first.error().kind, *c.first) << first.error();
        } else {
            ASSERT_TRUE(first) << first.error();
            ASSERT_EQ(first->size(), 1u);
            EXPECT_EQ((*first)[0].name, "a.txt");
        }
        EXPECT_EQ((*s)->features().mlsd, c.mlsd_after);
        // This call shows what was remembered: it must send MLSD or LIST -a just as the script
        // says. It succeeds in every case, even where "/q" holds only cdir and pdir and gives no
        // entries.
        auto second = run((*s)->list("/q"));
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(lines(LogDirection::Info), c.info);
        EXPECT_EQ(server.finish(), "");
    }
}

// In an MLST reply the fact line is the one that starts with a space. The first three lines are
// passed over for lack of it, and the name "/a/b" is then replaced by the "b" the caller asked
// for.
TEST_F(FtpList, FirstMlstEntry) {
    std::vector<std::string> lines{"Listing /a/b", "", "not a fact line", " type=file;size=3; /a/b", "End"};
    auto e = ftp::mlst_result(ftp::with_name(ftp::first_mlst_entry(lines), "b"));
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->name, "b");
    EXPECT_EQ(e->kind, EntryKind::File);
    EXPECT_EQ(e->size, 3u);
    // The same facts without the leading space do not count, so the result is an error and not a
    // guess.
    std::vector<std::string> none{"Listing /a/b", "type=file;size=3; /a/b", "End"};
    EXPECT_EQ(ftp::mlst_result(ftp::first_mlst_entry(none)).error(),
              Error(ErrorKind::Protocol, "MLST returned no entry"));
}

}  // namespace
}  // namespace olvex::test
