#include "core/ssh/ssh_key.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <libssh/callbacks.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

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

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The Base64 part of the OpenSSH key in a text, found where libssh 0.10 finds it: libssh reads the
// text as a C string, takes the first header anywhere in it, skips the rest of the header line up
// to a blank and reads up to the footer. Empty when libssh would see no such key.
std::optional<std::string_view> openssh_armour(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    auto b = text.find(openssh_begin);
    if (b == std::string_view::npos) return std::nullopt;
    b += openssh_begin.size();
    while (b < text.size() && !is_blank(text[b])) ++b;
    auto e = text.find(openssh_end, b);
    if (e == std::string_view::npos) return std::nullopt;
    return text.substr(b, e - b);
}

// libssh takes the magic's 15 bytes but compares only the text before its NUL; so do we.
bool has_openssh_magic(std::span<const unsigned char> body) {
    return body.size() >= openssh_magic.size() &&
           std::equal(openssh_magic.begin(), openssh_magic.end() - 1, body.begin());
}

// The decoded body of an OpenSSH private key text, or empty when the text is no such key.
std::optional<std::vector<unsigned char>> openssh_body(std::string_view text) {
    auto armour = openssh_armour(text);
    if (!armour) return std::nullopt;
    auto body = base64::decode(*armour);
    if (!body || !has_openssh_magic(*body)) {
        if (body) wipe_bytes(*body);
        return std::nullopt;
    }
    return body;
}

// PROTOCOL.key of OpenSSH: magic, cipher name, KDF name, KDF options, key count (always 1 here),
// public key, private section (encrypted unless the cipher is "none").
struct OpensshHeader {
    std::string cipher;
    std::span<const unsigned char> kdf_options;      // into the body
    std::span<const unsigned char> private_section;  // into the body
};

std::optional<OpensshHeader> parse_openssh(std::span<const unsigned char> body) {
    if (!has_openssh_magic(body)) return std::nullopt;
    WireReader r(body.subspan(openssh_magic.size()));
    OpensshHeader h;
    auto cipher = r.text();
    if (!cipher) return std::nullopt;
    h.cipher = *cipher;
    if (!r.string()) return std::nullopt;  // the KDF name
    auto kdf_options = r.string();
    if (!kdf_options) return std::nullopt;
    h.kdf_options = *kdf_options;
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

// An OpenSSH key body as OpenSSH writes it: header, Base64 in lines of 70, footer, LF line breaks.
std::string armour_openssh(std::span<const unsigned char> body) {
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

    return armour_openssh(body);
}

std::vector<unsigned char> ed25519_blob(std::span<const unsigned char> pub) {
    std::vector<unsigned char> blob;
    put_string(blob, "ssh-ed25519");
    put_string(blob, pub);
    return blob;
}

// libssh's and OpenSSL's passphrase question: never answered, so nothing waits on a terminal.
int refuse_auth(const char*, char*, std::size_t, int, int, void*) { return -1; }

// The passphrase as libssh hands it to OpenSSL's PEM reader: a C string (up to its first NUL), or
// the empty text when there is none (libssh's question callback then answers with an empty buffer).
std::string_view openssl_passphrase(const std::optional<std::string>& pass) {
    if (!pass) return {};
    std::string_view p(*pass);
    return p.substr(0, p.find('\0'));
}

// OpenSSL's passphrase question answered as its default answer does (the one libssh relies on):
// the text, cut to the buffer. `userdata` is a std::string_view.
int given_passphrase(char* buf, int size, int, void* userdata) {
    const auto* pass = static_cast<const std::string_view*>(userdata);
    if (pass == nullptr || size < 0) return -1;
    const std::size_t n = std::min(pass->size(), static_cast<std::size_t>(size));
    std::copy_n(pass->data(), n, buf);
    return static_cast<int>(n);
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

template <class T, void (*Free)(T*)>
struct OpensslFree {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T, Free>>;

// A PEM key text read the way libssh reads it (OpenSSL's PEM reader, the same C string, the same
// passphrase), given back in a form libssh reads again without any key derivation: an Ed25519 key
// as OpenSSH text (libssh 0.10 reads a PKCS#8 Ed25519 key but can then neither sign nor give its
// public key), any other key as unencrypted PKCS#8: libssh never derives the key a second time.
// Empty when OpenSSL cannot read the text, and so neither can libssh.
std::optional<std::string> pem_key_for_libssh(std::string_view c_text, std::string_view pass) {
    if (c_text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    OpensslPtr<BIO, BIO_free_all> bio(BIO_new_mem_buf(c_text.data(), static_cast<int>(c_text.size())));
    if (!bio) return std::nullopt;
    OpensslPtr<EVP_PKEY, EVP_PKEY_free> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, given_passphrase, &pass));
    ERR_clear_error();
    if (!pkey) return std::nullopt;
    std::optional<std::string> out;
    if (EVP_PKEY_get_id(pkey.get()) == EVP_PKEY_ED25519) {
        std::array<unsigned char, 32> seed{};
        std::array<unsigned char, 32> pub{};
        std::size_t seed_len = seed.size();
        std::size_t pub_len = pub.size();
        std::uint32_t checkint = 0;
        if (EVP_PKEY_get_raw_private_key(pkey.get(), seed.data(), &seed_len) == 1 && seed_len == 32 &&
            EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &pub_len) == 1 && pub_len == 32 &&
            RAND_bytes(reinterpret_cast<unsigned char*>(&checkint), sizeof checkint) == 1) {
            out = write_openssh_ed25519(seed, pub, checkint, "");
        }
        OPENSSL_cleanse(seed.data(), seed.size());
    } else {
        // Secure memory: cleared when the BIO goes.
        OpensslPtr<BIO, BIO_free_all> plain(BIO_new(BIO_s_secmem()));
        char* data = nullptr;
        long n = 0;
        if (plain && PEM_write_bio_PrivateKey(plain.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            (n = BIO_get_mem_data(plain.get(), &data)) > 0 && data != nullptr)
            out.emplace(data, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    return out;
}

// ---------------------------------------------------------------- what a key may ask for

// The ciphers libssh 0.10 decrypts OpenSSH key files with. It has no key-file decryption for the
// AEAD ciphers (aes128-gcm@openssh.com, aes256-gcm@openssh.com, chacha20-poly1305@openssh.com, all
// written by ssh-keygen -Z) and calls a missing function for them, which kills the process.
constexpr std::array<std::string_view, 7> openssh_key_ciphers = {
    "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc", "3des-cbc"};

// A name from a key text, fit for an error text: short printable ASCII, else nothing.
std::string shown_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return {};
    for (char c : name)
        if (c < 0x21 || c > 0x7e) return {};
    return " " + std::string(name);
}

// Why libssh must not be given this OpenSSH key, or empty. libssh reads a bcrypt salt and round
// count from the KDF options of every encrypted key, whatever the KDF name says after a NUL, so the
// count is judged whenever it can be read.
std::optional<std::string> openssh_refusal(const OpensshHeader& h) {
    if (h.cipher == "none") return std::nullopt;
    if (std::find(openssh_key_ciphers.begin(), openssh_key_ciphers.end(), h.cipher) == openssh_key_ciphers.end())
        return "its cipher" + shown_name(h.cipher) + " is not supported";
    WireReader r(h.kdf_options);
    if (!r.string()) return std::nullopt;  // no salt: libssh stops before deriving anything
    auto rounds = r.u32();
    if (rounds && *rounds > max_bcrypt_rounds)
        return "it asks for " + std::to_string(*rounds) + " bcrypt rounds, more than " +
               std::to_string(max_bcrypt_rounds);
    return std::nullopt;
}

template <class T, void (*Free)(T*)>
OpensslPtr<T, Free> unpack(const ASN1_ITEM* item, const ASN1_TYPE* param) {
    if (param == nullptr) return nullptr;
    return OpensslPtr<T, Free>(static_cast<T*>(ASN1_TYPE_unpack_sequence(item, param)));
}

// OpenSSL reads a PBKDF2 or PBE count through a long into an int, so a negative count can come out
// as a large one: only 0 up to the limit pass. A count past 64 bits reads as -1, which fails.
std::optional<std::string> count_refusal(const ASN1_INTEGER* n, std::string_view what) {
    std::int64_t v = 0;
    if (n == nullptr || ASN1_INTEGER_get_int64(&v, n) != 1) return std::nullopt;
    if (v < 0) return "it asks for a negative number of " + std::string(what) + " (" + std::to_string(v) + ")";
    if (static_cast<std::uint64_t>(v) > max_pbkdf_iterations)
        return "it asks for " + std::to_string(v) + " " + std::string(what) + ", more than " +
               std::to_string(max_pbkdf_iterations);
    return std::nullopt;
}

// RFC 7914 7: scrypt costs about N*r*p; OpenSSL reads the three as unsigned 64-bit numbers.
std::optional<std::string> scrypt_refusal(const SCRYPT_PARAMS& sp) {
    std::uint64_t n = 0, r = 0, p = 0;
    if (ASN1_INTEGER_get_uint64(&n, sp.costParameter) != 1 || ASN1_INTEGER_get_uint64(&r, sp.blockSize) != 1 ||
        ASN1_INTEGER_get_uint64(&p, sp.parallelizationParameter) != 1)
        return std::nullopt;  // OpenSSL cannot read them either
    const unsigned __int128 cost = static_cast<unsigned __int128>(n) * r * p;
    if (n > max_scrypt_cost || r > max_scrypt_cost || p > max_scrypt_cost || cost > max_scrypt_cost)
        return "it asks for scrypt parameters N=" + std::to_string(n) + " r=" + std::to_string(r) +
               " p=" + std::to_string(p) + ", more than N*r*p = " + std::to_string(max_scrypt_cost);
    return std::nullopt;
}

// An EncryptedPrivateKeyInfo (RFC 5958 3) is opened with the key derivation and cost it names
// itself: PBES2 with PBKDF2 or scrypt (RFC 8018 6.2, RFC 7914 7), or an older PBES1 or PKCS#12
// scheme with a plain count. Why `der` asks for too much, or empty (also when it is no such thing).
std::optional<std::string> epki_refusal(const unsigned char* der, long len) {
    const unsigned char* p = der;
    OpensslPtr<X509_SIG, X509_SIG_free> sig(d2i_X509_SIG(nullptr, &p, len));
    if (!sig) return std::nullopt;
    const X509_ALGOR* alg = nullptr;
    const ASN1_OCTET_STRING* encrypted = nullptr;
    X509_SIG_get0(sig.get(), &alg, &encrypted);
    if (alg == nullptr) return std::nullopt;
    if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
        auto pbe = unpack<PBEPARAM, PBEPARAM_free>(ASN1_ITEM_rptr(PBEPARAM), alg->parameter);
        return pbe ? count_refusal(pbe->iter, "PBE iterations") : std::nullopt;
    }
    auto pbe2 = unpack<PBE2PARAM, PBE2PARAM_free>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter);
    if (!pbe2 || pbe2->keyfunc == nullptr) return std::nullopt;
    switch (OBJ_obj2nid(pbe2->keyfunc->algorithm)) {
        case NID_id_pbkdf2: {
            auto kdf = unpack<PBKDF2PARAM, PBKDF2PARAM_free>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter);
            return kdf ? count_refusal(kdf->iter, "PBKDF2 iterations") : std::nullopt;
        }
        case NID_id_scrypt: {
            auto kdf = unpack<SCRYPT_PARAMS, SCRYPT_PARAMS_free>(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter);
            return kdf ? scrypt_refusal(*kdf) : std::nullopt;
        }
        default:
            return std::nullopt;  // no other KDF is known to OpenSSL
    }
}

// Why OpenSSL's key reader must not be given this text with this passphrase, or empty. Which PEM
// block it takes depends on its decoders, so every block is judged, whatever its name; also behind a
// legacy PEM encryption layer (RFC 1421 4.6.1.1; cheap, one MD5 round) when the passphrase opens it.
std::optional<std::string> pem_refusal(std::string_view text, std::string_view pass) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return "the text is too long";
    OpensslPtr<BIO, BIO_free_all> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) return std::nullopt;
    std::optional<std::string> why;
    while (!why) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;  // no more blocks
        EVP_CIPHER_INFO cipher{};
        bool readable = PEM_get_EVP_CIPHER_INFO(header, &cipher) == 1;
        if (readable && cipher.cipher != nullptr)
            readable = PEM_do_header(&cipher, data, &len, given_passphrase, &pass) == 1;
        if (readable) why = epki_refusal(data, len);
        if (data != nullptr && len > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(len));
        OPENSSL_free(data);
        OPENSSL_free(header);
        OPENSSL_free(name);
    }
    ERR_clear_error();
    return why;
}

}  // namespace

std::optional<std::string> comment_problem(std::string_view comment) {
    if (comment.size() > max_comment_bytes)
        return std::to_string(comment.size()) + " bytes, more than " + std::to_string(max_comment_bytes);
    for (char c : comment) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) {
            static constexpr char hex[] = "0123456789ABCDEF";
            return std::string("control character 0x") + hex[b >> 4] + hex[b & 15] + " is not allowed";
        }
    }
    return std::nullopt;
}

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
    if (auto problem = comment_problem(comment))
        return fail(ErrorKind::Internal, "key generation failed: comment: " + *problem);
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
    const std::string unreadable = "the private key could not be read: ";
    const std::string encrypted = "the private key is encrypted: enter its passphrase";
    ERR_clear_error();  // libssh leaves OpenSSL's queue as it finds it; stale entries would mislead

    // libssh reads the OpenSSH key of the text if it finds one, else it hands the text to OpenSSL's
    // PEM reader. Either way, what the key asks for is judged before anything is decrypted, and
    // libssh then reads exactly what was judged.
    const std::string_view c_text = text.substr(0, text.find('\0'));
    const std::string_view pass = openssl_passphrase(passphrase);
    std::optional<std::vector<unsigned char>> body;  // the OpenSSH key, decoded
    struct BodyWipe {
        std::optional<std::vector<unsigned char>>& b;
        ~BodyWipe() {
            if (b) wipe_bytes(*b);
        }
    } body_wipe{body};
    std::string owned;  // what libssh reads
    WipeOnExit<std::string> wipe_owned{owned};
    if (auto armour = openssh_armour(c_text)) {
        body = base64::decode(*armour);
        // libssh's own words for what it cannot decode (it reads nothing from an empty body).
        if (!body || body->empty())
            return fail(ErrorKind::AuthFailed, unreadable + "Not an OpenSSH private key (base64 error)");
        if (auto h = parse_openssh(*body)) {
            if (auto why = openssh_refusal(*h)) return fail(ErrorKind::AuthFailed, unreadable + *why);
        }
        owned = armour_openssh(*body);
    } else {
        if (auto why = pem_refusal(text, pass)) return fail(ErrorKind::AuthFailed, unreadable + *why);
        if (auto readable = pem_key_for_libssh(c_text, pass)) {
            owned = std::move(*readable);
        } else if (looks_encrypted(text)) {
            // libssh would run the same read with the same passphrase, key derivation and all, and
            // fail the same way.
            return fail(ErrorKind::AuthFailed, encrypted);
        } else {
            owned.assign(c_text);  // libssh's reading says what is wrong with it
        }
    }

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
        return fail(ErrorKind::AuthFailed, encrypted);
    if (err.empty()) err = "not a supported private key format";
    return fail(ErrorKind::AuthFailed, unreadable + err);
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
    // Only an unencrypted OpenSSH text carries a readable comment; libssh drops it. A comment that
    // would break the line is left out: the line is for authorized_keys.
    if (auto comment = openssh_comment(private_key); comment && !comment->empty() && !comment_problem(*comment)) {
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
