#include <gtest/gtest.h>

#include "tests/fake/ftp_session_fixture.hpp"

namespace olvex::test {
namespace {

using namespace std::chrono_literals;
using namespace fake;

class FtpSignIn : public ::testing::Test, public FtpSessionFixture {};

std::vector<Step> plain_tail() {
    return {expect("FEAT"), say("211-Features:"), say(" EPSV"), say("211 End"), expect("TYPE I"), say("200 Binary")};
}

TEST_F(FtpSignIn, SequencesThatSignIn) {
    struct Case {
        std::string_view name;
        std::vector<Step> script;
    };
    // The reply codes steer the sequence: 120 means wait for another greeting, 230 to USER skips
    // PASS, 332 is still answered with PASS, and 202 to PASS counts as signed in. The last row
    // writes its ending itself, because there a 500 to FEAT must lead straight to TYPE I.
    const Case cases[] = {
        {"password asked",
         steps({{say("220 hi"), expect("USER u"), say("331 Password?"), expect("PASS p"), say("230 In")}, plain_tail()})},
        {"greeting after two 120",
         steps({{say("120 soon"), say("120 sooner"), say("220 hi"), expect("USER u"), say("331 Password?"),
                 expect("PASS p"), say("230 In")},
                plain_tail()})},
        {"USER alone signs in", steps({{say("220 hi"), expect("USER u"), say("230 Welcome back")}, plain_tail()})},
        {"account asked, PASS answered 202",
         steps({{say("220 hi"), expect("USER u"), say("332 Account?"), expect("PASS p"), say("202 Fine")},
                plain_tail()})},
        {"FEAT refused: no features and no OPTS",
         {say("220 hi"), expect("USER u"), say("331 Password?"), expect("PASS p"), say("230 In"), expect("FEAT"),
          say("500 What?"), expect("TYPE I"), say("200 Binary")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh transcript, front() below would still return the first row's line, with
        // that row's port.
        transcript = Transcript();
        FakeFtp server(c.script);
        auto s = connect(options(server, Protocol::Ftp, 5s));
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ((*s)->protocol(), Protocol::Ftp);
        EXPECT_FALSE((*s)->encrypted());
        EXPECT_EQ(server.finish(), "");
        // connect() returns the general session type. The cast is unchecked and relies on an FTP
        // protocol giving an FtpSessionAdapter.
        const auto& features = static_cast<FtpSessionAdapter&>(**s).ftp().features();
        // Holds for each row: EPSV sets none of these four flags, and neither does a refused FEAT.
        EXPECT_FALSE(features.mlsd || features.mlst || features.utf8 || features.mfmt);
        EXPECT_EQ(transcript.lines().front().direction, LogDirection::Info);
        EXPECT_EQ(transcript.lines().front().text, "connecting to 127.0.0.1:" + std::to_string(server.port()) + " (ftp)");
        // The password never reaches the transcript.
        for (const auto& l : transcript.lines()) EXPECT_EQ(l.text.find("PASS p"), std::string::npos);
    }
}

// The 501 to OPTS UTF8 ON is deliberate: the refusal must not fail the connect or clear the utf8
// flag. The list names mlst in lower case and has no MLSD line, yet both flags must come out true.
TEST_F(FtpSignIn, FeaturesAreReadAndUtf8IsSwitchedOn) {
    FakeFtp server({say("220 hi"), expect("USER u"), say("331 Password?"), expect("PASS p"), say("230 In"),
                    expect("FEAT"), say("211-Features:"), say(" mlst size*;modify*;"), say(" UTF8"), say(" MFMT"),
                    say("211 End"), expect("OPTS UTF8 ON"), say("501 Whatever"), expect("TYPE I"), say("200 Binary")});
    auto s = connect(options(server, Protocol::Ftp, 5s));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(server.finish(), "");
    const auto& features = static_cast<FtpSessionAdapter&>(**s).ftp().features();
    EXPECT_TRUE(features.mlst);
    EXPECT_TRUE(features.mlsd);
    EXPECT_TRUE(features.utf8);
    EXPECT_TRUE(features.mfmt);
}

TEST(FtpFeatures, FirstWordOfEachLine) {
    struct Case {
        std::string_view name;
        std::vector<std::string> lines;
        // Filled by position: mlsd, mlst, utf8, mfmt. A reordering of the fields in FtpFeatures
        // would silently change what these rows ask for.
        FtpFeatures want;
    };
    // MLST turns on MLSD too, but the third row shows that MLSD does not turn on MLST. That row
    // also has one line without the leading space. The word must match in full and ends at a
    // space, so " MLSDX" and "MLST" followed by a tab both give no feature.
    const Case cases[] = {
        {"lower-case MLST brings MLSD", {"Features:", " mlst type*;size*;", "End"}, {true, true, false, false}},
        {"UTF8 alone", {" UTF8"}, {false, false, true, false}},
        {"MLSD and MFMT", {" MLSD", "MFMT"}, {true, false, false, true}},
        {"a tab does not end the word", {" MLST\ttype*;"}, {}},
        {"five letters starting with MLSD", {" MLSDX"}, {}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_features(c.lines), c.want);
    }
}

// Each row pairs the reply that ends the sign-in with the error it must become and with the exact
// list of commands sent. The list proves that the client stops at the refusal: after a refused
// USER there is no PASS, and no QUIT either.
TEST_F(FtpSignIn, Failures) {
    struct Case {
        std::string_view name;
        std::vector<Step> script;
        // The message is the server's reply, code first. A reply of several lines carries the code
        // once and is joined by newlines, so "421-Sorry..." and "421 Please..." become "421
        // Sorry...\nPlease...".
        Error error;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {"USER refused: no PASS",
         {say("220 hi"), expect("USER u"), say("530 Not with that name.")},
         Error(ErrorKind::AuthFailed, "530 Not with that name."),
         {"USER u"}},
        {"wrong password",
         {say("220 hi"), expect("USER u"), say("331 Password?"), expect("PASS p"), say("530 Login incorrect.")},
         Error(ErrorKind::AuthFailed, "530 Login incorrect."),
         {"USER u", "PASS p"}},
        // Plain FTP to servers that want TLS first: not a missing file, not a network fault
        {"TLS asked for at USER (ProFTPD, pyftpdlib)",
         {say("220 hi"), expect("USER u"), say("550 SSL/TLS required on the control channel")},
         Error(ErrorKind::TlsRequired, "550 SSL/TLS required on the control channel"),
         {"USER u"}},
        {"TLS asked for at USER, and hung up (Pure-FTPd)",
         {say("220 hi"), expect("USER u"), say("421-Sorry, cleartext sessions are not accepted on this server."),
          say("421 Please reconnect using TLS security mechanisms.")},
         Error(ErrorKind::TlsRequired,
               "421 Sorry, cleartext sessions are not accepted on this server.\n"
               "Please reconnect using TLS security mechanisms."),
         {"USER u"}},
        {"TLS asked for at PASS",
         {say("220 hi"), expect("USER u"), say("331 Password?"), expect("PASS p"),
          say("550 Encryption required for this user")},
         Error(ErrorKind::TlsRequired, "550 Encryption required for this user"),
         {"USER u", "PASS p"}},
        {"TYPE I refused",
         steps({{say("220 hi"), expect("USER u"), say("230 In"), expect("FEAT"), say("500 No")},
                {expect("TYPE I"), say("504 Only ASCII")}}),
         Error(ErrorKind::Unsupported, "504 Only ASCII"),
         {"USER u", "FEAT", "TYPE I"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server(c.script);
        auto s = connect(options(server, Protocol::Ftp, 5s));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.error);
        server.stop();
        EXPECT_EQ(server.commands(), c.commands);
    }
}

// A FEAT or OPTS answer that never comes would be taken, later, for the answer to another
// command: the connect fails instead of going on out of step.
TEST_F(FtpSignIn, LateFeatOrOptsFailsTheConnect) {
    // USER alone signs in here, so FEAT is the next command and the only waits left are the ones
    // under test.
    const std::vector<Step> before{say("220 hi"), expect("USER u"), say("230 In")};
    struct Case {
        std::string_view name;
        std::vector<Step> script;
    };
    const Case cases[] = {
        {"FEAT", steps({before, {expect("FEAT"), hang()}})},
        {"OPTS UTF8 ON",
         steps({before, {expect("FEAT"), say("211-Features:"), say(" UTF8"), say("211 End"), expect("OPTS UTF8 ON"),
                         hang()}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server(c.script);
        // Each row has to sit out the whole timeout, so it is short.
        auto s = connect(options(server, Protocol::Ftp, 300ms));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), Error(ErrorKind::Timeout, "the server did not answer in time"));
        EXPECT_EQ(server.finish(), "");
        for (const auto& command : server.commands()) EXPECT_NE(command, "TYPE I");
    }
}

// The refusal comes before the first transcript line, "connecting to ...", so an empty transcript
// shows that no connection was begun. The options are built by hand because there is no fake
// server to take a port from.
TEST_F(FtpSignIn, KeyIsRefusedBeforeAnything) {
    ConnectOptions o = ConnectOptions::make(Protocol::Ftp, "127.0.0.1", "u", Auth::key("PRIVATE KEY", std::nullopt));
    o.port = 1;  // nothing may be reached anyway
    auto s = connect(o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error(ErrorKind::Unsupported, "FTP signs in with a password, not a key"));
    EXPECT_TRUE(transcript.lines().empty());
}

// The sign-in once TLS is up, the same for explicit and implicit FTPS. PBSZ has to come before
// PROT, and PROT P asks for encrypted data connections. FEAT is answered with a bare "211 End", so
// no OPTS follows.
std::vector<Step> tls_tail() {
    return {expect("USER u"),   say("331 Password?"), expect("PASS p"), say("230 In"),
            expect("PBSZ 0"),   say("200 PBSZ=0"),    expect("PROT P"), say("200 Protection set to Private"),
            expect("FEAT"),     say("211 End"),       expect("TYPE I"), say("200 Binary")};
}

TEST_F(FtpSignIn, ExplicitAndImplicitFtps) {
    {
        SCOPED_TRACE("explicit");
        // The greeting, AUTH TLS and its 234 travel in clear text. start_tls() must stand after
        // the 234, since the client begins its handshake only once it has read that reply.
        FakeFtp server(steps({{say("220 hi"), expect("AUTH TLS"), say("234 Go ahead"), start_tls()}, tls_tail()}));
        auto s = connect(options(server, Protocol::FtpsExplicit, 5s));
        ASSERT_TRUE(s) << s.error();
        EXPECT_TRUE((*s)->encrypted());
        EXPECT_TRUE(static_cast<FtpSessionAdapter&>(**s).ftp().control().stream().is_tls());
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(transcript.lines().front().text,
                  "connecting to 127.0.0.1:" + std::to_string(server.port()) + " (ftps)");
    }
    {
        SCOPED_TRACE("implicit");
        transcript = Transcript();
        // The second argument makes the server speak TLS from the start, so even the greeting is
        // encrypted and the script has no AUTH TLS.
        FakeFtp server(steps({{say("220 hi")}, tls_tail()}), true);
        auto s = connect(options(server, Protocol::FtpsImplicit, 5s));
        ASSERT_TRUE(s) << s.error();
        EXPECT_EQ((*s)->protocol(), Protocol::FtpsImplicit);
        EXPECT_EQ(server.finish(), "");
        EXPECT_EQ(transcript.lines().front().text,
                  "connecting to 127.0.0.1:" + std::to_string(server.port()) + " (ftps-implicit)");
    }
}

TEST_F(FtpSignIn, FtpsRefusals) {
    {
        SCOPED_TRACE("AUTH TLS refused by a plain server");
        FakeFtp server({say("220 hi"), expect("AUTH TLS"), say("530 Please login with USER and PASS.")});
        auto s = connect(options(server, Protocol::FtpsExplicit, 5s));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), Error(ErrorKind::Unsupported,
                                   "the server does not offer FTPS: 530 Please login with USER and PASS."));
        server.stop();
        // After the refused AUTH TLS there is no USER: the client does not fall back to a
        // clear-text login, which would expose the password.
        EXPECT_EQ(server.commands(), (std::vector<std::string>{"AUTH TLS"}));
    }
    {
        SCOPED_TRACE("certificate not pinned");
        // The script is empty because the connect must fail over the certificate, before a
        // greeting is needed.
        FakeFtp server({}, true);
        auto o = options(server, Protocol::FtpsImplicit, 5s);
        o.trust.certificate_pin.reset();
        auto s = connect(o);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, ErrorKind::CertificateUntrusted);
        // This error carries trust data besides its kind and message.
        ASSERT_TRUE(s.error().trust);
        server.stop();
        EXPECT_TRUE(server.commands().empty());
    }
    {
        SCOPED_TRACE("PROT P refused");
        // A refused PROT P fails the connect, although the login itself was accepted; going on
        // would leave the data connections unencrypted.
        FakeFtp server({say("220 hi"), expect("AUTH TLS"), say("234 Go ahead"), start_tls(), expect("USER u"),
                        say("230 In"), expect("PBSZ 0"), say("200 ok"), expect("PROT P"), say("536 Not that level")});
        auto s = connect(options(server, Protocol::FtpsExplicit, 5s));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "536 Not that level");
        EXPECT_EQ(server.finish(), "");
    }
}

// The script goes on after the sign-in with QUIT, so a close() that only dropped the connection
// would leave it unfinished.
TEST_F(FtpSignIn, CloseSaysQuit) {
    FakeFtp server(steps({{say("220 hi"), expect("USER u"), say("230 In")}, plain_tail(),
                          {expect("QUIT"), say("221 Goodbye.")}}));
    auto s = connect(options(server, Protocol::Ftp, 5s));
    ASSERT_TRUE(s) << s.error();
    run((*s)->close());
    EXPECT_EQ(server.finish(), "");
}

}  // namespace
}  // namespace olvex::test
