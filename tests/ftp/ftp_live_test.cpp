// The FTP client against the real vsftpd instances of tests/peers: plain FTP, explicit and
// implicit FTPS, each with require_ssl_reuse at its default (on).

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "core/trust/trust.hpp"
#include "tests/fake/ftp_fixture.hpp"
#include "tests/support/peers.hpp"

namespace olvex::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Data connections must resume the control connection's TLS session. TLS 1.3 does this with
// tickets sent after the handshake, unlike TLS 1.2, so both versions need their own runs.
enum class MaxTls { Any, Tls12 };

// `name` also becomes part of a folder name in `make_folder`, so it must be unique and fit for a
// path.
struct LiveCase {
    std::string_view name;
    Protocol protocol;
    MaxTls max_tls = MaxTls::Any;
};

std::uint16_t port_of(Protocol p) {
    const auto& peers = Peers::get();
    switch (p) {
    case Protocol::FtpsExplicit: return peers.ftps_explicit_port;
    case Protocol::FtpsImplicit: return peers.ftps_implicit_port;
    default: return peers.ftp_port;
    }
}

// The building blocks in the order a sign-in uses them.
Task<Status> sign_in_steps(FtpSession& session, Protocol protocol) {
    const auto& peers = Peers::get();
    // Explicit FTPS begins in the clear, so TLS has to start before USER or the password would go
    // out unencrypted. Implicit FTPS needs no step here, its connection being encrypted from the
    // start.
    if (protocol == Protocol::FtpsExplicit) {
        Status st = co_await session.start_tls();
        if (!st) co_return st;
    }
    auto user = co_await session.ensure_ready("USER " + peers.user, {331, 230});
    if (!user) co_return fail(user.error());
    // A 230 to USER means the server wants no password, and PASS is skipped; 331 asks for one.
    if (user->code == 331) {
        auto pass = co_await session.ensure_ready("PASS " + peers.password, {230, 202});
        if (!pass) co_return fail(pass.error());
    }
    std::vector<std::string> rest;
    if (protocol != Protocol::Ftp) rest = {"PBSZ 0", "PROT P"};
    rest.push_back("TYPE I");
    for (const auto& command : rest) {
        auto r = co_await session.ensure_ready(command, {200});
        if (!r) co_return fail(r.error());
    }
    co_return Status{};
}

// `tls` is empty for plain FTP. If a step after `open` fails, only the error is returned and the
// session dies with this coroutine. The options and TLS parts are taken by value, so the task does
// not depend on the caller's variables.
Task<Result<std::unique_ptr<FtpSession>>> sign_in(Protocol protocol, std::optional<TlsParts> tls, Transcript transcript) {
    const auto& peers = Peers::get();
    ControlOptions o;
    o.protocol = protocol;
    o.host = peers.host;
    o.port = port_of(protocol);
    o.timeout = 20s;
    auto s = co_await FtpSession::open(o, std::move(tls), transcript);
    if (!s) co_return s;
    Status st = co_await sign_in_steps(**s, protocol);
    if (!st) co_return fail(st.error());
    co_return s;
}

// The fingerprint of vsftpd's self-signed certificate, as a user would pin it.
std::string vsftpd_pin() {
    std::string pem = read_file(Peers::get().ftp_cert_pem);
    // The BIO reads straight from `pem` without copying it, so the string must stay alive and
    // unchanged until `BIO_free`. The certificate parsed from it is an object of its own and is
    // freed separately.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    std::string pin = certificate_fingerprint(cert);
    X509_free(cert);
    return pin;
}

// Without a pin nothing vouches for the self-signed certificate, which is what the pin test relies
// on for its first half.
ConnectOptions options_for(Protocol protocol, std::optional<std::string> pin) {
    const auto& peers = Peers::get();
    auto o = ConnectOptions::make(protocol, peers.host, peers.user, Auth::password(peers.password));
    o.port = port_of(protocol);
    o.trust.certificate_pin = std::move(pin);
    return o;
}

class FtpLive : public ::testing::Test, public FtpFixture {
protected:
    // The session's real TLS parts with vsftpd's certificate pinned, optionally capped at TLS 1.2.
    std::optional<TlsParts> tls_for(const LiveCase& c) {
        if (c.protocol == Protocol::Ftp) return std::nullopt;
        auto parts = TlsParts::make(options_for(c.protocol, vsftpd_pin()));
        EXPECT_TRUE(parts) << parts.error();
        if (!parts) return std::nullopt;
        // The cap is set on the context before the parts are handed on, so it is in place before
        // any handshake of the session.
        if (c.max_tls == MaxTls::Tls12)
            SSL_CTX_set_max_proto_version(parts->config->context().native_handle(), TLS1_2_VERSION);
        return std::move(*parts);
    }

    // A folder of the test user's own with the odd names a listing must keep.
    Task<Result<std::unique_ptr<FtpSession>>> sign_in(const LiveCase& c) {
        // The full name is needed: inside the class, a plain `sign_in` would find this member and
        // not the free function.
        return olvex::test::sign_in(c.protocol, tls_for(c), transcript);
    }

    std::string make_folder(std::string_view name) {
        std::string dir = Peers::get().home_dir + "/ftp-live-" + std::string(name);
        // Leftovers of an earlier run would show up as extra entries, and the listing is compared
        // exactly.
        fs::remove_all(dir);
        make_user_dirs(dir + "/sub folder");
        write_user_file(dir + "/plain.txt", "hello");
        write_user_file(dir + "/sp ace.txt", "x");
        // A leading space is the hard case for a parser of LIST lines: skipping all blanks before
        // the name would turn " lead" into "lead".
        write_user_file(dir + "/ lead", "y");
        // Brackets are pattern characters to many servers and shells; the name must still come
        // back as it is.
        write_user_file(dir + "/[x]", "z");
        write_user_file(dir + "/\xC3\xBCn\xC3\xAF.txt", "u");
        // The relative target resolves inside the folder. The listing must report the link itself,
        // not the file it points to.
        fs::create_symlink("plain.txt", dir + "/link");
        // Comes last so that everything created above is handed over as well.
        give_to_user(dir);
        return dir;
    }
};

const LiveCase live_cases[] = {
    {"plain", Protocol::Ftp},
    {"explicit", Protocol::FtpsExplicit},
    {"implicit", Protocol::FtpsImplicit},
    {"explicit-tls12", Protocol::FtpsExplicit, MaxTls::Tls12},
    {"implicit-tls12", Protocol::FtpsImplicit, MaxTls::Tls12},
};

TEST_F(FtpLive, ListsOddNamesOverSeveralDataConnections) {
    for (const auto& c : live_cases) {
        SCOPED_TRACE(c.name);
        std::string dir = make_folder(c.name);
        auto s = run(sign_in(c));
        ASSERT_TRUE(s) << s.error();
        FtpSession& session = **s;
        if (c.protocol != Protocol::Ftp) {
            ASSERT_TRUE(session.control().stream().is_tls());
            // Without a cap the test demands TLS 1.3, so both the local OpenSSL and the server
            // must support it.
            int version = SSL_version(session.control().stream().ssl());
            EXPECT_EQ(version, c.max_tls == MaxTls::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
        }
        // Several data connections in one session: vsftpd refuses any that does not resume.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            auto entries = run(session.list(dir));
            ASSERT_TRUE(entries) << entries.error();
            // Comparing whole maps catches a missing name, an extra one such as "." or "..", and a
            // wrong kind. A name listed twice would go unnoticed, since the second overwrites the
            // first.
            std::map<std::string, EntryKind> got;
            for (const auto& e : *entries) got[e.name] = e.kind;
            std::map<std::string, EntryKind> want{
                {"plain.txt", EntryKind::File}, {"sp ace.txt", EntryKind::File},   {" lead", EntryKind::File},
                {"[x]", EntryKind::File},       {"\xC3\xBCn\xC3\xAF.txt", EntryKind::File},
                {"link", EntryKind::Symlink},   {"sub folder", EntryKind::Dir},
            };
            EXPECT_EQ(got, want);
        }
        // A download and an upload on the same session.
        auto d = run(session.open_data("RETR " + dir + "/plain.txt"));
        ASSERT_TRUE(d) << d.error();
        std::string body;
        // The file has five bytes, so a few reads are enough; the limit keeps a stream that never
        // ends from looping forever.
        for (int i = 0; i < 100; ++i) {
            std::array<char, 4096> buf;
            auto [ec, n] = run(d->read_some(asio::buffer(buf)));
            // Appended before `ec` is looked at, because a read can deliver its last bytes
            // together with the end of the stream.
            body.append(buf.data(), n);
            if (ec) {
                EXPECT_TRUE(ec == asio::error::eof || is_clean_end(ec, d->is_tls())) << ec.message();
                break;
            }
        }
        // First the data connection is closed, then the final reply is read from the control
        // connection. Leaving that reply unread would put the next command out of step.
        run(session.close_data(*d, 2s));
        EXPECT_TRUE(run(session.finish_data()));
        EXPECT_EQ(body, "hello");

        auto u = run(session.open_data("STOR " + dir + "/up.bin"));
        ASSERT_TRUE(u) << u.error();
        // Larger than a single TLS record, which carries at most 16384 bytes, so the upload has to
        // span many records.
        std::string payload(300000, 'q');
        EXPECT_FALSE(run(u->write_all(asio::buffer(payload))));
        // For an upload this close is the end-of-file mark: the server sends its final reply only
        // after seeing it. Hence the order of close, reply, and only then the look at the stored
        // file.
        run(session.close_data(*u, 200ms));
        auto done = run(session.finish_data());
        EXPECT_TRUE(done) << (done ? "" : done.error().message);
        EXPECT_EQ(read_file(dir + "/up.bin"), payload);
        run(session.quit());
    }
}

TEST_F(FtpLive, SelfSignedCertificateNeedsItsPin) {
    for (Protocol protocol : {Protocol::FtpsExplicit, Protocol::FtpsImplicit}) {
        SCOPED_TRACE(protocol_name(protocol));
        {
            // First half, without a pin: sign-in must fail before any USER is sent, in `open()`
            // for implicit FTPS and in `start_tls()` for explicit.
            auto parts = TlsParts::make(options_for(protocol, std::nullopt));
            ASSERT_TRUE(parts) << parts.error();
            auto s = run(olvex::test::sign_in(protocol, std::move(*parts), transcript));
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().kind, ErrorKind::CertificateUntrusted) << s.error();
            ASSERT_TRUE(s.error().trust);
            auto* prompt = std::get_if<CertificatePrompt>(&*s.error().trust);
            ASSERT_TRUE(prompt);
            // The prompt must carry the very value that, used as the pin in the second half, lets
            // the sign-in through.
            EXPECT_EQ(prompt->sha256, vsftpd_pin());
        }
        {
            auto parts = TlsParts::make(options_for(protocol, vsftpd_pin()));
            ASSERT_TRUE(parts) << parts.error();
            auto s = run(olvex::test::sign_in(protocol, std::move(*parts), transcript));
            ASSERT_TRUE(s) << s.error();
            auto entries = run((*s)->list(""));
            EXPECT_TRUE(entries) << entries.error();
            run((*s)->quit());
        }
    }
}

TEST_F(FtpLive, PlainServerRefusesAuthTlsAsUnsupported) {
    const auto& peers = Peers::get();
    ControlOptions o;
    o.protocol = Protocol::FtpsExplicit;
    o.host = peers.host;
    o.port = peers.ftp_port;
    o.timeout = 20s;
    // Opening succeeds although the server has no TLS, because explicit FTPS starts in the clear;
    // the refusal comes only with `start_tls()`.
    auto s = run(FtpSession::open(o, test_tls_parts({read_file(peers.ftp_cert_pem)}), transcript));
    ASSERT_TRUE(s) << s.error();
    auto st = run((*s)->start_tls());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Unsupported);
    // `rfind` with position 0 tests for a prefix, so the server's own wording after the 530 does
    // not matter.
    EXPECT_EQ(st.error().message.rfind("the server does not offer FTPS: 530", 0), 0u) << st.error();
}

TEST_F(FtpLive, AbortedDownloadLeavesTheSessionUsable) {
    LiveCase c{"abort", Protocol::FtpsExplicit};
    std::string dir = Peers::get().home_dir + "/ftp-live-abort";
    fs::remove_all(dir);
    make_user_dirs(dir);
    // 8 << 20 is 8388608 bytes, 8 MiB. After one read of at most 1024 bytes the server should
    // still be sending; a small file could already be finished, leaving nothing to abort.
    write_user_file(dir + "/big.bin", std::string(8 << 20, 'b'));
    auto s = run(sign_in(c));
    ASSERT_TRUE(s) << s.error();
    auto d = run((*s)->open_data("RETR " + dir + "/big.bin"));
    ASSERT_TRUE(d) << d.error();
    std::array<char, 1024> buf;
    auto [ec, n] = run(d->read_some(asio::buffer(buf)));
    EXPECT_FALSE(ec);
    EXPECT_GT(n, 0u);
    // The data connection goes first, then `abort()` settles the control connection.
    d->close();
    run((*s)->abort());
    EXPECT_FALSE((*s)->out_of_step());
    // The real proof: a reply left over from the aborted RETR would be taken as the answer to this
    // listing's commands. The folder was emptied at the start, so the one entry is big.bin.
    auto entries = run((*s)->list(dir));
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(entries->size(), 1u);
}

}  // namespace
}  // namespace olvex::test
