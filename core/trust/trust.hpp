#pragma once

// Who is at the other end: SSH host keys judged by their pin, TLS certificates judged by the
// system trust store, then the extra CAs of the site, then the site's pinned fingerprint.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/base/error.hpp"
#include "core/base/options.hpp"
#include "core/base/trust_prompt.hpp"

namespace olvex {

// The newest OpenSSL error of this thread as text, and the queue cleared.
[[nodiscard]] std::string openssl_error_text();

namespace asio = boost::asio;

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of `data`: 50 characters.
[[nodiscard]] std::string sha256_fingerprint(std::span<const unsigned char> data);

// The fingerprint of a certificate: over the DER of its subjectPublicKeyInfo, so a renewed
// certificate over the same key keeps it. Empty when `der` does not parse as X.509 (callers then
// hash the whole DER with sha256_fingerprint, as certificate_prompt does).
[[nodiscard]] std::optional<std::string> certificate_fingerprint(std::span<const unsigned char> der);
[[nodiscard]] std::string certificate_fingerprint(X509* cert);

// Trims white space at both ends, drops one leading "SHA256:" (case-sensitive), then every "=" at
// the end. Nothing else is trimmed after the prefix.
[[nodiscard]] std::string normalize_fingerprint(std::string_view text);
// Normalised forms equal, byte for byte.
[[nodiscard]] bool same_fingerprint(std::string_view a, std::string_view b);
// A pin that is empty after normalising ("", "  ", "SHA256:", "==") is no pin: otherwise the site
// could never connect again, since a changed key cannot be accepted from the prompt.
[[nodiscard]] std::optional<std::string> effective_pin(const std::optional<std::string>& pin);

// Judges a server's host key by the pin alone. Accepted when the pin matches; otherwise
// host_key_changed (pin present) or host_key_unknown (no pin), each with a HostKey prompt.
// `blob` is the key in SSH wire encoding; `algorithm` its SSH name ("ssh-ed25519", "ssh-rsa", ...).
[[nodiscard]] Status check_host_key(std::string_view algorithm, std::span<const unsigned char> blob,
                                    const std::optional<std::string>& pin);

// The TLS server name of a host text: leading "[" and trailing "]" removed, then an IPv4 or IPv6
// literal or a DNS name (LDH labels, underscores allowed, 1-63 each, at most 253 in all).
// invalid_path "{host} is not a valid host name" otherwise, with the host as given.
[[nodiscard]] Result<std::string> server_name(std::string_view host);

// "The certificate {phrase}." for an OpenSSL X509_V_ERR_* code.
[[nodiscard]] std::string certificate_reason(int x509_verify_error);

// The Certificate prompt for a refused certificate: fingerprint, names in one fixed one-line form
// ("CN=host,O=Org"), notAfter in Unix seconds, with the given reason.
[[nodiscard]] CertificatePrompt certificate_prompt(X509* cert, std::string reason);
// The same from DER; a DER that does not parse gets the whole-DER fingerprint and empty names.
[[nodiscard]] CertificatePrompt certificate_prompt(std::span<const unsigned char> der, std::string reason);

// Why a certificate was refused: the prompt for the user and OpenSSL's text of the system
// verifier's error.
struct Refusal {
    TrustPrompt prompt;
    std::string detail;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

std::ostream& operator<<(std::ostream& os, const Refusal& r);

// One per FTPS session: filled by a refused certificate inside a handshake, emptied by
// TlsTrust::handshake_error after that handshake failed. The mutex is held only for the store or
// the take.
class RefusalSlot {
public:
    void put(Refusal r);
    [[nodiscard]] std::optional<Refusal> take();

private:
    std::mutex mutex_;
    std::optional<Refusal> refusal_;
};

// The certificate verifier of one FTPS session, run by OpenSSL in place of its own chain check.
// Order: the system store (OpenSSL's default verify paths) with the host or IP check of the
// connection; then the extra CAs with the same check; then the pin, only for a certificate both
// refused. A refusal not cured by the pin lands in the slot and fails the handshake. Handshake
// signatures are always checked by OpenSSL against the leaf key, so a pinned key must still be
// held by the server.
class PinningVerifier {
public:
    PinningVerifier(X509_STORE* extra, std::optional<std::string> pinned, std::shared_ptr<RefusalSlot> refused);
    ~PinningVerifier();
    PinningVerifier(const PinningVerifier&) = delete;
    PinningVerifier& operator=(const PinningVerifier&) = delete;

    // OpenSSL's cert_verify_callback contract: 1 accepts, 0 refuses (the store context keeps the
    // system verifier's error).
    int verify(X509_STORE_CTX* ctx) const;

    [[nodiscard]] bool has_extra() const { return extra_ != nullptr; }
    [[nodiscard]] const std::optional<std::string>& pinned() const { return pinned_; }

    friend std::ostream& operator<<(std::ostream& os, const PinningVerifier& v);

private:
    X509_STORE* extra_;  // owned; null when the site lists no extra CA
    std::optional<std::string> pinned_;
    std::shared_ptr<RefusalSlot> refused_;
};

// What an FTPS session keeps for TLS: one client context (TLS 1.2-1.3, ALPN "ftp", no client
// certificate, the PinningVerifier) and the refusal slot. Copies are handles on the same context
// and slot; the session's control and data connections share one.
class TlsTrust {
public:
    // invalid_path "a trusted CA certificate does not parse: {err}", internal "trusted CAs: {err}",
    // internal "TLS versions: {err}".
    [[nodiscard]] static Result<TlsTrust> make(const TrustOptions& trust);

    // The context to build each connection's ssl::stream from. SSL_CTX ex_data index 0 and the
    // new-session callback are left to the caller (session resumption).
    [[nodiscard]] asio::ssl::context& context() const;

    // Per connection, before the handshake: SNI for DNS names only, and the mandatory name check
    // (SSL_set1_host for names, the IP check for literals). invalid_path for a bad host text.
    [[nodiscard]] Status prepare(SSL* ssl, std::string_view host) const;

    // After a failed handshake: certificate_untrusted "the server's certificate is not trusted
    // ({detail})" with the refusal's prompt when the verifier refused, otherwise network "TLS
    // handshake failed: {err}". Takes the refusal out of the slot.
    [[nodiscard]] Error handshake_error(const boost::system::error_code& ec) const;
    [[nodiscard]] Error handshake_error(std::string_view failure) const;

    [[nodiscard]] const std::shared_ptr<RefusalSlot>& refusal_slot() const;
    [[nodiscard]] const PinningVerifier& verifier() const;

private:
    struct State;
    explicit TlsTrust(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace olvex
