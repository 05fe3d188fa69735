/*
 * Drives the control connection of an FTP session against a scripted fake server: greetings, reply
 * parsing and its limits, time-outs, and the switch to TLS. A test writes the server's steps in
 * order, opens a session, runs commands to completion and compares the results. The server's
 * finish() gives an empty string when the script was played as written; tests that leave the
 * server in the middle of a step call stop() instead. The fixture's transcript records what was
 * sent and received, which lets a test prove that a refused command stayed off the wire.
 */
#include <gtest/gtest.h>

#include "tests/fake/ftp_fixture.hpp"
#include "tests/support/memory.hpp"

namespace olvex::test {
namespace {

using namespace std::chrono_literals;
using namespace fake;

class FtpControl : public ::testing::Test, public FtpFixture {};

TEST_F(FtpControl, ReadsRepliesSplitAtEveryByte) {
    // The reply holds two traps. The line "331 not the end" has the shape of a last line but
    // another code, so it is text inside the 211 reply. The lone byte E9 is not valid UTF-8 and
    // comes out as the two bytes C3 A9.
    const std::string reply = "211-Feat\xE9ures:\r\n UTF8\r\n211-MLST type*;\r\n331 not the end\r\n211 End\r\n";
    for (std::size_t limit = 1; limit <= reply.size(); ++limit) {
        SCOPED_TRACE(limit);
        // The NOOP answer is sent in two pieces that part the code from its text, so a reader must
        // not judge a line before its line feed is in.
        FakeFtp server({say("220 hi"), expect("FEAT"), raw(reply), expect("NOOP"), raw("200"), raw(" ok\r\n")});
        auto s = open(server, 5s);
        ASSERT_TRUE(s) << s.error();
        (*s)->control().set_read_limit(limit);
        // The greeting was read inside open(), so the limit set just above first applies to this
        // reply.
        auto r = run((*s)->command("FEAT"));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->code, 211);
        EXPECT_EQ(r->lines, (std::vector<std::string>{"Feat\xC3\xA9ures:", " UTF8", "MLST type*;", "331 not the end", "End"}));
        auto n = run((*s)->command("NOOP"));
        ASSERT_TRUE(n) << n.error();
        EXPECT_EQ(*n, (ftp::Reply{200, {"ok"}}));
        EXPECT_EQ(server.finish(), "");
    }
}

// A 120 reply means "not yet": open() reads on until the 220, and the transcript keeps all three
// lines.
TEST_F(FtpControl, GreetingWaitsThrough120) {
    FakeFtp server({say("120 in a moment"), say("120 soon"), say("220 ready")});
    auto s = open(server, 5s);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(lines(LogDirection::Received), (std::vector<std::string>{"120 in a moment", "120 soon", "220 ready"}));
}

// A greeting that refuses makes open() itself fail, so the caller gets an error with the server's
// line in it and no session.
TEST_F(FtpControl, RefusingGreetingIsMapped) {
    FakeFtp server({say("421 Too many users")});
    auto s = open(server, 5s);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error(ErrorKind::Network, "421 Too many users"));
}

TEST_F(FtpControl, LineLimits) {
    struct Case {
        std::string_view name;
        std::string bytes;
        std::optional<std::size_t> text_size;  // nothing: "a reply line is too long"
    };
    // The limit counts the code and the space but not the line feed. The first line is 4 + 65531 =
    // 65535 bytes and passes; the second is 4 + 65532 = 65536 and fails. The third ends with the
    // connection instead of a line feed and still counts as a line.
    const Case cases[] = {
        {"65535 bytes and a line feed", "220 " + std::string(65531, 'a') + "\n", 65531},
        {"65536 bytes without a line feed", "220 " + std::string(65532, 'a') + "\n", std::nullopt},
        {"last line without a line feed", "220 Ready", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server({raw(c.bytes)});
        auto s = open(server, 5s);
        if (c.text_size) {
            ASSERT_TRUE(s) << s.error();
            EXPECT_EQ((*s)->out_of_step(), false);
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), Error(ErrorKind::Protocol, "a reply line is too long"));
        }
    }
}

// RFC 959 sets no end to a multi-line reply; the client does.
TEST_F(FtpControl, EndlessGreetingStopsAtTheReplyBounds) {
    // Built from the constant, so the expected text follows the limit when it changes.
    const std::string too_many = "the reply is too long (more than " + std::to_string(ftp::max_reply_lines) + " lines)";
    struct Case {
        std::string_view name;
        std::vector<Step> script;
        std::optional<std::string> error;  // nothing: the greeting is read
    };
    // Once "220-" has opened the reply, a "120 soon" line is text and cannot end it. The long
    // lines are 60004 bytes, under the limit for one line, so it is the byte bound for the whole
    // reply that stops them. In the last case the closing "220 Ready" is itself the last line
    // allowed.
    const Case cases[] = {
        {"short lines for ever", {say_again("220-Welcome", 10'000'000)}, too_many},
        {"lines of other codes for ever", {say("220-Welcome"), say_again("120 soon", 10'000'000)}, too_many},
        {"long lines for ever",
         {say_again("220-" + std::string(60'000, 'x'), 100'000)},
         "the reply is too long (more than " + std::to_string(ftp::max_reply_bytes) + " bytes)"},
        {"exactly as many lines as allowed", {say_again("220-Welcome", ftp::max_reply_lines - 1), say("220 Ready")},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server(c.script);
        // Created before the session opens, so that the growth checked below includes what reading
        // the reply takes.
        MemoryWatch watch;
        auto s = open(server, 30s);
        if (c.error) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), Error(ErrorKind::Protocol, *c.error));
        } else {
            ASSERT_TRUE(s) << s.error();
        }
        // The "long lines" script would send about 6 GB, so a client that kept it all would go far
        // past this bound.
        EXPECT_LT(watch.growth(), 512 * mib);
        // In the endless cases the server is still in the middle of its script, so it is stopped
        // and finish() is not asked.
        server.stop();
    }
}

// The rest of the oversized reply is still on its way when the client gives up. Any later read
// would take those lines for the answer to another command, so the session refuses further
// commands itself.
TEST_F(FtpControl, ReplyPastTheBoundsPutsTheSessionOutOfStep) {
    FakeFtp server({say("220 hi"), expect("FEAT"), say_again("211-Feature", 10'000'000)});
    auto s = open(server, 30s);
    ASSERT_TRUE(s) << s.error();
    auto r = run((*s)->command("FEAT"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
    EXPECT_TRUE((*s)->out_of_step());
    auto next = run((*s)->command("TYPE I"));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), ftp::out_of_step_error());
    server.stop();
}

// With an empty script the server closes without a greeting, and this must be told apart from a
// server that stays silent.
TEST_F(FtpControl, ClosedConnectionIsNetwork) {
    FakeFtp server({});
    auto s = open(server, 5s);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error(ErrorKind::Network, "the server closed the connection"));
}

// A line break inside a path would end the command early and make the server read the rest as a
// second one, so the check has to come before the first byte goes out.
TEST_F(FtpControl, RefusesLineBreaksAndNulBeforeSendingAnything) {
    FakeFtp server({say("220 hi"), expect("NOOP"), say("200 ok")});
    auto s = open(server, 5s);
    ASSERT_TRUE(s);
    struct Case {
        std::string command;
        std::string message;
    };
    // The NUL case gives its length of 8, because a string built from the bare literal would stop
    // after "DELE a".
    const Case cases[] = {{"DELE a\nb", "a path cannot contain a line break"},
                          {"DELE a\rb", "a path cannot contain a line break"},
                          {std::string("DELE a\0b", 8), "a path cannot contain a NUL character"}};
    for (const auto& c : cases) {
        auto r = run((*s)->command(c.command));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error(ErrorKind::InvalidPath, c.message));
    }
    EXPECT_TRUE(lines(LogDirection::Sent).empty());
    // A command refused before sending owes no reply, so the session stays in step and can go on.
    EXPECT_TRUE(run((*s)->command("NOOP")));
    EXPECT_EQ(server.finish(), "");
}

// The script expects the real password, so the masking is shown to touch the transcript and not
// what goes over the wire.
TEST_F(FtpControl, TranscriptMasksThePassword) {
    FakeFtp server({say("220 hi"), expect("USER u"), say("331 pass"), expect("PASS s3cret-Word"), say("230 in")});
    auto s = open(server, 5s);
    ASSERT_TRUE(s);
    // The braces hold the codes that count as success for this step; the server's 331 is one of
    // them.
    EXPECT_TRUE(run((*s)->ensure_ready("USER u", {331, 332})));
    EXPECT_TRUE(run((*s)->ensure_ready("PASS s3cret-Word", {230, 202})));
    EXPECT_EQ(lines(LogDirection::Sent), (std::vector<std::string>{"USER u", "PASS ****"}));
    EXPECT_EQ(server.finish(), "");
}

// A late reply must never be read as the answer to the next command.
TEST_F(FtpControl, ReplyTimeOutPutsTheSessionOutOfStep) {
    FakeFtp server({say("220 hi"), expect("FEAT"), hang()});
    auto s = open(server, 200ms);
    ASSERT_TRUE(s);
    auto r = run((*s)->command("FEAT"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::Timeout, "the server did not answer in time"));
    EXPECT_TRUE((*s)->out_of_step());
    auto next = run((*s)->command("TYPE I"));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), ftp::out_of_step_error());
    // Both ways of sending a command have to refuse, and the transcript below shows that neither
    // "TYPE I" was sent.
    auto checked = run((*s)->ensure_ready("TYPE I", {200}));
    EXPECT_EQ(checked.error(), ftp::out_of_step_error());
    EXPECT_EQ(lines(LogDirection::Sent), (std::vector<std::string>{"FEAT"}));
    server.stop();
}

TEST_F(FtpControl, SilentServerTimesOutTheGreeting) {
    FakeFtp server({hang()});
    auto s = open(server, 200ms);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error(ErrorKind::Timeout, "the server did not answer in time"));
}

// A server without TLS may answer AUTH with 500 or even 530, and here both mean that FTPS is not
// on offer. Elsewhere a 530 is a login failure, as the MLSD tests show, so the mapping belongs to
// this one command. The 421 and 431 replies keep their own kinds.
TEST_F(FtpControl, AuthTlsRefusedByPlainServerIsUnsupported) {
    struct Case {
        std::string reply;
        Error error;
    };
    const Case cases[] = {
        {"530 Please login with USER and PASS.",
         Error(ErrorKind::Unsupported, "the server does not offer FTPS: 530 Please login with USER and PASS.")},
        {"500 AUTH not understood", Error(ErrorKind::Unsupported, "the server does not offer FTPS: 500 AUTH not understood")},
        {"421 Service not available", Error(ErrorKind::Network, "421 Service not available")},
        {"431 Need some unavailable resource", Error(ErrorKind::Protocol, "431 Need some unavailable resource")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        FakeFtp server({say("220 hi"), expect("AUTH TLS"), say(c.reply)});
        ControlOptions o;
        // Explicit FTPS opens in plain text and reads the greeting; the switch to TLS is the
        // separate start_tls() call below.
        o.protocol = Protocol::FtpsExplicit;
        o.host = "127.0.0.1";
        o.port = server.port();
        o.timeout = 5s;
        auto s = run(FtpSession::open(o, test_tls_parts({TestCertificate::get().cert_pem}), transcript));
        ASSERT_TRUE(s) << s.error();
        auto st = run((*s)->start_tls());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), c.error);
        EXPECT_EQ(server.finish(), "");
    }
}

// The "X" follows the 234 in the same write, so it can already be in the client's buffer when the
// handshake should begin. It came in plain text, and passing it on later would make it look as if
// it had come over TLS.
TEST_F(FtpControl, BytesBeforeTheHandshakeAreRefused) {
    FakeFtp server({say("220 hi"), expect("AUTH TLS"), raw("234 go ahead\r\nX")});
    ControlOptions o;
    o.protocol = Protocol::FtpsExplicit;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.timeout = 5s;
    auto s = run(FtpSession::open(o, test_tls_parts({TestCertificate::get().cert_pem}), transcript));
    ASSERT_TRUE(s);
    auto st = run((*s)->start_tls());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error(ErrorKind::Protocol, "the server sent data before the TLS handshake"));
}

TEST_F(FtpControl, ExplicitTlsUpgradeCarriesLaterCommands) {
    // The server's start_tls() step stands after the 234, because that reply is the last thing
    // sent in plain text. PBSZ and QUIT then have to arrive over the new stream for the script to
    // match.
    FakeFtp server({say("220 hi"), expect("AUTH TLS"), say("234 go ahead"), start_tls(), expect("PBSZ 0"),
                    say("200 ok"), expect("QUIT"), say("221 bye")});
    ControlOptions o;
    o.protocol = Protocol::FtpsExplicit;
    o.host = "127.0.0.1";
    o.port = server.port();
    o.timeout = 5s;
    auto s = run(FtpSession::open(o, test_tls_parts({TestCertificate::get().cert_pem}), transcript));
    ASSERT_TRUE(s);
    ASSERT_TRUE(run((*s)->start_tls()));
    EXPECT_TRUE((*s)->control().stream().is_tls());
    EXPECT_TRUE(run((*s)->ensure_ready("PBSZ 0", {200})));
    run((*s)->quit());
    EXPECT_EQ(server.finish(), "");
}

// With implicit FTPS the handshake comes before the greeting, so a failure there must be reported
// as a TLS failure and not as a missing reply.
TEST_F(FtpControl, TlsHandshakeFailures) {
    {
        SCOPED_TRACE("server never answers the client hello");
        FakeFtp server({hang()});
        auto s = open(server, 200ms, test_tls_parts({TestCertificate::get().cert_pem}), Protocol::FtpsImplicit);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), Error(ErrorKind::Timeout, "the TLS handshake timed out"));
        server.stop();
    }
    {
        SCOPED_TRACE("server closes during the handshake");
        FakeFtp server({});
        auto s = open(server, 5s, test_tls_parts({TestCertificate::get().cert_pem}), Protocol::FtpsImplicit);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, ErrorKind::Network);
        // This is a "starts with" check: the words after the prefix come from the TLS layer and
        // can differ.
        EXPECT_EQ(s.error().message.rfind("TLS handshake failed: ", 0), 0u) << s.error();
    }
    {
        SCOPED_TRACE("certificate not trusted");
        FakeFtp server({say("220 hi")}, true);
        // The other certificate is made for the same address, so the refusal is due to trust and
        // not to a host mismatch.
        auto other = TestCertificate::make("127.0.0.1");
        auto s = open(server, 5s, test_tls_parts({other.cert_pem}), Protocol::FtpsImplicit);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message.rfind("TLS handshake failed: ", 0), 0u) << s.error();
        server.stop();
    }
}

// The exact text is compared, so a field added to the printed form, such as a user name, would
// fail here.
TEST_F(FtpControl, DebugFormShowsOnlyProtocolAndPeer) {
    FakeFtp server({say("220 hi")});
    auto s = open(server, 5s);
    ASSERT_TRUE(s);
    std::ostringstream os;
    os << **s;
    EXPECT_EQ(os.str(), "FtpSession { protocol: ftp, peer: 127.0.0.1:" + std::to_string(server.port()) + ", .. }");
}

}  // namespace
}  // namespace olvex::test
