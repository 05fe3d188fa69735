/*
 * Builds keys and certificates in memory, points OpenSSL's default trust paths at chosen CAs, and
 * serves TLS or plain text on a loopback port. make_chain joins the certificate helpers into a CA
 * and a leaf, which a test can hand to TlsServer. The server's constructor binds, listens and then
 * starts a thread that takes clients one at a time; what a handshake revealed is copied under a
 * mutex for the test's thread. Setup failures go through check and throw.
 */
#include "tests/support/tls_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace olvex::testing {

namespace {

// Prints OpenSSL's queued errors before throwing, since the exception carries only the name of the
// step. Socket failures pass through here too and may have nothing queued.
void check(bool ok, const char* what) {
    if (!ok) {
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(std::string("TLS fixture: ") + what);
    }
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // With no issuer the certificate stands as its own, which is the self-signed case.
    X509V3_set_ctx(&v3, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed; -1 appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::string bio_string(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller's
    // BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Keeps an unset variable apart from one set to an empty string, so restore_env can put back
// either. The value is copied because a later setenv may invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& old) {
    if (old) {
        ::setenv(name, old->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

}  // namespace

PkeyPtr make_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key");
    return key;
}

X509Ptr make_certificate(const CertSpec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
    X509Ptr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before_offset);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after_offset);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Most significant first, as real certificates do: O, then CN.
    if (!spec.organization.empty())
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.organization.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    // Self-signed certificates reuse their own subject, so the name must be complete before it is
    // copied here.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

    add_extension(cert.get(), issuer, NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    // "hash" is computed from the certificate's public key, so X509_set_pubkey has to come first.
    add_extension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    if (spec.is_ca) {
        add_extension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        add_extension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    }
    std::string san;
    for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) add_extension(cert.get(), issuer, NID_subject_alt_name, san);

    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, hence the test for more than zero.
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

std::string to_pem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
    return bio_string(bio.get());
}

std::vector<unsigned char> to_der(X509* cert) {
    // The first call only measures; the second writes into a buffer of that size.
    int n = i2d_X509(cert, nullptr);
    check(n > 0, "i2d_X509");
    std::vector<unsigned char> out(static_cast<std::size_t>(n));
    // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy of the
    // buffer's start.
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

std::string key_to_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // No cipher is passed, so the key is written unencrypted and loads without a passphrase.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return bio_string(bio.get());
}

Chain make_chain(const CertSpec& leaf_spec, const std::string& ca_name) {
    Chain c;
    c.ca_key = make_key();
    CertSpec ca_spec;
    ca_spec.common_name = ca_name;
    ca_spec.dns_names.clear();
    ca_spec.is_ca = true;
    // Valid from a week ago until a year ahead, which encloses the default leaf's span of an hour
    // ago to 30 days ahead.
    ca_spec.not_before_offset = -7 * 24 * 3600;
    ca_spec.not_after_offset = 365L * 24 * 3600;
    c.ca = make_certificate(ca_spec, c.ca_key.get());
    c.leaf_key = make_key();
    c.leaf = make_certificate(leaf_spec, c.leaf_key.get(), c.ca.get(), c.ca_key.get());
    return c;
}

// The old values are saved in the initializer list, before the body overwrites the variables. The
// environment belongs to the whole process, so nested guards must end in reverse order.
SystemStoreGuard::SystemStoreGuard(const std::vector<std::string>& ca_pems)
    : old_file_(env("SSL_CERT_FILE")), old_dir_(env("SSL_CERT_DIR")) {
    char tmpl[] = "/tmp/olvex-store-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir_ = tmpl;
    {
        // The inner block closes the stream, so the PEM text is on disk before the variables name
        // the file.
        std::ofstream f(dir_ + "/ca.pem");
        for (const auto& pem : ca_pems) f << pem;
    }
    ::mkdir((dir_ + "/certs").c_str(), 0700);
    ::setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir_ + "/certs").c_str(), 1);
}

SystemStoreGuard::~SystemStoreGuard() {
    restore_env("SSL_CERT_FILE", old_file_);
    restore_env("SSL_CERT_DIR", old_dir_);
    ::unlink((dir_ + "/ca.pem").c_str());
    ::rmdir((dir_ + "/certs").c_str());
    ::rmdir(dir_.c_str());
}

TlsServer::TlsServer(Options opts) : opts_(std::move(opts)) {
    // OpenSSL writes to its socket with write(): a client that already left would raise SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // In plain text mode no context is made, and cert and key may stay null.
    if (!opts_.plain_text) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        check(ctx_ != nullptr, "SSL_CTX_new");
        check(SSL_CTX_use_certificate(ctx_, opts_.cert) == 1, "use_certificate");
        // add1 takes its own reference, so the caller keeps ownership of each intermediate.
        for (X509* extra : opts_.chain) check(SSL_CTX_add1_chain_cert(ctx_, extra) == 1, "chain cert");
        check(SSL_CTX_use_PrivateKey(ctx_, opts_.key) == 1, "use_PrivateKey");
        SSL_CTX_set_alpn_select_cb(
            ctx_,
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) -> int {
                static_cast<TlsServer*>(arg)->offered_alpn_.assign(reinterpret_cast<const char*>(in), inlen);
                (void)out;
                (void)outlen;
                // The client's list is recorded but no protocol is chosen, and the handshake goes
                // on without ALPN.
                return SSL_TLSEXT_ERR_NOACK;
            },
            this);
    }

    int family = opts_.ipv6 ? AF_INET6 : AF_INET;
    listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listen_fd_ >= 0, "socket");
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (opts_.ipv6) {
        // The zeroed port lets the kernel pick a free one, which getsockname then reads back for
        // port().
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind ::1");
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin6_port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        check(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind 127.0.0.1");
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    check(::listen(listen_fd_, 8) == 0, "listen");
    // Started last: run() uses the context and the listening socket, and clients can already
    // connect when the constructor returns.
    thread_ = std::thread([this] { run(); });
}

TlsServer::~TlsServer() {
    // The thread must have ended before the socket is closed and the context freed, as run() uses
    // both.
    stop_ = true;
    join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

void TlsServer::join() {
    // The check makes a second call harmless, such as the destructor's after a test has already
    // joined.
    if (thread_.joinable()) thread_.join();
}

std::string TlsServer::offered_alpn() const {
    std::lock_guard lock(mutex_);
    return offered_alpn_copy_;
}

std::string TlsServer::server_name() const {
    std::lock_guard lock(mutex_);
    return server_name_;
}

void TlsServer::run() {
    constexpr int slice_ms = 50;
    for (int served = 0; served < opts_.connections && !stop_; ++served) {
        // Wait for a client in short slices so the destructor is never held up for long.
        int fd = -1;
        // The default limit of 10000 ms is at most 200 slices of 50 ms, with stop_ read before
        // each.
        for (int waited = 0; waited < opts_.idle_limit_ms && !stop_; waited += slice_ms) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, slice_ms) > 0) {
                fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                break;
            }
        }
        // No client came in time, or a stop was asked for: the thread ends, even if more
        // connections were allowed.
        if (fd < 0) return;
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs.
        timeval tv{opts_.idle_limit_ms / 1000, (opts_.idle_limit_ms % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

        if (opts_.plain_text) {
            static constexpr char banner[] = "220 not TLS\r\n";
            char buf[512];
            (void)::recv(fd, buf, sizeof buf, 0);  // the ClientHello, read so the close is orderly
            (void)::send(fd, banner, sizeof banner - 1, MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            continue;
        }

        // The ALPN callback doesn't run for a client that offers none, so the previous client's
        // list would otherwise remain.
        offered_alpn_.clear();
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // A failed handshake still uses up one of the allowed connections, but leaves the count
        // and the published values as they were.
        if (SSL_accept(ssl) == 1) {
            ++handshakes_;
            {
                std::lock_guard lock(mutex_);
                offered_alpn_copy_ = offered_alpn_;
                const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                server_name_ = sni != nullptr ? sni : "";
            }
            if (opts_.on_session) {
                opts_.on_session(ssl);
            } else {
                char buf[1024];
                // Ends on close, error or timeout, and after 1000 reads of up to 1024 bytes at the
                // latest.
                for (int i = 0; i < 1000 && SSL_read(ssl, buf, sizeof buf) > 0; ++i) {
                }
            }
            SSL_shutdown(ssl);
        }
        // The error queue belongs to the thread, so leftovers from this client could distort how
        // the next one's results are read.
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
    }
}

}  // namespace olvex::testing
