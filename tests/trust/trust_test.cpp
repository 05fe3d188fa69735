/*
 * Checks the trust decisions that need no connection: hashing and comparing fingerprints, judging
 * an SSH host key against a pin, validating host names and wording OpenSSL verify codes. The
 * fingerprint of a fixed key blob feeds the host-key tests, where check_host_key compares it with
 * the normalised pin and returns a prompt on refusal. The host-name and certificate-reason tests
 * are tables that stand on their own.
 */
#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <sstream>

#include "core/base/base64.hpp"
#include "core/trust/trust.hpp"

namespace olvex {
namespace {

// Laid out as an SSH public key: a four-byte length of 11 and the algorithm name, then a length of
// 32 and the key bytes, here 1 to 32.
const std::vector<unsigned char> sample_blob = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9',
                                                0, 0, 0, 32, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TEST(FingerprintTest, ShaOfTheBytesInUnpaddedBase64) {
    // SHA-256("abc"), RFC 6234 test vector, in Base64 without its single "=".
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(sha256_fingerprint(abc), "SHA256:ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0");
    std::string fp = sha256_fingerprint(sample_blob);
    // The length doesn't depend on the input: 7 characters of prefix and 43 of Base64, here for a
    // blob of 51 bytes.
    EXPECT_EQ(fp.size(), 50u);
    EXPECT_TRUE(fp.starts_with("SHA256:"));
}

TEST(FingerprintTest, NormaliseAndCompare) {
    const std::string bare = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0";
    struct Case {
        std::string_view name;
        std::string text;
        bool same;
    };
    // Base64 is case-sensitive, so folding case would make different hashes equal; the prefix is
    // matched exactly as well.
    const Case cases[] = {
        {"identical", bare, true},
        {"prefix", "SHA256:" + bare, true},
        {"blanks, prefix and padding", " \t SHA256:" + bare + "==\n", true},
        {"unicode blank around", "\u00a0" + bare + "\u2003", true},
        {"lower-case prefix", "sha256:" + bare, false},
        {"blank after the prefix", "SHA256: " + bare, false},
        {"two prefixes", "SHA256:SHA256:" + bare, false},
        {"case of the Base64", "UngWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_fingerprint(c.text, "SHA256:" + bare), c.same);
    }
    // Outer blanks go first, then one prefix and the padding, which leaves "abc". Blanks are not
    // trimmed again after the prefix, so the one in the next line stays and such a pin doesn't
    // match.
    EXPECT_EQ(normalize_fingerprint("  SHA256:abc==  "), "abc");
    EXPECT_EQ(normalize_fingerprint("SHA256: abc"), " abc");
}

TEST(HostKeyTest, MatchingPinInAnyNotationIsAccepted) {
    std::string fp = sha256_fingerprint(sample_blob);
    EXPECT_TRUE(check_host_key("ssh-ed25519", sample_blob, fp));
    EXPECT_TRUE(check_host_key("ssh-ed25519", sample_blob, " " + fp.substr(7) + "=  "));
}

TEST(HostKeyTest, UnknownAndChangedKeysCarryTheirPrompt) {
    std::string fp = sha256_fingerprint(sample_blob);
    auto unknown = check_host_key("ssh-ed25519", sample_blob, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ErrorKind::HostKeyUnknown);
    EXPECT_EQ(unknown.error().message, "first connection to this server: confirm its ssh-ed25519 host key " + fp);
    EXPECT_EQ(unknown.error().trust, TrustPrompt(HostKeyPrompt{"ssh-ed25519", fp, std::nullopt}));

    // Compared in normalised form but reported raw: message and prompt both keep the outer blanks
    // and the padding of the pin.
    const std::string pin = " SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= ";
    auto changed = check_host_key("ssh-ed25519", sample_blob, pin);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, ErrorKind::HostKeyChanged);
    EXPECT_EQ(changed.error().message, "the server's host key changed (was " + pin + ", now " + fp +
                                           "); this can mean someone is intercepting the connection");
    EXPECT_EQ(changed.error().trust, TrustPrompt(HostKeyPrompt{"ssh-ed25519", fp, pin}));
}

TEST(HostKeyTest, APinEmptyAfterNormalisingCountsAsNoPin) {
    // Each of these is reduced to nothing, for example " SHA256:== " to "SHA256:==", then "==",
    // then "". Treating that as a pin would report a changed key on a first connection, so the
    // prompt carries no expected value either.
    for (std::string pin : {"", "   ", "SHA256:", "==", " SHA256:== "}) {
        SCOPED_TRACE("pin '" + pin + "'");
        auto r = check_host_key("ssh-rsa", sample_blob, pin);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::HostKeyUnknown);
        EXPECT_EQ(std::get<HostKeyPrompt>(*r.error().trust).expected, std::nullopt);
    }
}

TEST(ServerNameTest, AddressesAndNames) {
    struct Case {
        std::string_view host;
        std::optional<std::string_view> name;  // empty: invalid
    };
    const Case cases[] = {
        {"example.com", "example.com"},
        {"ftp.example.com.", "ftp.example.com."},
        {"my_host.lan", "my_host.lan"},
        {"localhost", "localhost"},
        {"127.0.0.1", "127.0.0.1"},
        {"[::1]", "::1"},
        {"[[fe80::1]]", "fe80::1"},
        {"::1", "::1"},
        {"bad host", std::nullopt},
        {"", std::nullopt},
        {"[]", std::nullopt},
        {"-lead.example", std::nullopt},
        {"a..b", std::nullopt},
        {"1.2.3", std::nullopt},
        {"[1.2.3.4", "1.2.3.4"},
        {"host/path", std::nullopt},
        {std::string_view("127.0.0.1\0x", 11), std::nullopt},
        {std::string_view("x\0y", 3), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host));
        auto r = server_name(c.host);
        if (c.name) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.name);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidPath);
            EXPECT_EQ(r.error().message, std::string(c.host) + " is not a valid host name");
        }
    }
    // A DNS label may have at most 63 characters, so 64 is one too many.
    std::string long_label(64, 'a');
    EXPECT_FALSE(server_name(long_label + ".example"));
    EXPECT_TRUE(server_name(std::string(63, 'a') + ".example"));
}

TEST(CertificateReasonTest, VerifierErrorsMapToSentences) {
    const std::string unknown = "The certificate is not signed by an authority this device trusts. It may be self-signed.";
    struct Case {
        int code;
        std::string sentence;
    };
    // Several codes share a sentence, so the user reads the kind of problem and not OpenSSL's
    // detail. The last two rows get the general sentence.
    const Case cases[] = {
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, "The certificate is damaged or forged."},
        {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, "The certificate is damaged or forged."},
        {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, "The certificate is damaged or forged."},
        {X509_V_ERR_CERT_HAS_EXPIRED, "The certificate has expired."},
        {X509_V_ERR_CERT_NOT_YET_VALID, "The certificate is not valid yet."},
        {X509_V_ERR_CERT_REVOKED, "The certificate has been revoked."},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, unknown},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, unknown},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, unknown},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, unknown},
        {X509_V_ERR_HOSTNAME_MISMATCH, "The certificate was issued for a different server name."},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, "The certificate was issued for a different server name."},
        {X509_V_ERR_INVALID_PURPOSE, "The certificate is not trusted by this device."},
        {X509_V_ERR_UNSPECIFIED, "The certificate is not trusted by this device."},
    };
    for (const Case& c : cases) {
        // The codes are plain ints, so the trace gives OpenSSL's text for a failing row.
        SCOPED_TRACE(X509_verify_cert_error_string(c.code));
        EXPECT_EQ(certificate_reason(c.code), c.sentence);
    }
}

}  // namespace
}  // namespace olvex
