/*
 * Runs real TLS handshakes over loopback to check how a TlsTrust judges a server certificate and
 * what it reports on refusal. A test makes a key and certificate, sets the system store through
 * SystemStoreGuard, starts a TlsServer, builds a TlsTrust and passes both to handshake(), then
 * reads the Status. A refusal travels from the verifier through the shared refusal slot into
 * handshake_error, which turns it into an error with a prompt. The tests near the end drive the
 * slot, the error texts and prepare() directly, with no server.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sstream>

#include "core/trust/trust.hpp"
#include "tests/support/tls_fixture.hpp"

namespace olvex {
namespace {

using testing::CertSpec;
using testing::Chain;
using testing::SystemStoreGuard;
using testing::TlsServer;

// One client handshake as an FTPS connection makes it: the shared context, prepare(), then the
// handshake; a failure goes through handshake_error.
Status handshake(const TlsTrust& trust, const TlsServer& server, std::string_view host,
                 const std::string& address = "127.0.0.1") {
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, trust.context());
    boost::system::error_code ec;
    stream.next_layer().connect({asio::ip::make_address(address), server.port()}, ec);
    if (ec) return fail(Error::network("test connect", ec.message()));
    // prepare() must come before the handshake: the server name goes out in the first client
    // message, and the host must be known when the certificate is judged.
    if (auto st = trust.prepare(stream.native_handle(), host); !st) return st;
    stream.handshake(asio::ssl::stream_base::client, ec);
    // A refused certificate reaches Asio as a plain handshake error; handshake_error puts the
    // recorded refusal in its place, or words ec itself when the slot is empty.
    if (ec) return fail(trust.handshake_error(ec));
    stream.next_layer().close(ec);
    return {};
}

// Options gets raw pointers and no ownership, so the tests declare the certificate and key before
// the server and they are destroyed after it.
TlsServer::Options serve(X509* cert, EVP_PKEY* key, int connections = 1) {
    TlsServer::Options o;
    o.cert = cert;
    o.key = key;
    o.connections = connections;
    return o;
}

TrustOptions pinned(std::optional<std::string> pin, std::vector<std::string> extra = {}) {
    TrustOptions t;
    t.certificate_pin = std::move(pin);
    t.extra_ca_pems = std::move(extra);
    return t;
}

// The fingerprint must follow the key and not the certificate around it, or a pin would break on
// renewal. The second certificate differs in serial and expiry (400 days, or 34,560,000 seconds)
// but carries the same key.
TEST(CertificateFingerprintTest, RenewedCertificateOverTheSameKeyKeepsItsFingerprint) {
    auto key = testing::make_key();
    CertSpec first;
    CertSpec renewed;
    renewed.serial = 2;
    renewed.not_after_offset = 400L * 24 * 3600;
    auto a = testing::make_certificate(first, key.get());
    auto b = testing::make_certificate(renewed, key.get());
    // If the bytes were equal, the check below would also hold for a hash of the whole
    // certificate.
    ASSERT_NE(testing::to_der(a.get()), testing::to_der(b.get()));
    auto fa = certificate_fingerprint(testing::to_der(a.get()));
    ASSERT_TRUE(fa);
    EXPECT_EQ(fa, certificate_fingerprint(testing::to_der(b.get())));
    // The prefix "SHA256:" has 7 characters and 32 hash bytes take 43 Base64 characters without
    // padding, which makes 50.
    EXPECT_EQ(fa->size(), 50u);

    auto other_key = testing::make_key();
    auto c = testing::make_certificate(first, other_key.get());
    EXPECT_NE(fa, certificate_fingerprint(testing::to_der(c.get())));
}

TEST(CertificateFingerprintTest, UnparsableDerHashesTheWholeBytes) {
    const std::vector<unsigned char> junk = {0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(certificate_fingerprint(junk), std::nullopt);
    // There is no key to hash here, so the prompt falls back to a hash of all the input bytes and
    // leaves the names and the expiry empty.
    CertificatePrompt p = certificate_prompt(junk, "why");
    EXPECT_EQ(p.sha256, sha256_fingerprint(junk));
    EXPECT_EQ(p.subject, "");
    EXPECT_EQ(p.issuer, "");
    EXPECT_EQ(p.not_after_unix, std::nullopt);
}

TEST(TlsTrustTest, MalformedExtraCaIsAnInvalidPath) {
    // The PEM frame is intact and only the body is bad; make() fails at once instead of leaving
    // the CA out.
    auto r = TlsTrust::make(pinned(std::nullopt, {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidPath);
    EXPECT_TRUE(r.error().message.starts_with("a trusted CA certificate does not parse: ")) << r.error();
}

TEST(TlsTrustTest, DebugFormNamesTheFourFields) {
    auto t = TlsTrust::make(pinned("SHA256:abc"));
    ASSERT_TRUE(t);
    std::ostringstream os;
    os << t->verifier();
    EXPECT_EQ(os.str(), "PinningVerifier{system: default verify paths, extra: none, pinned: SHA256:abc, refused: refusal slot}");
}

TEST(TlsTrustTest, SelfSignedWithoutPinIsRefusedWithItsPrompt) {
    // With an empty system store the outcome doesn't depend on the CAs installed on the machine
    // running the test.
    SystemStoreGuard store({});
    auto key = testing::make_key();
    CertSpec spec;
    spec.common_name = "files.example";
    auto cert = testing::make_certificate(spec, key.get());
    TlsServer server(serve(cert.get(), key.get()));
    auto trust = TlsTrust::make(pinned(std::nullopt));
    ASSERT_TRUE(trust) << trust.error();

    auto r = handshake(*trust, server, "localhost");
    ASSERT_FALSE(r);
    const Error& e = r.error();
    EXPECT_EQ(e.kind, ErrorKind::CertificateUntrusted);
    EXPECT_EQ(e.message, "the server's certificate is not trusted (self-signed certificate)");
    ASSERT_TRUE(e.trust);
    const auto& p = std::get<CertificatePrompt>(*e.trust);
    EXPECT_EQ(p.sha256, certificate_fingerprint(cert.get()));
    EXPECT_EQ(p.subject, "CN=files.example,O=Olvex Test");
    EXPECT_EQ(p.issuer, "CN=files.example,O=Olvex Test");
    EXPECT_EQ(p.reason, "The certificate is not signed by an authority this device trusts. It may be self-signed.");
    ASSERT_TRUE(p.not_after_unix);
    std::tm tm{};
    ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm), 1);
    // Certificate times are in UTC, so timegm is used; mktime would shift the value by the local
    // time zone.
    EXPECT_EQ(*p.not_after_unix, static_cast<std::int64_t>(timegm(&tm)));
    EXPECT_EQ(trust->refusal_slot()->take(), std::nullopt);  // handshake_error emptied the slot
}

TEST(TlsTrustTest, PinnedSelfSignedPassesAndOffersFtpAlpnAndSni) {
    SystemStoreGuard store({});
    auto key = testing::make_key();
    auto cert = testing::make_certificate(CertSpec{}, key.get());
    TlsServer server(serve(cert.get(), key.get()));
    // The pin as a user might paste it: bare Base64 with padding.
    auto trust = TlsTrust::make(pinned(certificate_fingerprint(cert.get()).substr(7) + "="));
    ASSERT_TRUE(trust);
    ASSERT_TRUE(handshake(*trust, server, "localhost")) << "pinned certificate refused";
    server.join();
    EXPECT_EQ(server.handshakes(), 1);
    // ALPN names go over the wire as a length byte and the name, here 3 and ftp. The literal is
    // split because f is a hex digit and would otherwise become part of the escape.
    EXPECT_EQ(server.offered_alpn(), std::string("\x03" "ftp"));
    EXPECT_EQ(server.server_name(), "localhost");
}

TEST(TlsTrustTest, AConnectionOutlivingItsTrustHandlesStillVerifies) {
    SystemStoreGuard store({});
    auto key = testing::make_key();
    auto cert = testing::make_certificate(CertSpec{}, key.get());
    TlsServer server(serve(cert.get(), key.get()));
    asio::io_context io;
    // Held in an optional so that it can be built from the trust in the inner scope and still live
    // after it. It is declared after io, so it is destroyed before the io_context it uses.
    std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream;
    {
        auto trust = TlsTrust::make(pinned(certificate_fingerprint(cert.get())));
        ASSERT_TRUE(trust);
        stream.emplace(io, trust->context());
        ASSERT_TRUE(trust->prepare(stream->native_handle(), "localhost"));
    }  // every handle gone; the connection keeps the context and its verifier
    boost::system::error_code ec;
    stream->next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()}, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The store is empty, so this can succeed only if the pin is still there to be compared after
    // the handles have gone.
    stream->handshake(asio::ssl::stream_base::client, ec);
    EXPECT_FALSE(ec) << ec.message();
    stream->next_layer().close(ec);
}

TEST(TlsTrustTest, ThePinOverridesAnExpiredCertificateButNotAnotherKey) {
    SystemStoreGuard store({});
    auto key = testing::make_key();
    CertSpec spec;
    spec.not_before_offset = -10L * 24 * 3600;
    spec.not_after_offset = -24L * 3600;
    auto expired = testing::make_certificate(spec, key.get());
    TlsServer server(serve(expired.get(), key.get(), 2));

    auto trust = TlsTrust::make(pinned(certificate_fingerprint(expired.get())));
    ASSERT_TRUE(trust);
    EXPECT_TRUE(handshake(*trust, server, "localhost"));

    auto other = testing::make_key();
    // Same spec with another key, so the pin differs by the key alone. The server still presents
    // the first certificate, which this pin must not let through.
    auto wrong = TlsTrust::make(pinned(certificate_fingerprint(testing::make_certificate(spec, other.get()).get())));
    ASSERT_TRUE(wrong);
    auto r = handshake(*wrong, server, "localhost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::CertificateUntrusted);
}

// One row of the table below: the client dials address, while the certificate is checked against
// host.
struct SystemCase {
    std::string_view name;
    CertSpec leaf;
    std::string host;
    std::string address;
    std::string reason;  // empty: accepted
};

TEST(TlsTrustTest, SystemStoreJudgesChainsNamesAndDates) {
    CertSpec for_other;
    for_other.common_name = "other.test";
    for_other.dns_names = {"other.test"};
    CertSpec with_ip;
    with_ip.ip_addresses = {"127.0.0.1", "::1"};
    CertSpec expired;
    expired.not_before_offset = -10L * 24 * 3600;
    expired.not_after_offset = -3600;
    CertSpec future;
    future.not_before_offset = 24L * 3600;
    const std::string name_reason = "The certificate was issued for a different server name.";
    const SystemCase cases[] = {
        {"right name", CertSpec{}, "localhost", "127.0.0.1", ""},
        {"issued for another name", for_other, "localhost", "127.0.0.1", name_reason},
        {"IP literal in the certificate", with_ip, "127.0.0.1", "127.0.0.1", ""},
        {"IPv6 literal in brackets", with_ip, "[::1]", "::1", ""},
        {"IP literal missing from the certificate", CertSpec{}, "127.0.0.1", "127.0.0.1", name_reason},
        {"expired", expired, "localhost", "127.0.0.1", "The certificate has expired."},
        {"not valid yet", future, "localhost", "127.0.0.1", "The certificate is not valid yet."},
    };
    for (const SystemCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new CA, leaf and store in each round, so no row inherits trust from the one before,
        // and names and dates are all that can cause a refusal.
        Chain chain = testing::make_chain(c.leaf);
        SystemStoreGuard store({testing::to_pem(chain.ca.get())});
        TlsServer::Options o = serve(chain.leaf.get(), chain.leaf_key.get());
        o.ipv6 = c.address == "::1";
        TlsServer server(o);
        // A pin of some other certificate changes nothing for a certificate the system accepts.
        auto trust = TlsTrust::make(pinned("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
        ASSERT_TRUE(trust);
        auto r = handshake(*trust, server, c.host, c.address);
        // An empty reason stands for acceptance. On refusal the prompt must name the CA as issuer,
        // unlike the self-signed case.
        if (c.reason.empty()) {
            EXPECT_TRUE(r) << r.error();
            server.join();
            EXPECT_EQ(server.server_name(), c.host == "localhost" ? "localhost" : "");  // no SNI for addresses
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::CertificateUntrusted) << r.error();
            ASSERT_TRUE(r.error().trust);
            EXPECT_EQ(std::get<CertificatePrompt>(*r.error().trust).reason, c.reason);
            EXPECT_EQ(std::get<CertificatePrompt>(*r.error().trust).issuer, "CN=Olvex Test CA,O=Olvex Test");
        }
    }
}

TEST(TlsTrustTest, ExtraCaAcceptsOnlyForTheRightName) {
    SystemStoreGuard store({});
    Chain good = testing::make_chain(CertSpec{});
    CertSpec for_other;
    for_other.dns_names = {"other.test"};
    Chain bad = testing::make_chain(for_other, "Second Test CA");

    TlsServer good_server(serve(good.leaf.get(), good.leaf_key.get()));
    auto trust = TlsTrust::make(pinned("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                                       {testing::to_pem(good.ca.get()), testing::to_pem(bad.ca.get())}));
    ASSERT_TRUE(trust) << trust.error();
    EXPECT_TRUE(handshake(*trust, good_server, "localhost"));

    // The extra CA signed it, but for another name; the reason is the system verifier's.
    TlsServer bad_server(serve(bad.leaf.get(), bad.leaf_key.get()));
    // The system store is empty, so its verifier stops at the unknown authority. The name mismatch
    // under the extra CA leads to the refusal but doesn't appear in the prompt.
    auto r = handshake(*trust, bad_server, "localhost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::CertificateUntrusted);
    EXPECT_EQ(std::get<CertificatePrompt>(*r.error().trust).reason,
              "The certificate is not signed by an authority this device trusts. It may be self-signed.");
}

TEST(TlsTrustTest, APeerThatIsNotTlsGivesTheNetworkError) {
    SystemStoreGuard store({});
    TlsServer::Options o;
    o.plain_text = true;
    TlsServer server(o);
    auto trust = TlsTrust::make(pinned(std::nullopt));
    ASSERT_TRUE(trust);
    auto r = handshake(*trust, server, "localhost");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Network);
    EXPECT_TRUE(r.error().message.starts_with("TLS handshake failed: ")) << r.error();
    // No certificate was judged, so the slot stays empty and the error has no prompt. A protocol
    // failure is thus not offered to the user as a trust question.
    EXPECT_FALSE(r.error().trust);
}

TEST(TlsTrustTest, HandshakeErrorTakesTheRefusalOnce) {
    auto trust = TlsTrust::make(pinned(std::nullopt));
    ASSERT_TRUE(trust);
    CertificatePrompt p;
    p.sha256 = "SHA256:x";
    trust->refusal_slot()->put(Refusal{p, "certificate has expired"});
    TlsTrust copy = *trust;  // a handle on the same slot
    // A waiting refusal wins over the text passed in, so "ignored" doesn't show up. Taking it
    // empties the slot for both handles, and the second call, on the original, falls back to its
    // own text. A refusal left behind would be blamed for a later, unrelated failure.
    Error first = copy.handshake_error("ignored");
    EXPECT_EQ(first, Error(ErrorKind::CertificateUntrusted, "the server's certificate is not trusted (certificate has expired)", p));
    Error second = trust->handshake_error("connection reset");
    EXPECT_EQ(second, Error(ErrorKind::Network, "TLS handshake failed: connection reset"));
}

// A failed handshake's text is fixed for system and Asio errors; an error from OpenSSL's queue
// reads as OpenSSL words its reason, without Asio's additions.
TEST(TlsTrustTest, HandshakeErrorTexts) {
    auto trust = TlsTrust::make(pinned(std::nullopt));
    ASSERT_TRUE(trust);
    // Packs an OpenSSL code from library and reason, with 0 for the function, and narrows it to
    // the int that error_code holds.
    const auto openssl_code = static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER));
    struct Case {
        std::string_view name;
        boost::system::error_code ec;
        std::string_view message;
    };
    const Case cases[] = {
        {"end of stream", asio::error::eof, "TLS handshake failed: the server closed the connection"},
        {"no close_notify", asio::ssl::error::stream_truncated,
         "TLS handshake failed: the server closed the connection without ending TLS"},
        {"reset", asio::error::connection_reset, "TLS handshake failed: connection reset by the server"},
        {"OpenSSL's reason", boost::system::error_code(openssl_code, asio::error::get_ssl_category()),
         "TLS handshake failed: wrong version number"},
    };
    // No refusal is put in the slot, so each row reaches the wording of ec and one trust can serve
    // them all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trust->handshake_error(c.ec), Error(ErrorKind::Network, std::string(c.message)));
    }
}

TEST(TlsTrustTest, PrepareRefusesABadHost) {
    auto trust = TlsTrust::make(pinned(std::nullopt));
    ASSERT_TRUE(trust);
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, trust->context());
    // The blank makes the host invalid. prepare() reports this with no connection open, and the
    // message begins with the host as given.
    auto st = trust->prepare(stream.native_handle(), "bad host");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error(ErrorKind::InvalidPath, "bad host is not a valid host name"));
}

}  // namespace
}  // namespace olvex
