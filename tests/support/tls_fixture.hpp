#pragma once

// Test certificates made with the OpenSSL API at test time, and a small TLS server on 127.0.0.1
// that runs on its own thread for a bounded number of connections.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace olvex::testing {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// An EC P-256 key (fast to make, also under the sanitizers).
[[nodiscard]] PkeyPtr make_key();

struct CertSpec {
    std::string common_name = "localhost";
    std::string organization = "Olvex Test";
    std::vector<std::string> dns_names = {"localhost"};  // subjectAltName DNS entries
    std::vector<std::string> ip_addresses;               // subjectAltName IP entries ("127.0.0.1", "::1")
    long not_before_offset = -3600;                      // seconds from now
    long not_after_offset = 30L * 24 * 3600;
    long serial = 1;
    bool is_ca = false;
};

// A certificate over `key` for `spec`, signed by `issuer_key` as `issuer` (both null: self-signed).
[[nodiscard]] X509Ptr make_certificate(const CertSpec& spec, EVP_PKEY* key, X509* issuer = nullptr,
                                       EVP_PKEY* issuer_key = nullptr);

[[nodiscard]] std::string to_pem(X509* cert);
[[nodiscard]] std::vector<unsigned char> to_der(X509* cert);
[[nodiscard]] std::string key_to_pem(EVP_PKEY* key);

// A CA and a leaf it signed, ready for a server.
struct Chain {
    PkeyPtr ca_key;
    X509Ptr ca;
    PkeyPtr leaf_key;
    X509Ptr leaf;
};
[[nodiscard]] Chain make_chain(const CertSpec& leaf_spec, const std::string& ca_name = "Olvex Test CA");

// Points OpenSSL's default verify paths (the "system store") at a file holding `ca_pems` for the
// lifetime of the guard, through SSL_CERT_FILE and SSL_CERT_DIR (an empty folder). Takes effect for
// contexts that load their default paths after it was made.
class SystemStoreGuard {
public:
    explicit SystemStoreGuard(const std::vector<std::string>& ca_pems);
    ~SystemStoreGuard();
    SystemStoreGuard(const SystemStoreGuard&) = delete;
    SystemStoreGuard& operator=(const SystemStoreGuard&) = delete;

private:
    std::string dir_;
    std::optional<std::string> old_file_;
    std::optional<std::string> old_dir_;
};

// A server on 127.0.0.1 (or ::1) that accepts up to `connections` clients one after another and
// stops by itself. Each accepted socket is handed to `on_connection` for a TLS handshake with the
// given certificate chain, or written plain text when `plain_text` is set. Every socket wait is
// bounded, so a client that never comes does not hold the thread beyond `idle_limit_ms`.
class TlsServer {
public:
    struct Options {
        X509* cert = nullptr;  // leaf; not owned (copied)
        EVP_PKEY* key = nullptr;
        std::vector<X509*> chain;    // intermediates sent after the leaf
        int connections = 1;
        bool plain_text = false;     // send "220 not TLS\r\n" and close instead of TLS
        bool ipv6 = false;
        int idle_limit_ms = 10000;
        // After a successful TLS handshake; default: read until the client closes (bounded).
        std::function<void(SSL*)> on_session;
    };

    explicit TlsServer(Options opts);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Handshakes that completed on the server side.
    [[nodiscard]] int handshakes() const { return handshakes_.load(); }
    // Of the last completed handshake: the client's ALPN list in wire form, and its SNI ("" if none).
    [[nodiscard]] std::string offered_alpn() const;
    [[nodiscard]] std::string server_name() const;

    // Waits for the server thread to finish its connections.
    void join();

private:
    void run();

    Options opts_;
    SSL_CTX* ctx_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> handshakes_{0};
    std::atomic<bool> stop_{false};
    std::string offered_alpn_;  // server thread only
    mutable std::mutex mutex_;
    std::string offered_alpn_copy_;
    std::string server_name_;
    std::thread thread_;
};

}  // namespace olvex::testing
