#include "core/ssh/transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <libssh/server.h>  // ssh_send_keepalive: declared there, works for clients too

#include "core/base/host.hpp"
#include "core/ssh/ssh_key.hpp"
#include "core/trust/trust.hpp"

namespace olvex {

namespace {

using tcp = asio::ip::tcp;

constexpr std::uint64_t rekey_bytes = 1ULL << 30;
constexpr std::uint32_t rekey_seconds = 3600;
// One channel write hands libssh at most this much, so its output buffer stays small.
constexpr std::size_t write_slice = 64 * 1024;
// What the channel's reader may leave unread before the pump takes nothing more from the server.
// libssh opens the channel window again as data is taken from it, so without this a reader slower
// than the server, or one that has stopped, would come to hold everything the server sends. The
// replies to the most requests a transfer keeps in flight (64 of 32 KiB) fit in it many times.
constexpr std::size_t max_unread_bytes = 8 * 1024 * 1024;
// The pump asks libssh to open the window again once its count says less than this is left
// below `SshTransport::window_size`: one window adjust per this much taken, and the window never
// falls below the ring of a download.
constexpr std::uint32_t window_slack = 1024 * 1024;
static_assert(SshTransport::window_size - window_slack > 64 * (32 * 1024 + 13), "the window must hold the ring");
// libssh 0.10 takes at most this much from the socket per poll. A read that filled it may have
// left more behind, which is taken at once rather than after another trip through the reactor
// (that trip is the most expensive thing in the pump: about eight of them per 32 KiB reply).
constexpr std::uint64_t libssh_read_size = 4096;

void init_libssh_once() {
    static std::once_flag once;
    std::call_once(once, [] { ssh_init(); });
}

std::string lib_error(ssh_session s) {
    const char* e = s ? ssh_get_error(s) : nullptr;
    return (e && *e) ? std::string(e) : std::string("unknown error");
}

}  // namespace

SshTransport::SshTransport(asio::any_io_executor strand, asio::any_io_executor blocking, SshTimings timings,
                           Clock::duration send_timeout)
    : strand_(std::move(strand)),
      blocking_(std::move(blocking)),
      timings_(timings),
      send_timeout_(send_timeout),
      sock_(strand_),
      reader_signal_(strand_, Clock::time_point::max()),
      drained_(strand_, Clock::time_point::max()),
      tick_(strand_) {}

SshTransport::~SshTransport() { release(); }

void SshTransport::release() {
    if (channel_) {
        if (goodbye_) ssh_channel_close(channel_);
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (session_) {
        // Who closes the socket given with SSH_OPTIONS_FD (settled by ssh_fd_live_test): libssh
        // itself on some failures, and then ssh_get_fd() says -1; ssh_free alone closes a still
        // open one; ssh_disconnect followed by ssh_free leaves it open, ours to close.
        const int fd = ssh_get_fd(session_);
        if (goodbye_) ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
        if (!fd_given_) {
            if (lib_fd_ != -1) ::close(lib_fd_);
        } else if (goodbye_ && fd != -1) {
            ::close(fd);
        }
        lib_fd_ = -1;
    } else if (lib_fd_ != -1) {
        ::close(lib_fd_);
        lib_fd_ = -1;
    }
    boost::system::error_code ec;
    sock_.close(ec);
}

SshTransport::Stats SshTransport::stats() const {
    return Stats{keepalives_sent_.load(), unanswered_.load(), silent_intervals_.load(), ended_by_keepalive_.load(),
                 local_port_.load()};
}

// ---------------------------------------------------------------- connect

Task<Status> SshTransport::connect_tcp(const ConnectOptions& options) {
    tcp::resolver resolver(strand_);
    const std::string host(host_for_connect(options.host));
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(options.port), use_nothrow);
    if (rec) co_return fail(Error::network("SSH connection failed", rec));
    auto [cec, ep] = co_await asio::async_connect(sock_, endpoints, use_nothrow);
    if (cec) co_return fail(Error::network("SSH connection failed", cec));
    boost::system::error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    auto local = sock_.local_endpoint(ec);
    if (!ec) local_port_ = local.port();
    co_return Status{};
}

Status SshTransport::setup_session(const ConnectOptions& options) {
    init_libssh_once();
    // libssh gets its own descriptor of the socket: it closes that one on some failures, which
    // must never close the descriptor Asio waits on (or one reused by another connection).
    lib_fd_ = ::fcntl(sock_.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (lib_fd_ < 0) {
        return fail(Error::network("SSH connection failed", std::error_code(errno, std::system_category())));
    }
    session_ = ssh_new();
    if (!session_) return fail(Error::network("SSH connection failed", "out of memory"));
    socket_t fd = lib_fd_;
    const int no = 0;
    const int verbosity = SSH_LOG_NOLOG;
    const std::uint64_t rekey_data = rekey_bytes;
    const std::uint32_t rekey_time = rekey_seconds;
    const std::string host(host_for_connect(options.host));
    const unsigned int port = options.port;
    // Never read ssh_config (its Hostname, ProxyCommand or IdentityFile would silently change
    // this connection) nor known_hosts files: the pin is the only judge of the host key.
    if (ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
        ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) < 0 ||
        ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str()) < 0 ||
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port) < 0 ||
        ssh_options_set(session_, SSH_OPTIONS_USER, options.user.c_str()) < 0 ||
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") < 0 ||
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0 ||
        ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_data) < 0 ||
        ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_time) < 0)
        return fail(Error::network("SSH connection failed", lib_error(session_)));
    if (ssh_options_set(session_, SSH_OPTIONS_FD, &fd) < 0)
        return fail(Error::network("SSH connection failed", lib_error(session_)));
    fd_given_ = true;
    ssh_set_blocking(session_, 0);
    ssh_set_counters(session_, &socket_counter_, nullptr);
    return {};
}

Task<bool> SshTransport::wait_socket() {
    const int flags = ssh_get_poll_flags(session_);
    auto what = (flags & SSH_WRITE_PENDING) ? tcp::socket::wait_write : tcp::socket::wait_read;
    auto [ec] = co_await sock_.async_wait(what, use_nothrow);
    co_return !ec && !ended_;
}

Task<Status> SshTransport::open(const ConnectOptions& options, const Transcript& transcript) {
    if (auto st = co_await connect_tcp(options); !st) co_return st;
    if (auto st = setup_session(options); !st) co_return st;

    int rc;
    while ((rc = ssh_connect(session_)) == SSH_AGAIN)
        if (!co_await wait_socket()) co_return fail(Error::network("SSH connection failed", "cancelled"));
    if (rc != SSH_OK) co_return fail(Error::network("SSH connection failed", lib_error(session_)));

    // The key exchange is done and the server proved it holds the host key. Judge that key now,
    // before anything of the user's credentials is sent.
    ssh_key server_key = nullptr;
    if (ssh_get_server_publickey(session_, &server_key) != SSH_OK || !server_key)
        co_return fail(Error::network("SSH connection failed", lib_error(session_)));
    auto verdict = check_host_key(server_key, options.trust.host_key_pin);
    ssh_key_free(server_key);
    if (!verdict) co_return fail(verdict.error());

    if (auto st = co_await sign_in(options, transcript); !st) co_return st;

    channel_ = ssh_channel_new(session_);
    if (!channel_) co_return fail(Error::network("opening the SSH channel failed", lib_error(session_)));
    while ((rc = ssh_channel_open_session(channel_)) == SSH_AGAIN)
        if (!co_await wait_socket()) co_return fail(Error::network("opening the SSH channel failed", "cancelled"));
    if (rc != SSH_OK) co_return fail(Error::network("opening the SSH channel failed", lib_error(session_)));

    // libssh waits for the server's answer to the subsystem request, so a server without sftp
    // is reported here at once.
    while ((rc = ssh_channel_request_subsystem(channel_, "sftp")) == SSH_AGAIN)
        if (!co_await wait_socket()) co_return fail(Error::network("starting the sftp subsystem failed", "cancelled"));
    if (rc != SSH_OK) co_return fail(Error::network("starting the sftp subsystem failed", lib_error(session_)));

    last_in_bytes_ = socket_counter_.in_bytes;
    pump_running_ = true;
    pump_done_ = std::make_unique<asio::steady_timer>(strand_, Clock::time_point::max());
    asio::co_spawn(strand_, [self = shared_from_this()]() { return self->pump(); }, asio::detached);
    asio::co_spawn(strand_, [self = shared_from_this()]() { return self->ticker(); }, asio::detached);
    co_return Status{};
}

Task<Status> SshTransport::sign_in(const ConnectOptions& options, const Transcript& transcript) {
    auto refused = [] { return Error(ErrorKind::AuthFailed, "the server refused the user name or credentials"); };
    // "none" first: it makes sure the server's extension info (its signature algorithms) has been
    // read before libssh picks the RSA signature hash.
    int rc;
    while ((rc = ssh_userauth_none(session_, nullptr)) == SSH_AUTH_AGAIN)
        if (!co_await wait_socket()) co_return fail(Error::network("SSH authentication failed", "cancelled"));
    if (rc == SSH_AUTH_ERROR) co_return fail(Error::network("SSH authentication failed", lib_error(session_)));
    if (rc == SSH_AUTH_SUCCESS) co_return Status{};

    if (const auto* pw = std::get_if<Auth::Password>(&options.auth.value)) {
        transcript.info("SSH auth: password");
        while ((rc = ssh_userauth_password(session_, nullptr, pw->text.c_str())) == SSH_AUTH_AGAIN)
            if (!co_await wait_socket()) co_return fail(Error::network("SSH authentication failed", "cancelled"));
    } else {
        const auto& k = std::get<Auth::Key>(options.auth.value);
        transcript.info("SSH auth: public key");
        auto key = co_await import_key(k);
        if (!key) co_return fail(key.error());
        while ((rc = ssh_userauth_publickey(session_, nullptr, key->get())) == SSH_AUTH_AGAIN)
            if (!co_await wait_socket()) co_return fail(Error::network("SSH authentication failed", "cancelled"));
    }
    if (rc == SSH_AUTH_SUCCESS) co_return Status{};
    if (rc == SSH_AUTH_ERROR) co_return fail(Error::network("SSH authentication failed", lib_error(session_)));
    co_return fail(refused());  // denied or partial
}

namespace {

// One key read on the blocking pool. It owns copies of the secrets (wiped when it goes), so it may
// outlive the sign-in that asked for it.
struct KeyImport {
    KeyImport(const asio::any_io_executor& strand, const Auth::Key& key)
        : text(key.private_key), passphrase(key.passphrase), done(strand, Clock::time_point::max()) {}
    KeyImport(const KeyImport&) = delete;
    KeyImport& operator=(const KeyImport&) = delete;
    ~KeyImport() {
        keys::wipe(text);
        if (passphrase) keys::wipe(*passphrase);
    }

    std::string text;
    std::optional<std::string> passphrase;
    std::optional<Result<keys::SshKey>> result;  // set on the strand
    asio::steady_timer done;                     // cancelled on the strand once `result` is set
};

}  // namespace

Task<Result<keys::SshKey>> SshTransport::import_key(const Auth::Key& key) {
    auto job = std::make_shared<KeyImport>(strand_, key);
    asio::post(blocking_, [job, strand = strand_] {
        auto r = keys::import_private_key(job->text, job->passphrase);
        asio::post(strand, [job, r = std::move(r)]() mutable {
            job->result = std::move(r);
            job->done.cancel();
        });
    });
    co_await job->done.async_wait(use_nothrow);
    if (!job->result) co_return fail(Error::network("SSH authentication failed", "cancelled"));
    co_return std::move(*job->result);
}

// ---------------------------------------------------------------- the byte stream

Task<Status> SshTransport::write(std::vector<std::uint8_t> data) {
    co_return co_await asio::co_spawn(strand_, write_on_strand(std::move(data)), asio::use_awaitable);
}

Task<Status> SshTransport::write_on_strand(std::vector<std::uint8_t> data) {
    if (ended_ || !pump_running_)
        co_return fail(ErrorKind::Network, end_reason_.empty() ? std::string("the connection is closed") : end_reason_);
    queue_out(data);
    auto w = std::make_shared<PendingWrite>(strand_, out_taken_ + (out_.size() - out_pos_));
    w->signal.expires_after(send_timeout_);
    writes_.push_back(w);
    co_await w->signal.async_wait(use_nothrow);
    if (!w->done && !w->error) {
        // The peer took nothing for a whole time-out. Part of a packet may be out already, so
        // the stream cannot be trusted any more: end the connection.
        end("the server stopped taking data");
        co_return fail(ErrorKind::Timeout, "the server did not take the data in time");
    }
    if (w->error) co_return fail(*w->error);
    co_return Status{};
}

Status SshTransport::append(std::span<const std::span<const std::uint8_t>> parts) {
    if (ended_ || !pump_running_)
        return fail(ErrorKind::Network, end_reason_.empty() ? std::string("the connection is closed") : end_reason_);
    for (auto part : parts) queue_out(part);
    return {};
}

void SshTransport::queue_out(std::span<const std::uint8_t> bytes) {
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    // One wake-up per burst of appends: the pump takes all of them in its next step.
    if (pump_asleep_) {
        pump_asleep_ = false;
        kick();
    }
}

Task<std::vector<std::uint8_t>> SshTransport::read() {
    co_return co_await asio::co_spawn(strand_, read_on_strand(), asio::use_awaitable);
}

Task<std::vector<std::uint8_t>> SshTransport::read_on_strand() {
    while (inbound_.empty() && !ended_) {
        reader_signal_.expires_at(Clock::time_point::max());
        co_await reader_signal_.async_wait(use_nothrow);
    }
    if (inbound_.empty()) co_return std::vector<std::uint8_t>{};
    auto chunk = std::move(inbound_.front());
    inbound_.pop_front();
    unread_ -= chunk.size();
    // A pump that stopped for a full queue goes on again.
    if (unread_ < max_unread_bytes) drained_.cancel();
    co_return chunk;
}

bool SshTransport::set_sink(std::shared_ptr<ByteSink> sink) {
    asio::dispatch(strand_, [self = shared_from_this(), sink = std::move(sink)]() mutable {
        // What arrived before goes first, in order.
        for (const auto& chunk : self->inbound_) sink->on_bytes(chunk);
        self->inbound_.clear();
        self->unread_ = 0;
        self->drained_.cancel();
        if (self->ended_) {
            sink->on_end();
        } else {
            self->sink_ = std::move(sink);
        }
    });
    return true;
}

void SshTransport::close() {
    asio::post(strand_, [self = shared_from_this()] { self->end("the connection was closed"); });
}

Task<void> SshTransport::shutdown() {
    co_await asio::co_spawn(strand_, shutdown_on_strand(), asio::use_awaitable);
}

Task<void> SshTransport::shutdown_on_strand() {
    goodbye_ = true;
    end("the connection was closed");
    if (pump_done_) {
        // The pump releases libssh (channel close and disconnect) on its way out.
        while (pump_running_) co_await pump_done_->async_wait(use_nothrow);
    }
}

void SshTransport::kick() {
    boost::system::error_code ec;
    sock_.cancel(ec);
    drained_.cancel();
}

void SshTransport::end(std::string reason) {
    if (ended_) return;
    ended_ = true;
    end_reason_ = std::move(reason);
    for (auto& w : writes_) {
        if (!w->done) w->error = Error(ErrorKind::Network, end_reason_);
        w->signal.cancel();
    }
    writes_.clear();
    out_.clear();
    out_pos_ = 0;
    if (auto sink = std::move(sink_)) sink->on_end();
    reader_signal_.cancel();
    tick_.cancel();
    kick();
}

// ---------------------------------------------------------------- the pump

int SshTransport::read_some() {
    // With no sink the window never lets the server push past the unread bound: what libssh
    // may hold plus what waits in `inbound_` stays within `max_unread_bytes`.
    const std::size_t room = sink_ ? std::size_t{window_size} : max_unread_bytes - unread_;
    const auto target = static_cast<std::uint32_t>(std::min<std::size_t>(room, window_size));
    if (target > window_slack && credit_ < target - window_slack && !ssh_channel_is_eof(channel_) &&
        !ssh_channel_is_closed(channel_)) {
        // Asking for `target` opens the window to it (less what libssh holds unread, which this
        // read takes). The read takes only what is there, without waiting.
        const int n = ssh_channel_read_timeout(channel_, read_buf_.get(), target, 0, 0);
        credit_ = n > 0 ? target - static_cast<std::uint32_t>(n) : target;
        // A channel the server closed without its end of data is an end, as a plain read says.
        if (n == SSH_ERROR && ssh_channel_is_closed(channel_) && ssh_is_connected(session_)) return 0;
        return n;
    }
    const int n = ssh_channel_read_nonblocking(channel_, read_buf_.get(), read_size, 0);
    if (n > 0) credit_ -= std::min(credit_, static_cast<std::uint32_t>(n));
    return n;
}

bool SshTransport::read_channel() {
    bool got = false;
    bool all_taken = false;
    while (unread_ < max_unread_bytes) {
        const std::uint64_t before = socket_counter_.in_bytes;
        const int n = read_some();
        if (n > 0 && sink_) {
            sink_->on_bytes(std::span<const std::uint8_t>(read_buf_.get(), static_cast<std::size_t>(n)));
            continue;
        }
        if (n > 0) {
            inbound_.emplace_back(read_buf_.get(), read_buf_.get() + n);
            unread_ += static_cast<std::size_t>(n);
            got = true;
            continue;
        }
        if (n == SSH_ERROR) {
            end("the connection to the server was lost: " + lib_error(session_));
            break;
        }
        // Nothing decoded yet, but a full socket read means more may be waiting in the socket.
        if (n == 0 && socket_counter_.in_bytes - before >= libssh_read_size) continue;
        all_taken = true;
        break;  // 0 (nothing now) or SSH_EOF
    }
    read_mark_ = socket_counter_.in_bytes;
    if (got) reader_signal_.cancel();
    // While the queue is full libssh may still hold data of a channel the server has closed; the
    // end is seen once that data has been taken too.
    if (!ended_ && all_taken &&
        (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) || !ssh_is_connected(session_)))
        end("the server closed the connection");
    return !ended_;
}

void SshTransport::write_queued() {
    // Everything queued goes to libssh in one round; what is queued is bounded by the requests in
    // flight (a `write` waits for its bytes, a transfer keeps a window), so libssh's output buffer
    // stays as small as that.
    while (out_pos_ < out_.size() && !ended_) {
        const auto len = static_cast<std::uint32_t>(std::min(out_.size() - out_pos_, write_slice));
        int n = ssh_channel_write(channel_, out_.data() + out_pos_, len);
        if (n < 0) {
            end("the connection to the server was lost: " + lib_error(session_));
            return;
        }
        if (n == 0) {
            window_blocked_ = true;  // the server's window is full: wait for its adjust
            break;
        }
        out_pos_ += static_cast<std::size_t>(n);
        out_taken_ += static_cast<std::uint64_t>(n);
    }
    while (!writes_.empty() && writes_.front()->end <= out_taken_) {
        writes_.front()->done = true;
        writes_.front()->signal.cancel();
        writes_.pop_front();
    }
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    } else if (out_pos_ >= write_slice && out_pos_ * 2 >= out_.size()) {
        // Under a window that never empties the buffer, what was sent goes from its front.
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_pos_));
        out_pos_ = 0;
    }
}

void SshTransport::keepalive() {
    keepalive_due_ = false;
    const std::uint64_t in = socket_counter_.in_bytes;
    if (in != last_in_bytes_) {
        last_in_bytes_ = in;
        silent_intervals_ = 0;
        unanswered_ = 0;
        return;
    }
    const int silent = ++silent_intervals_;
    if (silent > timings_.keepalive_max) {
        ended_by_keepalive_ = true;
        end("the server stopped answering");
        return;
    }
    // libssh keeps one global request open at a time: a call while one is open only collects
    // its answer, so after an answered one a second call is needed to send anew.
    int rc = ssh_send_keepalive(session_);
    if (keepalive_outstanding_ && rc != SSH_AGAIN) rc = ssh_send_keepalive(session_);
    keepalive_outstanding_ = (rc == SSH_AGAIN);
    ++keepalives_sent_;
    ++unanswered_;
    if (!ssh_is_connected(session_)) end("the connection to the server was lost: " + lib_error(session_));
}

Task<void> SshTransport::ticker() {
    auto self = shared_from_this();
    while (!ended_) {
        tick_.expires_after(timings_.keepalive_interval);
        auto [ec] = co_await tick_.async_wait(use_nothrow);
        if (ended_) break;
        if (ec) continue;
        keepalive_due_ = true;
        kick();
    }
}

Task<void> SshTransport::pump() {
    auto self = shared_from_this();
    while (!ended_) {
        if (!read_channel()) break;
        if (keepalive_due_) keepalive();
        if (ended_) break;
        write_queued();
        if (ended_) break;

        // SSH_WRITE_PENDING is no test for bytes left unsent: libssh sets it on every send and
        // clears it only at its next poll. A flush that cannot finish is.
        const int flushed = ssh_blocking_flush(session_, 0);
        if (flushed == SSH_ERROR) {
            end("the connection to the server was lost: " + lib_error(session_));
            break;
        }
        // Writing and flushing poll the socket and may have read from it: what libssh holds now
        // would wait for a socket that may stay quiet.
        if (socket_counter_.in_bytes != read_mark_) continue;
        if (flushed == SSH_AGAIN) {
            co_await sock_.async_wait(tcp::socket::wait_write, use_nothrow);
            continue;
        }
        // Bytes of ours still queued and room to send them: go round again at once instead of
        // sleeping on a socket that may stay quiet.
        if (out_pos_ < out_.size() && !window_blocked_) continue;
        if (keepalive_due_) continue;
        if (unread_ >= max_unread_bytes) {
            // The reader is behind: wait for it (or for a write, a keepalive, the end) instead of
            // the socket, which stays readable while nothing is taken from it.
            drained_.expires_at(Clock::time_point::max());
            co_await drained_.async_wait(use_nothrow);
            continue;
        }
        pump_asleep_ = true;
        co_await sock_.async_wait(tcp::socket::wait_read, use_nothrow);
        pump_asleep_ = false;
        window_blocked_ = false;
    }
    release();
    pump_running_ = false;
    if (pump_done_) pump_done_->cancel();
}

}  // namespace olvex
