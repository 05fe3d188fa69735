/*
 * Decides whether a server may be talked to, by its SSH host key or its TLS certificate, and words
 * the refusal a person is asked about. check_host_key compares a key's fingerprint with the pin
 * and is complete in itself. The TLS side runs in order: TlsTrust::make builds a context with a
 * PinningVerifier inside it, prepare sets the expected name on a connection before its handshake,
 * and OpenSSL calls verify during the handshake. A refused certificate leaves its prompt in the
 * RefusalSlot that verifier and TlsTrust share, and handshake_error takes it out to build the
 * error. Both sides use the same "SHA256:" fingerprint text, so a fingerprint shown in a prompt
 * can come back as a pin.
 */
#include "core/trust/trust.hpp"

#include <arpa/inet.h>

#include <ctime>
#include <exception>

#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "core/base/base64.hpp"
#include "core/base/host.hpp"
#include "core/base/system_error.hpp"
#include "core/base/utf8.hpp"

namespace olvex {

// Reports the newest queued error and empties the thread's whole queue, so an old entry cannot be
// blamed for a later failure. Call it straight after the failing OpenSSL call.
std::string openssl_error_text() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "unknown error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}


namespace {

constexpr std::string_view fingerprint_prefix = "SHA256:";


struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied out before the
// caller frees it. An empty BIO gives an empty string.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    if (n <= 0 || data == nullptr) return {};
    return std::string(data, static_cast<std::size_t>(n));
}

// One fixed one-line form for distinguished names: RFC 2253 order and escaping ("CN=host,O=Org"),
// but UTF-8 left as it is rather than escaped byte by byte.
std::string name_text(const X509_NAME* name) {
    if (name == nullptr) return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
    return utf8::repair(bio_text(bio.get()));
}

std::optional<std::int64_t> unix_seconds(const ASN1_TIME* t) {
    if (t == nullptr) return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    // The broken-down time is in UTC, hence timegm; mktime would shift it by the local time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

// Takes bare addresses only: "::1" passes, "[::1]" does not. The 16 bytes hold the larger of the
// two forms, an IPv6 address.
bool is_ip_literal(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_ldh(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// RFC 1123 host names; underscores are let through because internal hosts carry them.
bool is_dns_name(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // a fully qualified name
    // Checked after the final dot is gone, so "." alone is empty here and refused, while
    // "example.com." counts as 11 characters.
    if (s.empty() || s.size() > 253) return false;
    std::string_view last;
    while (true) {
        auto dot = s.find('.');
        std::string_view label = s.substr(0, dot);
        // An empty label means a leading or doubled dot, as in "a..b".
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_ldh(c)) return false;
        // Kept for the test after the loop, because the label itself goes out of scope.
        last = label;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    // An all-numeric last label is no DNS name; it is a mistyped address such as "1.2.3".
    for (char c : last)
        if (c < '0' || c > '9') return true;
    return false;
}

// OpenSSL takes a plain function with an untyped argument; make() registers the verifier as that
// argument, so the cast must match the type given there.
int verify_trampoline(X509_STORE_CTX* ctx, void* arg) {
    return static_cast<const PinningVerifier*>(arg)->verify(ctx);
}

// The verifier lives in the SSL_CTX's own ex_data slot, so it stays as long as any connection made
// from the context, even one that outlives the TlsTrust handles.
void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    // The slot index is process-wide, so this also runs for a context whose slot was never filled;
    // deleting null does nothing.
    delete static_cast<PinningVerifier*>(ptr);
}

// The static makes the registration happen once, even with several threads calling make(). A
// failed registration gives a negative index, which make() checks for.
int verifier_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_verifier);
    return index;
}

struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* s) const { X509_STORE_CTX_free(s); }
};

}  // namespace

// The unpadded base64 form that OpenSSH prints: 32 digest bytes encode to 44 characters, and
// dropping the one "=" leaves 43 after the prefix. If hashing fails, only the bare prefix is
// returned; it matches no pin, since effective_pin discards pins that are empty after normalizing.
std::string sha256_fingerprint(std::span<const unsigned char> data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) len = 0;
    std::string b64 = base64::encode(std::span<const unsigned char>(digest, len));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return std::string(fingerprint_prefix) + b64;
}

// Hashes the encoded public key rather than the certificate, so a pin still matches after a
// renewal that keeps the same key.
std::string certificate_fingerprint(X509* cert) {
    // Starting from null makes i2d allocate the buffer itself, which is why it is released with
    // OPENSSL_free below.
    unsigned char* der = nullptr;
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (n <= 0) {
        // No encodable key: fall back to the whole certificate.
        n = i2d_X509(cert, &der);
        if (n <= 0) return sha256_fingerprint({});
    }
    std::string fp = sha256_fingerprint(std::span<const unsigned char>(der, static_cast<std::size_t>(n)));
    OPENSSL_free(der);
    return fp;
}

std::optional<std::string> certificate_fingerprint(std::span<const unsigned char> der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) {
        // A parse error left in the queue could be taken for the failure of a later TLS call on
        // this thread.
        ERR_clear_error();
        return std::nullopt;
    }
    std::string fp = certificate_fingerprint(cert);
    X509_free(cert);
    return fp;
}

// Reduces the ways of writing one fingerprint to its bare base64: " SHA256:abc= " and "abc" both
// become "abc". Letter case is kept, as it carries meaning in base64.
std::string normalize_fingerprint(std::string_view text) {
    std::string_view s = utf8::trim(text);
    if (s.starts_with(fingerprint_prefix)) s.remove_prefix(fingerprint_prefix.size());
    while (!s.empty() && s.back() == '=') s.remove_suffix(1);
    return std::string(s);
}

bool same_fingerprint(std::string_view a, std::string_view b) {
    return normalize_fingerprint(a) == normalize_fingerprint(b);
}

// A pin with nothing in it, such as "" or "SHA256:", counts as no pin. Otherwise the text is
// returned as it was written, so messages show it that way; comparing it is left to
// same_fingerprint.
std::optional<std::string> effective_pin(const std::optional<std::string>& pin) {
    if (!pin || normalize_fingerprint(*pin).empty()) return std::nullopt;
    return pin;
}

// Three outcomes: a matching pin succeeds, a different one fails as HostKeyChanged with the old
// value in the prompt, and no usable pin fails as HostKeyUnknown. A blank pin therefore leads to
// the first-connection question, not to the warning about a changed key.
Status check_host_key(std::string_view algorithm, std::span<const unsigned char> blob,
                      const std::optional<std::string>& pin) {
    std::string fp = sha256_fingerprint(blob);
    auto p = effective_pin(pin);
    if (p && same_fingerprint(*p, fp)) return {};
    HostKeyPrompt prompt{std::string(algorithm), fp, std::nullopt};
    if (p) {
        prompt.expected = *p;
        return fail(Error(ErrorKind::HostKeyChanged,
                          "the server's host key changed (was " + *p + ", now " + fp +
                              "); this can mean someone is intercepting the connection",
                          std::move(prompt)));
    }
    return fail(Error(ErrorKind::HostKeyUnknown,
                      "first connection to this server: confirm its " + std::string(algorithm) + " host key " + fp,
                      std::move(prompt)));
}

Result<std::string> server_name(std::string_view host) {
    std::string name(host_for_trust(host));
    if (name.find('\0') == std::string::npos && (is_ip_literal(name) || is_dns_name(name))) return name;
    return fail(ErrorKind::InvalidPath, std::string(host) + " is not a valid host name");
}

std::string certificate_reason(int err) {
    std::string_view phrase;
    switch (err) {
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            phrase = "is damaged or forged";
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            phrase = "has expired";
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            phrase = "is not valid yet";
            break;
        case X509_V_ERR_CERT_REVOKED:
            phrase = "has been revoked";
            break;
        // A self-signed leaf is the usual case of an unknown issuer: the sentence says so.
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            // The closing full stop is added at the end of the function, so this phrase reads as
            // two sentences.
            phrase = "is not signed by an authority this device trusts. It may be self-signed";
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            phrase = "was issued for a different server name";
            break;
        default:
            phrase = "is not trusted by this device";
            break;
    }
    return "The certificate " + std::string(phrase) + ".";
}

CertificatePrompt certificate_prompt(X509* cert, std::string reason) {
    CertificatePrompt p;
    p.sha256 = certificate_fingerprint(cert);
    p.subject = name_text(X509_get_subject_name(cert));
    p.issuer = name_text(X509_get_issuer_name(cert));
    p.reason = std::move(reason);
    p.not_after_unix = unix_seconds(X509_get0_notAfter(cert));
    return p;
}

// Bytes that do not parse still give a prompt: the fingerprint is then of the raw bytes instead of
// the public key, and subject, issuer and expiry keep their defaults.
CertificatePrompt certificate_prompt(std::span<const unsigned char> der, std::string reason) {
    const unsigned char* ptr = der.data();
    X509* cert = d2i_X509(nullptr, &ptr, static_cast<long>(der.size()));
    if (cert == nullptr) {
        ERR_clear_error();
        CertificatePrompt p;
        p.sha256 = sha256_fingerprint(der);
        p.reason = std::move(reason);
        return p;
    }
    CertificatePrompt p = certificate_prompt(cert, std::move(reason));
    X509_free(cert);
    return p;
}

std::ostream& operator<<(std::ostream& os, const Refusal& r) {
    os << "Refusal{";
    std::visit([&](const auto& p) { os << p; }, r.prompt);
    return os << ", detail " << r.detail << "}";
}

// The slot holds one refusal; a new one replaces any that nobody has taken.
void RefusalSlot::put(Refusal r) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(r);
}

std::optional<Refusal> RefusalSlot::take() {
    std::lock_guard lock(mutex_);
    std::optional<Refusal> r = std::move(refusal_);
    // Moving out of an optional leaves it engaged, so without the reset a second take() would
    // return a hollow refusal.
    refusal_.reset();
    return r;
}

// Takes over the caller's reference to `extra`, which may be null; the destructor releases it. A
// blank pin is dropped here, so verify() only has to test whether pinned_ is set.
PinningVerifier::PinningVerifier(X509_STORE* extra, std::optional<std::string> pinned,
                                 std::shared_ptr<RefusalSlot> refused)
    : extra_(extra), pinned_(effective_pin(pinned)), refused_(std::move(refused)) {}

PinningVerifier::~PinningVerifier() { X509_STORE_free(extra_); }

// Returns 1 to let the handshake go on and 0 to stop it. The error kept in ctx has to agree with
// the answer, because OpenSSL reports it as the connection's verify result.
int PinningVerifier::verify(X509_STORE_CTX* ctx) const {
    try {
        // 1. The system store, with the host or IP check that prepare() put on the connection.
        if (X509_verify_cert(ctx) == 1) return 1;
        int err = X509_STORE_CTX_get_error(ctx);
        // A failure must not carry the code for success, or the prompt and the verify result would
        // be built from X509_V_OK.
        if (err == X509_V_OK) err = X509_V_ERR_UNSPECIFIED;
        X509* leaf = X509_STORE_CTX_get0_cert(ctx);

        // 2. The site's extra CAs, asked the same question (same name check, same purpose).
        if (extra_ != nullptr && leaf != nullptr) {
            std::unique_ptr<X509_STORE_CTX, StoreCtxFree> second(X509_STORE_CTX_new());
            bool accepted = false;
            // The intermediates the server sent are passed along, so a leaf issued below an extra
            // CA can still be chained up to it.
            if (second && X509_STORE_CTX_init(second.get(), extra_, leaf, X509_STORE_CTX_get0_untrusted(ctx)) == 1) {
                X509_STORE_CTX_set_default(second.get(), "ssl_server");
                // Carries over the host or IP that prepare() set. Without it, a certificate issued
                // by an extra CA for any other server would be accepted.
                X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(second.get()), X509_STORE_CTX_get0_param(ctx));
                accepted = X509_verify_cert(second.get()) == 1;
            }
            ERR_clear_error();
            if (accepted) {
                // The first check left its error in ctx, so it is cleared along with the
                // acceptance.
                X509_STORE_CTX_set_error(ctx, X509_V_OK);
                return 1;
            }
        }

        // 3.-5. Everything below works from the system verifier's error; the pin decides last.
        CertificatePrompt prompt;
        if (leaf != nullptr) {
            prompt = certificate_prompt(leaf, certificate_reason(err));
        } else {
            // With no leaf there is no key to compare, so the pin cannot help and the prompt
            // carries only the reason.
            prompt.reason = certificate_reason(err);
        }
        // Only the key is compared, so a matching pin overrides whatever the system check objected
        // to, an expired date or a different server name included.
        if (leaf != nullptr && pinned_ && same_fingerprint(*pinned_, prompt.sha256)) {
            X509_STORE_CTX_set_error(ctx, X509_V_OK);
            return 1;
        }
        refused_->put(Refusal{std::move(prompt), X509_verify_cert_error_string(err)});
        X509_STORE_CTX_set_error(ctx, err);
        return 0;
    } catch (const std::exception&) {
        // Nothing may unwind through OpenSSL; refusing is the safe answer.
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_OUT_OF_MEM);
        return 0;
    }
}

std::ostream& operator<<(std::ostream& os, const PinningVerifier& v) {
    return os << "PinningVerifier{system: default verify paths, extra: "
              << (v.extra_ != nullptr ? "extra CAs" : "none") << ", pinned: " << (v.pinned_ ? *v.pinned_ : "none")
              << ", refused: refusal slot}";
}

// Shared by the copies of one TlsTrust. The slot is held by the verifier too, so a connection that
// outlives this state can still put a refusal there.
struct TlsTrust::State {
    explicit State(SSL_CTX* native) : ctx(native) {}
    asio::ssl::context ctx;
    std::shared_ptr<RefusalSlot> slot;
    const PinningVerifier* verifier = nullptr;  // owned by the SSL_CTX
};

// Any failure returns before a TlsTrust exists. What was built by then is released by its owner:
// `extra` by its unique_ptr, the SSL_CTX by the asio context in `state`.
Result<TlsTrust> TlsTrust::make(const TrustOptions& trust) {
    ERR_clear_error();
    std::unique_ptr<X509_STORE, StoreFree> extra;
    if (!trust.extra_ca_pems.empty()) {
        extra.reset(X509_STORE_new());
        if (!extra) return fail(ErrorKind::Internal, "trusted CAs: " + openssl_error_text());
        for (const std::string& pem : trust.extra_ca_pems) {
            BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
            // Reads the first certificate in each string, so every extra CA needs an entry of its
            // own.
            X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
            if (cert == nullptr)
                return fail(ErrorKind::InvalidPath, "a trusted CA certificate does not parse: " + openssl_error_text());
            int added = X509_STORE_add_cert(extra.get(), cert);
            // The store took its own reference when it added the certificate, so this one is
            // released whether or not adding worked.
            X509_free(cert);
            if (added != 1) return fail(ErrorKind::Internal, "trusted CAs: " + openssl_error_text());
        }
    }

    SSL_CTX* native = SSL_CTX_new(TLS_client_method());
    if (native == nullptr) return fail(ErrorKind::Internal, "TLS context: " + openssl_error_text());
    auto state = std::make_shared<State>(native);  // the asio context owns the SSL_CTX from here
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1)
        return fail(ErrorKind::Internal, "TLS versions: " + openssl_error_text());

    // The "system store": OpenSSL's default file and folder (SSL_CERT_FILE / SSL_CERT_DIR honoured).
    // Without them every certificate goes on to the extra CAs and the pin, which is still safe.
    if (SSL_CTX_set_default_verify_paths(native) != 1) ERR_clear_error();

    // ALPN's wire form puts a length byte before each protocol name: 3, then "ftp".
    static const unsigned char alpn[] = {3, 'f', 't', 'p'};
    // Unlike most OpenSSL setters, this one returns 0 for success.
    if (SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn) != 0)
        return fail(ErrorKind::Internal, "TLS ALPN: " + openssl_error_text());

    state->slot = std::make_shared<RefusalSlot>();
    auto* verifier = new PinningVerifier(extra.release(), trust.certificate_pin, state->slot);
    if (verifier_index() < 0 || SSL_CTX_set_ex_data(native, verifier_index(), verifier) != 1) {
        // Until the ex_data slot holds the verifier, nothing else would free it. Once the slot is
        // set, free_verifier does, and a delete here would be a second one.
        delete verifier;
        return fail(ErrorKind::Internal, "TLS verifier: " + openssl_error_text());
    }
    state->verifier = verifier;
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    // Replaces OpenSSL's own chain check with verify(); with SSL_VERIFY_PEER set above, a 0 from
    // it ends the handshake.
    SSL_CTX_set_cert_verify_callback(native, verify_trampoline, verifier);
    return TlsTrust(std::move(state));
}

asio::ssl::context& TlsTrust::context() const { return state_->ctx; }

const std::shared_ptr<RefusalSlot>& TlsTrust::refusal_slot() const { return state_->slot; }

const PinningVerifier& TlsTrust::verifier() const { return *state_->verifier; }

// Call this for each connection before its handshake: verify() checks the name against what is
// stored here, and the context itself carries none.
Status TlsTrust::prepare(SSL* ssl, std::string_view host) const {
    auto name = server_name(host);
    if (!name) return fail(name.error());
    ERR_clear_error();
    if (is_ip_literal(*name)) {
        // RFC 6066 3: no SNI for address literals; the certificate must name the address itself.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name->c_str()) != 1)
            return fail(ErrorKind::Internal, "TLS server name: " + openssl_error_text());
        return {};
    }
    // "*.example.com" still matches "ftp.example.com", but a pattern such as "f*.example.com" does
    // not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Two separate settings: the first is the name the certificate must match, the second is the
    // name sent to the server as SNI so it can choose a certificate.
    if (SSL_set1_host(ssl, name->c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name->c_str()) != 1)
        return fail(ErrorKind::Internal, "TLS server name: " + openssl_error_text());
    return {};
}

// Call it once per failed handshake. Taking the refusal empties the slot, so a second call would
// report the same failure as a plain network error without a prompt.
Error TlsTrust::handshake_error(std::string_view failure) const {
    if (auto refusal = state_->slot->take()) {
        return Error(ErrorKind::CertificateUntrusted, "the server's certificate is not trusted (" + refusal->detail + ")",
                     std::move(refusal->prompt));
    }
    return Error::network("TLS handshake failed", failure);
}

namespace {

// Asio's ssl category carries OpenSSL's own error codes: those read as OpenSSL words them, as
// openssl_error_text's do. Every other error (a reset, an early end) gets its fixed text.
std::string handshake_failure_text(const boost::system::error_code& ec) {
    if (ec.category() == asio::error::get_ssl_category()) {
        // Going through unsigned int stops sign extension: a code with its top bit set is negative
        // as an int, and a direct cast to a 64-bit long would fill the upper half with ones.
        const auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
        // OpenSSL returns null for a code it has no text for; the error's system text is used
        // then.
        if (const char* reason = ERR_reason_error_string(code)) return reason;
    }
    return system_error_text(ec);
}

}  // namespace

Error TlsTrust::handshake_error(const boost::system::error_code& ec) const {
    return handshake_error(handshake_failure_text(ec));
}

}  // namespace olvex
