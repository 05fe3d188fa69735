#pragma once

// The byte stream under every FTP connection, plain TCP or TLS over TCP, and the TLS pieces of an
// FTPS session: its configuration, the control connection's TLS session that data connections
// resume, and the bounded client handshake.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "core/base/error.hpp"
#include "core/base/options.hpp"
#include "core/runtime/async.hpp"

namespace olvex {

using tcp = asio::ip::tcp;

// What an FTPS session asks of its trust configuration (implemented over TlsTrust; tests may
// supply their own).
class TlsConfig {
public:
    virtual ~TlsConfig() = default;
    [[nodiscard]] virtual asio::ssl::context& context() = 0;
    // Sets the server name indication and the name check on a fresh connection.
    [[nodiscard]] virtual Status prepare(SSL* ssl, std::string_view host) const = 0;
    // The error for a failed handshake: a certificate refusal with its prompt, or a network error.
    [[nodiscard]] virtual Error handshake_error(const boost::system::error_code& ec) const = 0;
};

// The control connection's TLS session of one FTPS session, which every data connection resumes.
// vsftpd (require_ssl_reuse) and ProFTPD (mod_tls) refuse a data connection that does not resume
// it. Only sessions that arrive on the control connection are kept, the newest of them: under
// TLS 1.3 they are tickets that come after the handshake (read with the next reply), and a data
// connection's own tickets belong to that connection. OpenSSL retires a TLS 1.3 session once a
// handshake has resumed it, so each data connection is handed a copy and the kept one stays
// resumable for the next.
class TlsSessionCache {
public:
    TlsSessionCache() = default;
    ~TlsSessionCache();
    TlsSessionCache(const TlsSessionCache&) = delete;
    TlsSessionCache& operator=(const TlsSessionCache&) = delete;

    // Takes over the reference the callback hands in.
    void store(SSL_SESSION* session);
    // Offers a copy of the kept session for resumption on `ssl`; nothing when there is none yet.
    void apply(SSL* ssl) const;
    [[nodiscard]] bool empty() const;

    // Installs the callback on `ctx` (idempotent). `attach` ties the control connection's `ssl` to
    // `cache`; a connection tied to none (data connections) keeps its sessions to itself.
    static void install(SSL_CTX* ctx);
    static void attach(SSL* ssl, TlsSessionCache* cache);

private:
    mutable std::mutex mutex_;
    SSL_SESSION* control_ = nullptr;
};

// The TLS client parts of one FTPS session, shared by its control and data connections.
struct TlsParts {
    std::string server_name;
    std::shared_ptr<TlsConfig> config;
    std::shared_ptr<TlsSessionCache> sessions;

    // Parts over a given configuration (installs the resumption callback on its context).
    [[nodiscard]] static TlsParts over(std::shared_ptr<TlsConfig> config, std::string server_name);
    // Parts from the connect options' trust and host.
    [[nodiscard]] static Result<TlsParts> make(const ConnectOptions& options);
};

// One FTP connection's byte stream. Movable; the object behind a TLS stream stays put, so a
// stream may be moved between operations (never during one).
class FtpStream {
public:
    using TlsStream = asio::ssl::stream<tcp::socket>;

    FtpStream() = default;
    explicit FtpStream(tcp::socket socket);
    FtpStream(std::unique_ptr<TlsStream> tls, std::shared_ptr<TlsSessionCache> sessions);
    FtpStream(FtpStream&&) noexcept = default;
    FtpStream& operator=(FtpStream&&) noexcept = default;
    ~FtpStream();

    [[nodiscard]] bool is_tls() const { return tls_ != nullptr; }
    [[nodiscard]] bool is_open() const;
    [[nodiscard]] tcp::socket& socket();
    [[nodiscard]] SSL* ssl() const { return tls_ ? tls_->native_handle() : nullptr; }
    // The TLS stream; only for a TLS stream.
    [[nodiscard]] TlsStream& tls_stream() { return *tls_; }

    // One read of at most the buffer's size; (error, bytes).
    Task<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
    // Writes all of `buffer`. Nothing is buffered on this side, so a write is also a flush.
    Task<boost::system::error_code> write_all(asio::const_buffer buffer);
    // Ends the connection within `limit`: TLS sends its close_notify first; then the sending side
    // is shut and whatever the peer still sends is read and dropped until it closes or the limit
    // passes; then the socket is closed. Failures are not reported: the final reply is the check.
    Task<void> shutdown(Clock::duration limit);
    // Closes at once, without a close_notify.
    void close();

    // Lets the TLS session read and write the socket itself instead of through the stream's
    // engine, so a transfer can run its records on the blocking pool (the SSL object and the
    // socket then belong to whoever holds the stream, one thread at a time). From then on the
    // stream's own reads and writes fail; `shutdown` and `close` still work. False, with nothing
    // changed, when the engine still holds bytes of the connection. Only after the handshake.
    [[nodiscard]] bool go_direct();

    // The plain TCP socket, for the TLS upgrade. Only for a plain stream.
    [[nodiscard]] tcp::socket release_socket() &&;

private:
    // A direct TLS session's close_notify, whole (waits while the socket is full).
    Task<void> send_close_notify();

    std::unique_ptr<tcp::socket> tcp_;
    std::unique_ptr<TlsStream> tls_;
    std::shared_ptr<TlsSessionCache> sessions_;
    // A plain read saw the peer's end of stream: there is nothing left to drain.
    bool peer_closed_ = false;
    bool direct_ = false;
};

// TCP no-delay on, and a failure ignored: FTP talks in small request/reply exchanges.
void set_no_delay(tcp::socket& socket);

// The TLS client handshake over a plain stream within `limit`. `resume` marks a data connection,
// which offers the control connection's TLS session; without it the stream is the control
// connection, whose sessions are kept for the data connections. The stream is consumed; on failure
// nothing is left.
Task<Result<FtpStream>> tls_handshake(FtpStream stream, const TlsParts& parts, Clock::duration limit,
                                      bool resume);

// A read that ended because the peer closed TLS without its close_notify: on a protected data
// connection that is the end of the data (the final 2xx reply on the control connection decides).
[[nodiscard]] bool is_clean_end(const boost::system::error_code& ec, bool is_protected);

}  // namespace olvex
