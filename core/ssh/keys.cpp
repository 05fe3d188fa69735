#include "core/ssh/ssh_key.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include <libssh/callbacks.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "core/base/ascii.hpp"
#include "core/base/base64.hpp"
#include "core/trust/trust.hpp"

namespace olvex::keys {

namespace {

constexpr std::string_view openssh_begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view openssh_end = "-----END OPENSSH PRIVATE KEY-----";
// PROTOCOL.key of OpenSSH: the container starts with this magic, its NUL included.
constexpr std::string_view openssh_magic{"openssh-key-v1\0", 15};

void wipe_bytes(std::vector<unsigned char>& v) {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

// Wipes what it guards when the scope ends, on every path.
template <class Buffer>
struct WipeOnExit {
    Buffer& buf;
    ~WipeOnExit() {
        if constexpr (std::is_same_v<Buffer, std::string>) {
            olvex::keys::wipe(buf);
        } else {
            wipe_bytes(buf);
        }
    }
};


// SSH wire encoding (RFC 4251 5).
void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

void put_string(std::vector<unsigned char>& out, std::span<const unsigned char> s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

void put_string(std::vector<unsigned char>& out, std::string_view s) {
    put_string(out, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

class WireReader {
public:
    explicit WireReader(std::span<const unsigned char> data) : data_(data) {}

    std::optional<std::uint32_t> u32() {
        if (data_.size() < 4) return std::nullopt;
        std::uint32_t v = (std::uint32_t{data_[0]} << 24) | (std::uint32_t{data_[1]} << 16) |
                          (std::uint32_t{data_[2]} << 8) | data_[3];
        data_ = data_.subspan(4);
        return v;
    }
    std::optional<std::span<const unsigned char>> bytes(std::size_t n) {
        if (data_.size() < n) return std::nullopt;
        auto s = data_.first(n);
        data_ = data_.subspan(n);
        return s;
    }
    std::optional<std::span<const unsigned char>> string() {
        auto n = u32();
        if (!n) return std::nullopt;
        return bytes(*n);
    }
    std::optional<std::string> text() {
        auto s = string();
        if (!s) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(s->data()), s->size());
    }
    bool skip_strings(int n) {
        for (int i = 0; i < n; ++i)
            if (!string()) return false;
        return true;
    }

private:
    std::span<const unsigned char> data_;
};

// The decoded body of an OpenSSH private key text, or empty when the text is no such key.
std::optional<std::vector<unsigned char>> openssh_body(std::string_view text) {
    auto b = text.find(openssh_begin);
    if (b == std::string_view::npos) return std::nullopt;
    b += openssh_begin.size();
    auto e = text.find(openssh_end, b);
    if (e == std::string_view::npos) return std::nullopt;
    auto body = base64::decode(text.substr(b, e - b));
    if (!body || body->size() < openssh_magic.size() ||
        !std::equal(openssh_magic.begin(), openssh_magic.end(), body->begin())) {
        if (body) wipe_bytes(*body);
        return std::nullopt;
    }
    return body;
}

struct OpensshHeader {
    std::string cipher;
    std::span<const unsigned char> private_section;  // into the body
};

std::optional<OpensshHeader> parse_openssh(std::span<const unsigned char> body) {
    WireReader r(body.subspan(openssh_magic.size()));
    OpensshHeader h;
    auto cipher = r.text();
    if (!cipher) return std::nullopt;
    h.cipher = *cipher;
    if (!r.skip_strings(2)) return std::nullopt;  // kdf name and options
    auto count = r.u32();
    if (!count || *count != 1) return std::nullopt;
    if (!r.string()) return std::nullopt;  // the public key
    auto priv = r.string();
    if (!priv) return std::nullopt;
    h.private_section = *priv;
    return h;
}

// The comment of an unencrypted OpenSSH key: after the check integers, the key type and the
// type's own fields.
std::optional<std::string> openssh_comment(std::string_view text) {
    auto body = openssh_body(text);
    if (!body) return std::nullopt;
    WipeOnExit<std::vector<unsigned char>> guard{*body};
    auto h = parse_openssh(*body);
    if (!h || h->cipher != "none") return std::nullopt;
    WireReader r(h->private_section);
    auto c1 = r.u32();
    auto c2 = r.u32();
    if (!c1 || !c2 || *c1 != *c2) return std::nullopt;
    auto type = r.text();
    if (!type) return std::nullopt;
    const std::string& t = *type;
    bool ok = false;
    if (t == "ssh-ed25519") {
        ok = r.skip_strings(2);
    } else if (t.starts_with("ecdsa-sha2-")) {
        ok = r.skip_strings(3);  // curve, Q, d
    } else if (t == "ssh-rsa") {
        ok = r.skip_strings(6);  // n, e, d, iqmp, p, q
    } else if (t == "ssh-dss") {
        ok = r.skip_strings(5);
    } else if (t == "sk-ecdsa-sha2-nistp256@openssh.com") {
        ok = r.skip_strings(3) && r.bytes(1) && r.skip_strings(2);  // curve, Q, app, flags, handle, reserved
    } else if (t == "sk-ssh-ed25519@openssh.com") {
        ok = r.skip_strings(2) && r.bytes(1) && r.skip_strings(2);  // pub, app, flags, handle, reserved
    }
    if (!ok) return std::nullopt;
    return r.text();
}

// The OpenSSH private key text of one Ed25519 key, unencrypted ("none" cipher, block size 8).
std::string write_openssh_ed25519(std::span<const unsigned char, 32> seed, std::span<const unsigned char, 32> pub,
                                  std::uint32_t checkint, std::string_view comment) {
    std::vector<unsigned char> blob;
    put_string(blob, "ssh-ed25519");
    put_string(blob, pub);

    std::vector<unsigned char> priv;
    WipeOnExit<std::vector<unsigned char>> wipe_priv{priv};
    priv.reserve(256 + comment.size());
    put_u32(priv, checkint);
    put_u32(priv, checkint);
    put_string(priv, "ssh-ed25519");
    put_string(priv, pub);
    put_u32(priv, 64);  // the private half is seed followed by the public key
    priv.insert(priv.end(), seed.begin(), seed.end());
    priv.insert(priv.end(), pub.begin(), pub.end());
    put_string(priv, comment);
    for (unsigned char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);

    std::vector<unsigned char> body(openssh_magic.begin(), openssh_magic.end());
    WipeOnExit<std::vector<unsigned char>> wipe_body{body};
    body.reserve(body.size() + 64 + blob.size() + priv.size());
    put_string(body, "none");
    put_string(body, "none");
    put_string(body, "");
    put_u32(body, 1);
    put_string(body, blob);
    put_string(body, priv);

    std::string b64 = base64::encode(body);
    WipeOnExit<std::string> wipe_b64{b64};
    std::string out;
    out.reserve(b64.size() + b64.size() / 70 + 80);
    out += openssh_begin;
    out += '\n';
    for (std::size_t i = 0; i < b64.size(); i += 70) {
        out.append(b64, i, 70);
        out += '\n';
    }
    out += openssh_end;
    out += '\n';
    return out;
}

std::vector<unsigned char> ed25519_blob(std::span<const unsigned char> pub) {
    std::vector<unsigned char> blob;
    put_string(blob, "ssh-ed25519");
    put_string(blob, pub);
    return blob;
}

// libssh's and OpenSSL's passphrase question: never answered, so nothing waits on a terminal.
int refuse_auth(const char*, char*, std::size_t, int, int, void*) { return -1; }

// OpenSSL's passphrase question for our own PEM read: the given passphrase, or a refusal.
int pem_passphrase(char* buf, int size, int, void* userdata) {
    const auto* pass = static_cast<const std::optional<std::string>*>(userdata);
    if (pass == nullptr || !pass->has_value() || size <= 0) return -1;
    const std::string& p = **pass;
    if (p.size() > static_cast<std::size_t>(size)) return -1;
    std::copy(p.begin(), p.end(), buf);
    return static_cast<int>(p.size());
}

// libssh reports why an import failed only through its (thread-local) log; collect it for the
// duration of one import and put the previous logging back afterwards.
class LogCapture {
public:
    LogCapture()
        : old_cb_(ssh_get_log_callback()), old_userdata_(ssh_get_log_userdata()), old_level_(ssh_get_log_level()) {
        ssh_set_log_callback(&LogCapture::collect);
        ssh_set_log_userdata(this);
        ssh_set_log_level(SSH_LOG_WARN);
    }
    ~LogCapture() {
        ssh_set_log_callback(old_cb_);
        ssh_set_log_userdata(old_userdata_);
        ssh_set_log_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] const std::string& last() const { return last_; }

private:
    static void collect(int priority, const char* function, const char* buffer, void* userdata) {
        if (priority > SSH_LOG_WARN || buffer == nullptr || userdata == nullptr) return;
        std::string_view text(buffer);
        // libssh writes "function: message"; the function name tells the user nothing.
        if (function != nullptr) {
            std::string_view f(function);
            if (text.starts_with(f) && text.substr(f.size()).starts_with(": ")) text.remove_prefix(f.size() + 2);
        }
        static_cast<LogCapture*>(userdata)->last_.assign(text);
    }

    ssh_logging_callback old_cb_;
    void* old_userdata_;
    int old_level_;
    std::string last_;
};

bool is_pkcs8(std::string_view text) {
    return text.find("-----BEGIN PRIVATE KEY-----") != std::string_view::npos ||
           text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos;
}

// libssh 0.10 reads a PKCS#8 Ed25519 key but can then neither sign nor give its public key. Read
// such a key with OpenSSL and give back the same key as OpenSSH text; empty for every other key.
std::optional<std::string> pkcs8_ed25519_as_openssh(std::string_view text, const std::optional<std::string>& pass) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    if (!bio) return std::nullopt;
    auto* pass_ptr = const_cast<std::optional<std::string>*>(&pass);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, pem_passphrase, pass_ptr);
    ERR_clear_error();
    if (pkey == nullptr) return std::nullopt;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owned(pkey, &EVP_PKEY_free);
    if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) return std::nullopt;
    std::array<unsigned char, 32> seed{};
    std::array<unsigned char, 32> pub{};
    std::size_t seed_len = seed.size();
    std::size_t pub_len = pub.size();
    std::optional<std::string> out;
    std::uint32_t checkint = 0;
    if (EVP_PKEY_get_raw_private_key(pkey, seed.data(), &seed_len) == 1 && seed_len == 32 &&
        EVP_PKEY_get_raw_public_key(pkey, pub.data(), &pub_len) == 1 && pub_len == 32 &&
        RAND_bytes(reinterpret_cast<unsigned char*>(&checkint), sizeof checkint) == 1) {
        out = write_openssh_ed25519(seed, pub, checkint, "");
    }
    OPENSSL_cleanse(seed.data(), seed.size());
    ERR_clear_error();
    return out;
}

}  // namespace

void wipe(std::string& s) {
    // Overwrite the whole buffer, not only the characters in use.
    s.resize(s.capacity());
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

GeneratedKey::~GeneratedKey() { wipe(private_openssh); }

std::ostream& operator<<(std::ostream& os, const GeneratedKey& k) {
    return os << "GeneratedKey{public_openssh: " << k.public_openssh << ", fingerprint: " << k.fingerprint << ", ..}";
}

SshKey& SshKey::operator=(SshKey&& o) noexcept {
    if (this != &o) {
        if (key_ != nullptr) ssh_key_free(key_);
        key_ = o.key_;
        o.key_ = nullptr;
    }
    return *this;
}

SshKey::~SshKey() {
    if (key_ != nullptr) ssh_key_free(key_);
}

bool looks_encrypted(std::string_view text) {
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
    // RFC 1421 4.6.1.1: legacy PEM encryption announces itself in the header.
    if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
    auto body = openssh_body(text);
    if (!body) return false;
    WipeOnExit<std::vector<unsigned char>> guard{*body};
    auto h = parse_openssh(*body);
    return h && h->cipher != "none";
}

Result<GeneratedKey> generate_ed25519(std::string_view comment) {
    std::array<unsigned char, 32> seed{};
    std::uint32_t checkint = 0;
    struct SeedWipe {
        std::array<unsigned char, 32>& s;
        ~SeedWipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } seed_wipe{seed};

    if (RAND_bytes(reinterpret_cast<unsigned char*>(&checkint), sizeof checkint) != 1 ||
        RAND_priv_bytes(seed.data(), seed.size()) != 1)
        return fail(ErrorKind::Internal, "key generation failed: " + openssl_error_text());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), &EVP_PKEY_free);
    std::array<unsigned char, 32> pub{};
    std::size_t pub_len = pub.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pub_len) != 1 || pub_len != pub.size())
        return fail(ErrorKind::Internal, "key generation failed: " + openssl_error_text());

    GeneratedKey key;
    key.private_openssh = write_openssh_ed25519(seed, pub, checkint, comment);
    std::vector<unsigned char> blob = ed25519_blob(pub);
    key.public_openssh = "ssh-ed25519 " + base64::encode(blob);
    if (!comment.empty()) {
        key.public_openssh += ' ';
        key.public_openssh += comment;
    }
    key.fingerprint = sha256_fingerprint(blob);
    return key;
}

Result<SshKey> import_private_key(std::string_view text, const std::optional<std::string>& passphrase) {
    // libssh reads both as C texts: a NUL would end them early, and a passphrase cut short could
    // open a key with less than the user typed.
    if (text.find('\0') != std::string_view::npos)
        return fail(ErrorKind::AuthFailed, "a private key cannot contain a NUL character");
    if (passphrase && passphrase->find('\0') != std::string::npos)
        return fail(ErrorKind::AuthFailed, "a passphrase cannot contain a NUL character");
    ERR_clear_error();  // libssh leaves OpenSSL's queue as it finds it; stale entries would mislead
    std::string owned;
    WipeOnExit<std::string> wipe_owned{owned};
    if (is_pkcs8(text)) {
        if (auto converted = pkcs8_ed25519_as_openssh(text, passphrase)) owned = std::move(*converted);
    }
    if (owned.empty()) owned.assign(text);  // libssh wants a NUL-terminated text

    ssh_key key = nullptr;
    int rc;
    std::string err;
    {
        LogCapture capture;
        // Always an auth callback: without one OpenSSL asks for the passphrase on the terminal.
        rc = ssh_pki_import_privkey_base64(owned.c_str(), passphrase ? passphrase->c_str() : nullptr, refuse_auth,
                                           nullptr, &key);
        err = capture.last();
    }
    ERR_clear_error();
    if (rc == SSH_OK && key != nullptr) return SshKey(key);
    if (key != nullptr) ssh_key_free(key);

    // libssh's texts rarely say "passphrase" ("bad decrypt", or nothing at all), so the key text
    // itself decides whether a passphrase is what is missing.
    if (looks_encrypted(text) || ascii_lower(err).find("encrypt") != std::string::npos ||
        err.find("passphrase") != std::string::npos)
        return fail(ErrorKind::AuthFailed, "the private key is encrypted: enter its passphrase");
    if (err.empty()) err = "not a supported private key format";
    return fail(ErrorKind::AuthFailed, "the private key could not be read: " + err);
}

Result<std::string> public_line(std::string_view private_key, const std::optional<std::string>& passphrase) {
    auto key = import_private_key(private_key, passphrase);
    if (!key) return fail(key.error());
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key->get(), &b64) != SSH_OK || b64 == nullptr)
        return fail(ErrorKind::Internal, "key encoding failed: the public key could not be written");
    const char* type = ssh_key_type_to_char(ssh_key_type(key->get()));
    if (type == nullptr) {
        ssh_string_free_char(b64);
        return fail(ErrorKind::Internal, "key encoding failed: unknown key type");
    }
    std::string line = std::string(type) + " " + b64;
    ssh_string_free_char(b64);
    // Only an unencrypted OpenSSH text carries a readable comment; libssh drops it.
    if (auto comment = openssh_comment(private_key); comment && !comment->empty()) {
        line += ' ';
        line += *comment;
    }
    return line;
}

}  // namespace olvex::keys

namespace olvex {

Status check_host_key(ssh_key key, const std::optional<std::string>& pin) {
    // The public API gives the wire blob only in Base64.
    char* b64 = nullptr;
    if (key == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr)
        return fail(ErrorKind::Internal, "the server's host key could not be read");
    auto blob = base64::decode(b64);
    ssh_string_free_char(b64);
    if (!blob) return fail(ErrorKind::Internal, "the server's host key could not be read");
    std::span<const unsigned char> bytes(*blob);
    std::string algorithm;
    if (const char* name = ssh_key_type_to_char(ssh_key_type(key)); name != nullptr) {
        algorithm = name;
    } else if (bytes.size() >= 4) {
        // A type libssh has no name for: the wire blob starts with the algorithm name (RFC 4253 6.6).
        std::size_t n = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                        (std::size_t{bytes[2]} << 8) | bytes[3];
        if (n <= bytes.size() - 4) algorithm.assign(reinterpret_cast<const char*>(bytes.data() + 4), n);
    }
    return check_host_key(algorithm, bytes, pin);
}

}  // namespace olvex
