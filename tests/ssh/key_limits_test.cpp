// What a pasted key may ask of the importer: the cost of its key derivation, its cipher, and the
// comment that ends its public line. Keys over a limit are made by changing the count in a real
// key (OpenSSH) or by writing the DER of an EncryptedPrivateKeyInfo (PKCS#8): each case ends at
// once with its own error, so none of them runs a key derivation of the size it asks for.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/base/base64.hpp"
#include "core/ssh/ssh_key.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::keys {
namespace {

const std::string encrypted_message = "the private key is encrypted: enter its passphrase";
const std::string unreadable = "the private key could not be read: ";

// Runs a shell command; false when it failed.
bool sh(const std::string& command) {
    FILE* p = ::popen((command + " >/dev/null 2>&1").c_str(), "r");
    return p != nullptr && ::pclose(p) == 0;
}

using Bytes = std::vector<unsigned char>;

std::uint32_t get_u32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b.at(at)} << 24) | (std::uint32_t{b.at(at + 1)} << 16) | (std::uint32_t{b.at(at + 2)} << 8) |
           b.at(at + 3);
}

void put_u32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
}

void put_string(Bytes& b, std::string_view s) {
    put_u32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// The position after the SSH string at `at`.
std::size_t skip_string(const Bytes& b, std::size_t at) { return at + 4 + get_u32(b, at); }

Bytes openssh_body(const std::string& key) {
    const auto from = key.find('\n') + 1;
    auto body = base64::decode(std::string_view(key).substr(from, key.find("-----END") - from));
    EXPECT_TRUE(body) << "no OpenSSH key";
    return body.value_or(Bytes{});
}

std::string armour(const Bytes& body, std::string_view label) {
    const std::string b64 = base64::encode(body);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

// PROTOCOL.key: magic (15 bytes), cipher, KDF name, KDF options (salt, rounds), count, public key,
// private section.
constexpr std::size_t after_magic = 15;

// The key with its bcrypt round count set to `rounds`.
std::string with_rounds(const std::string& key, std::uint32_t rounds) {
    Bytes body = openssh_body(key);
    std::size_t at = skip_string(body, skip_string(body, after_magic));  // past cipher and KDF name
    at = skip_string(body, at + 4);                                       // into the options, past the salt
    for (int i = 0; i < 4; ++i) body.at(at + i) = static_cast<unsigned char>(rounds >> (24 - 8 * i));
    return armour(body, "OPENSSH PRIVATE KEY");
}

// An unencrypted key with its comment replaced.
std::string with_comment(const std::string& key, std::string_view comment) {
    Bytes body = openssh_body(key);
    std::size_t priv = skip_string(body, skip_string(body, skip_string(body, after_magic)));
    priv = skip_string(body, priv + 4);  // count, public key: here starts the private section
    Bytes section(body.begin() + static_cast<std::ptrdiff_t>(priv) + 4, body.end());
    std::size_t at = 8;  // the check integers
    for (int i = 0; i < 3; ++i) at = skip_string(section, at);  // type, public half, private half
    section.resize(at);
    put_string(section, comment);
    for (unsigned char pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);
    body.resize(priv);
    put_u32(body, static_cast<std::uint32_t>(section.size()));
    body.insert(body.end(), section.begin(), section.end());
    return armour(body, "OPENSSH PRIVATE KEY");
}

// DER (X.690) for the EncryptedPrivateKeyInfo of RFC 5958 3.
std::string tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        out += static_cast<char>(0x82);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    }
    return out + content;
}

std::string seq(std::initializer_list<std::string> parts) {
    std::string content;
    for (const auto& p : parts) content += p;
    return tlv(0x30, content);
}

std::string integer(std::int64_t v) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.insert(bytes.begin(), static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i)));
    // Minimal two's complement: drop a leading byte that only repeats the sign.
    while (bytes.size() > 1 && ((bytes[0] == 0 && (bytes[1] & 0x80) == 0) ||
                                (bytes[0] == '\xff' && (bytes[1] & 0x80) != 0)))
        bytes.erase(bytes.begin());
    return tlv(0x02, bytes);
}

std::string oid(std::initializer_list<unsigned char> encoded) { return tlv(0x06, std::string(encoded.begin(), encoded.end())); }
std::string octets(std::size_t n) { return tlv(0x04, std::string(n, '\x5a')); }

const std::string pbes2 = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0d});
const std::string pbkdf2 = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x05, 0x0c});
const std::string scrypt = oid({0x2b, 0x06, 0x01, 0x04, 0x01, 0xda, 0x47, 0x04, 0x0b});
const std::string hmac_sha256 = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x09});
const std::string aes256_cbc = oid({0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2a});
const std::string pkcs12_sha1_3des = oid({0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x03});

// An EncryptedPrivateKeyInfo whose encrypted part is filler: nothing opens it, but the importer
// must judge what it asks for before trying.
std::string epki(const std::string& algorithm) { return seq({algorithm, octets(48)}); }

std::string pbkdf2_key(std::int64_t iterations, const std::string& cipher = aes256_cbc) {
    return epki(seq({pbes2, seq({seq({pbkdf2, seq({octets(8), integer(iterations), seq({hmac_sha256, tlv(0x05, "")})})}),
                                 seq({cipher, octets(16)})})}));
}

// A cipher OpenSSL does not know: it gives up on such a key before deriving anything.
const std::string unknown_cipher = oid({0x2a, 0x03, 0x04});

std::string scrypt_key(std::int64_t n, std::int64_t r, std::int64_t p) {
    return epki(seq({pbes2, seq({seq({scrypt, seq({octets(8), integer(n), integer(r), integer(p)})}),
                                 seq({aes256_cbc, octets(16)})})}));
}

std::string pkcs12_key(std::int64_t iterations) { return epki(seq({pkcs12_sha1_3des, seq({octets(8), integer(iterations)})})); }

std::string pem(const std::string& der) { return armour(Bytes(der.begin(), der.end()), "ENCRYPTED PRIVATE KEY"); }

int i2d_sig(const void* sig, unsigned char** out) { return i2d_X509_SIG(static_cast<const X509_SIG*>(sig), out); }

// The same block behind legacy PEM encryption (RFC 1421), as OpenSSL writes it.
std::string legacy_wrapped(const std::string& der, const std::string& pass) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())),
                                                            &X509_SIG_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!sig || !bio) return {};
    if (PEM_ASN1_write_bio(i2d_sig, "ENCRYPTED PRIVATE KEY", bio.get(), sig.get(), EVP_aes_128_cbc(),
                           reinterpret_cast<const unsigned char*>(pass.data()), static_cast<int>(pass.size()), nullptr,
                           nullptr) != 1)
        return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Real keys made by ssh-keygen and the openssl tool, once for the suite.
class KeyLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test::TempDir>();
        const std::string d = dir_->path().string();
        ASSERT_TRUE(sh("ssh-keygen -q -t ed25519 -a 16 -N pass -C c -f " + d + "/ed"));
        ASSERT_TRUE(sh("ssh-keygen -q -t ed25519 -a 16 -N pass -Z aes256-gcm@openssh.com -f " + d + "/gcm"));
        ASSERT_TRUE(sh("ssh-keygen -q -t ed25519 -a 16 -N pass -Z chacha20-poly1305@openssh.com -f " + d + "/chacha"));
        ASSERT_TRUE(sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/ec"));
        ASSERT_TRUE(sh("openssl pkcs8 -topk8 -v2 aes-256-cbc -iter 2048 -passout pass:pass -in " + d + "/ec -out " +
                       d + "/ec_pbkdf2"));
        ASSERT_TRUE(sh("openssl pkcs8 -topk8 -scrypt -passout pass:pass -in " + d + "/ec -out " + d + "/ec_scrypt"));
        for (const char* name : {"ed", "gcm", "chacha", "ec", "ec_pbkdf2", "ec_scrypt"})
            keys_[name] = test::read_file(dir_->path() / name);
        ed_public_ = without_comment(test::read_file(dir_->path() / "ed.pub"));
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static std::string without_comment(const std::string& line) {
        const auto first = line.find(' ');
        return line.substr(0, line.find_first_of(" \n", first + 1));
    }

    static inline std::unique_ptr<test::TempDir> dir_;
    static inline std::map<std::string, std::string> keys_;
    static inline std::string ed_public_;
};

TEST_F(KeyLimits, EachKeyEndsWithItsOwnAnswer) {
    const std::string rounds_over = "it asks for " + std::to_string(max_bcrypt_rounds + 1) + " bcrypt rounds, more than " +
                                    std::to_string(max_bcrypt_rounds);
    const std::string ec_public = public_line(keys_["ec"], std::nullopt).value_or("no EC line");
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<std::string> passphrase;
        std::string want;  // the public line, or the error message
        bool opens;
    };
    const Case cases[] = {
        {"OpenSSH, 16 rounds, right passphrase", keys_["ed"], "pass", ed_public_, true},
        {"OpenSSH, the most rounds, no passphrase", with_rounds(keys_["ed"], max_bcrypt_rounds), std::nullopt,
         encrypted_message, false},
        {"OpenSSH, one round more", with_rounds(keys_["ed"], max_bcrypt_rounds + 1), std::nullopt,
         unreadable + rounds_over, false},
        {"OpenSSH, one round more, right passphrase", with_rounds(keys_["ed"], max_bcrypt_rounds + 1), "pass",
         unreadable + rounds_over, false},
        {"OpenSSH, 2^31 rounds", with_rounds(keys_["ed"], 1U << 31), "pass",
         unreadable + "it asks for 2147483648 bcrypt rounds, more than " + std::to_string(max_bcrypt_rounds), false},
        {"OpenSSH, AES-GCM (libssh cannot decrypt it)", keys_["gcm"], "pass",
         unreadable + "its cipher aes256-gcm@openssh.com is not supported", false},
        {"OpenSSH, ChaCha20-Poly1305", keys_["chacha"], "pass",
         unreadable + "its cipher chacha20-poly1305@openssh.com is not supported", false},
        {"PKCS#8, 2048 PBKDF2 iterations", keys_["ec_pbkdf2"], "pass", ec_public, true},
        {"PKCS#8, scrypt as OpenSSL writes it", keys_["ec_scrypt"], "pass", ec_public, true},
        // Passed on to OpenSSL, which then stops at the cipher (a real key would cost seconds here).
        {"PKCS#8, the most PBKDF2 iterations", pem(pbkdf2_key(max_pbkdf_iterations, unknown_cipher)), "pass",
         encrypted_message, false},
        {"PKCS#8, one PBKDF2 iteration more", pem(pbkdf2_key(max_pbkdf_iterations + 1)), "pass",
         unreadable + "it asks for " + std::to_string(max_pbkdf_iterations + 1) + " PBKDF2 iterations, more than " +
             std::to_string(max_pbkdf_iterations),
         false},
        {"PKCS#8, 2^31-1 PBKDF2 iterations, no passphrase", pem(pbkdf2_key(2147483647)), std::nullopt,
         unreadable + "it asks for 2147483647 PBKDF2 iterations, more than " + std::to_string(max_pbkdf_iterations),
         false},
        // OpenSSL would read this count into an int as 2147483647.
        {"PKCS#8, a negative count", pem(pbkdf2_key(-2147483649)), "pass",
         unreadable + "it asks for a negative number of PBKDF2 iterations (-2147483649)", false},
        {"PKCS#8, scrypt N=2^20 r=8 p=1", pem(scrypt_key(1 << 20, 8, 1)), "pass",
         unreadable + "it asks for scrypt parameters N=1048576 r=8 p=1, more than N*r*p = " +
             std::to_string(max_scrypt_cost),
         false},
        {"PKCS#8, scrypt N=16384 r=8 p=2^40", pem(scrypt_key(16384, 8, std::int64_t{1} << 40)), "pass",
         unreadable + "it asks for scrypt parameters N=16384 r=8 p=1099511627776, more than N*r*p = " +
             std::to_string(max_scrypt_cost),
         false},
        {"PKCS#12 scheme, 2^31-1 iterations", pem(pkcs12_key(2147483647)), "pass",
         unreadable + "it asks for 2147483647 PBE iterations, more than " + std::to_string(max_pbkdf_iterations), false},
        {"PKCS#8 behind legacy PEM encryption", legacy_wrapped(pbkdf2_key(2147483647), "pass"), "pass",
         unreadable + "it asks for 2147483647 PBKDF2 iterations, more than " + std::to_string(max_pbkdf_iterations),
         false},
        {"the same without its passphrase (nothing to see, nothing to open)",
         legacy_wrapped(pbkdf2_key(2147483647), "pass"), std::nullopt, encrypted_message, false},
        {"a huge count after a plain key", keys_["ec"] + pem(pbkdf2_key(2147483647)), std::nullopt,
         unreadable + "it asks for 2147483647 PBKDF2 iterations, more than " + std::to_string(max_pbkdf_iterations),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.text.empty());
        auto line = public_line(c.text, c.passphrase);
        if (c.opens) {
            ASSERT_TRUE(line) << line.error();
            EXPECT_EQ(*line, c.want);
        } else {
            ASSERT_FALSE(line);
            EXPECT_EQ(line.error(), Error(ErrorKind::AuthFailed, c.want));
        }
    }
}

TEST_F(KeyLimits, TheCheckedBodyIsTheOneLibsshReads) {
    // libssh skips what follows the header on its line, compares the magic only up to its NUL and
    // stops reading Base64 at the first "=": a count hidden by any of these is judged all the same,
    // or the text is refused.
    const std::string over = with_rounds(keys_["ed"], 1U << 31);
    const std::string glued = "-----BEGIN OPENSSH PRIVATE KEY-----AAAA" + over.substr(over.find('\n'));
    auto r = public_line(glued, std::string("pass"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(unreadable + "it asks for 2147483648 bcrypt rounds")) << r.error();

    // libssh compares the magic only up to its NUL.
    Bytes body = openssh_body(over);
    body.at(after_magic - 1) = 'X';
    r = public_line(armour(body, "OPENSSH PRIVATE KEY"), std::string("pass"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(unreadable + "it asks for 2147483648 bcrypt rounds")) << r.error();

    std::string padded = over;
    padded.insert(padded.find("-----END"), "==AAAA\n");
    r = public_line(padded, std::string("pass"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::AuthFailed, unreadable + "Not an OpenSSH private key (base64 error)"));
}

TEST(KeyCommentTest, PublicLineLeavesOutACommentThatWouldBreakIt) {
    auto made = generate_ed25519("x");
    ASSERT_TRUE(made);
    const std::string bare = made->public_openssh.substr(0, made->public_openssh.size() - 2);
    struct Case {
        std::string_view name;
        std::string comment;
        bool kept;
    };
    const Case cases[] = {
        {"line break and a second key", "me\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample other", false},
        {"carriage return", "me\r", false},
        {"tab", "a\tb", false},
        {"DEL", "a\x7f", false},
        {"NUL", std::string("a\0b", 3), false},
        {"one byte too long", std::string(max_comment_bytes + 1, 'c'), false},
        {"as long as allowed", std::string(max_comment_bytes, 'c'), true},
        {"UTF-8 and blanks", "olvex key für mich", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = public_line(with_comment(made->private_openssh, c.comment), std::nullopt);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, c.kept ? bare + " " + c.comment : bare);
    }
}

TEST(KeyCommentTest, GenerateRefusesACommentThatWouldBreakTheLine) {
    struct Case {
        std::string_view name;
        std::string comment;
        std::string problem;
    };
    const Case cases[] = {
        {"line break", "me\nssh-ed25519 AAAA", "control character 0x0A is not allowed"},
        {"DEL", "a\x7f", "control character 0x7F is not allowed"},
        {"10 MB", std::string(10 * 1024 * 1024, 'c'), "10485760 bytes, more than 1024"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(comment_problem(c.comment), c.problem);
        auto k = generate_ed25519(c.comment);
        ASSERT_FALSE(k);
        EXPECT_EQ(k.error(), Error(ErrorKind::Internal, "key generation failed: comment: " + c.problem));
    }
}

}  // namespace
}  // namespace olvex::keys
