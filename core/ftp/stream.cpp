#include "core/ftp/stream.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace olvex {

// --- session cache ---------------------------------------------------------------------------

namespace {

int cache_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL hands over one reference when this returns 1.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* cache = static_cast<TlsSessionCache*>(SSL_get_ex_data(ssl, cache_index()));
    if (!cache) return 0;
    cache->store(session);
    return 1;
}

}  // namespace

TlsSessionCache::~TlsSessionCache() {
    if (control_) SSL_SESSION_free(control_);
}

void TlsSessionCache::store(SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    if (control_) SSL_SESSION_free(control_);
    control_ = session;
}

void TlsSessionCache::apply(SSL* ssl) const {
    std::lock_guard lock(mutex_);
    if (!control_ || !SSL_SESSION_is_resumable(control_)) return;
    // A copy: after a resumed TLS 1.3 handshake OpenSSL marks the offered session not resumable
    // (a ticket is meant for one use), and the next data connection must offer it again.
    SSL_SESSION* copy = SSL_SESSION_dup(control_);
    if (!copy) return;
    SSL_set_session(ssl, copy);
    SSL_SESSION_free(copy);
}

bool TlsSessionCache::empty() const {
    std::lock_guard lock(mutex_);
    return control_ == nullptr;
}

void TlsSessionCache::install(SSL_CTX* ctx) {
    // The client cache mode makes OpenSSL call the callback; the internal store stays off because
    // the session object, not the context, decides which session a data connection offers.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &on_new_session);
}

void TlsSessionCache::attach(SSL* ssl, TlsSessionCache* cache) { SSL_set_ex_data(ssl, cache_index(), cache); }

TlsParts TlsParts::over(std::shared_ptr<TlsConfig> config, std::string server_name) {
    TlsSessionCache::install(config->context().native_handle());
    return TlsParts{std::move(server_name), std::move(config), std::make_shared<TlsSessionCache>()};
}

// --- stream ----------------------------------------------------------------------------------

FtpStream::FtpStream(tcp::socket socket) : tcp_(std::make_unique<tcp::socket>(std::move(socket))) {}

FtpStream::FtpStream(std::unique_ptr<TlsStream> tls, std::shared_ptr<TlsSessionCache> sessions)
    : tls_(std::move(tls)), sessions_(std::move(sessions)) {}

FtpStream::~FtpStream() {
    // The SSL object may outlive nothing it points at: detach it from the cache first.
    if (tls_) TlsSessionCache::attach(tls_->native_handle(), nullptr);
}

bool FtpStream::is_open() const {
    if (tls_) return tls_->lowest_layer().is_open();
    return tcp_ && tcp_->is_open();
}

tcp::socket& FtpStream::socket() { return tls_ ? tls_->next_layer() : *tcp_; }

namespace {

// The socket under a direct TLS session. OpenSSL's own socket BIO writes with write(2), which
// raises SIGPIPE (and ends the process) on a connection the peer has reset; this one sends with
// MSG_NOSIGNAL, so that is an EPIPE like any other network error.
int socket_of(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int socket_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(socket_of(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int socket_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(socket_of(bio), data, static_cast<std::size_t>(size), 0);
    if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long socket_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "olvex socket");
        if (m) {
            BIO_meth_set_write(m, socket_write);
            BIO_meth_set_read(m, socket_read);
            BIO_meth_set_ctrl(m, socket_ctrl);
        }
        return m;
    }();
    return method;
}

}  // namespace

bool FtpStream::go_direct() {
    if (!tls_ || direct_) return direct_;
    SSL* ssl = tls_->native_handle();
    // The engine's memory BIO pair must be empty both ways: what it holds would be lost.
    BIO* inner = SSL_get_rbio(ssl);
    if (!SSL_is_init_finished(ssl) || SSL_has_pending(ssl) || BIO_ctrl_pending(inner) > 0 ||
        BIO_ctrl_wpending(SSL_get_wbio(ssl)) > 0)
        return false;
    const BIO_METHOD* method = socket_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) return false;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket().native_handle())));
    BIO_set_init(bio, 1);
    boost::system::error_code ec;
    socket().native_non_blocking(true, ec);
    if (ec) {
        BIO_free(bio);
        return false;
    }
    // The engine keeps the other half of its pair, which is freed with it.
    SSL_set_bio(ssl, bio, bio);
    direct_ = true;
    return true;
}

Task<std::pair<boost::system::error_code, std::size_t>> FtpStream::read_some(asio::mutable_buffer buffer) {
    if (direct_) co_return std::pair{boost::system::error_code(asio::error::operation_not_supported), std::size_t{0}};
    if (tls_) {
        auto [ec, n] = co_await tls_->async_read_some(buffer, use_nothrow);
        co_return std::pair{ec, n};
    }
    if (!tcp_) co_return std::pair{boost::system::error_code(asio::error::not_connected), std::size_t{0}};
    auto [ec, n] = co_await tcp_->async_read_some(buffer, use_nothrow);
    if (ec == asio::error::eof) peer_closed_ = true;
    co_return std::pair{ec, n};
}

Task<boost::system::error_code> FtpStream::write_all(asio::const_buffer buffer) {
    if (direct_) co_return boost::system::error_code(asio::error::operation_not_supported);
    if (tls_) {
        auto [ec, n] = co_await asio::async_write(*tls_, buffer, use_nothrow);
        co_return ec;
    }
    if (!tcp_) co_return boost::system::error_code(asio::error::not_connected);
    auto [ec, n] = co_await asio::async_write(*tcp_, buffer, use_nothrow);
    co_return ec;
}

namespace {

// Reads and drops until the peer closes or a read fails.
Task<void> drain(tcp::socket& socket) {
    std::array<char, 1024> scratch;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_nothrow);
        if (ec) co_return;
    }
}

Task<void> tls_close(FtpStream::TlsStream& tls) {
    // Asio's shutdown sends the close_notify and then waits for the peer's (or its close).
    auto [ec] = co_await tls.async_shutdown(use_nothrow);
    (void)ec;
}

}  // namespace

Task<void> FtpStream::send_close_notify() {
    SSL* ssl = tls_->native_handle();
    for (;;) {
        ERR_clear_error();
        int r = SSL_shutdown(ssl);
        if (r >= 0) break;
        int code = SSL_get_error(ssl, r);
        if (code != SSL_ERROR_WANT_WRITE) break;
        auto [ec] = co_await socket().async_wait(tcp::socket::wait_write, use_nothrow);
        if (ec) break;
    }
    // Nothing of a failed alert is left for the next TLS call on this thread to trip over.
    ERR_clear_error();
}

Task<void> FtpStream::shutdown(Clock::duration limit) {
    if (!is_open()) co_return;
    auto deadline = Clock::now() + limit;
    if (direct_) {
        // Our close_notify goes out whole, waiting for room if the socket is full (vsftpd fails an
        // upload that ends without one). What the peer still sends, its own close_notify among
        // it, is drained below as on a plain connection.
        co_await with_timeout(send_close_notify(), limit);
    } else if (tls_) {
        co_await with_timeout(tls_close(*tls_), limit);
    }
    tcp::socket& s = socket();
    if (s.is_open()) {
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
        auto left = deadline - Clock::now();
        if (left > Clock::duration::zero() && (!tls_ || direct_) && !peer_closed_) co_await with_timeout(drain(s), left);
    }
    close();
}

void FtpStream::close() {
    boost::system::error_code ignored;
    if (tls_) {
        // Freed without a shutdown, OpenSSL would count the connection's TLS session as bad and
        // mark it not resumable. Dropping a connection on purpose is no sign of a bad session (a
        // fatal alert already invalidates one when it happens).
        SSL_set_shutdown(tls_->native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        tls_->lowest_layer().close(ignored);
    }
    if (tcp_) tcp_->close(ignored);
}

tcp::socket FtpStream::release_socket() && {
    tcp::socket s = std::move(*tcp_);
    tcp_.reset();
    return s;
}

void set_no_delay(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

// --- handshake -------------------------------------------------------------------------------

namespace {

Task<boost::system::error_code> run_handshake(FtpStream::TlsStream& tls) {
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_nothrow);
    co_return ec;
}

}  // namespace

Task<Result<FtpStream>> tls_handshake(FtpStream stream, const TlsParts& parts, Clock::duration limit,
                                      bool resume) {
    if (stream.is_tls() || !stream.is_open())
        co_return fail(ErrorKind::Internal, "TLS handshake failed: the stream is not a plain TCP stream");
    auto tls = std::make_unique<FtpStream::TlsStream>(std::move(stream).release_socket(), parts.config->context());
    SSL* ssl = tls->native_handle();
    TlsSessionCache::attach(ssl, resume ? nullptr : parts.sessions.get());
    FtpStream out(std::move(tls), parts.sessions);
    if (auto st = parts.config->prepare(ssl, parts.server_name); !st) co_return fail(std::move(st.error()));
    if (resume) parts.sessions->apply(ssl);
    // `out` owns the TLS stream for the whole wait: a timed-out handshake is cancelled and awaited
    // by with_timeout before `out` can go away.
    auto ec = co_await with_timeout(run_handshake(out.tls_stream()), limit);
    if (!ec) co_return fail(ErrorKind::Timeout, "the TLS handshake timed out");
    if (*ec) co_return fail(parts.config->handshake_error(*ec));
    co_return std::move(out);
}

bool is_clean_end(const boost::system::error_code& ec, bool is_protected) {
    return is_protected && ec == asio::ssl::error::stream_truncated;
}

}  // namespace olvex
