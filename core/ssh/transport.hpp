#pragma once

// One SSH-2 connection over libssh in non-blocking mode, driven by Asio, carrying one session
// channel with the "sftp" subsystem as a ByteStream. It knows nothing of SFTP itself: the SFTP
// connect (core/sftp) puts a request channel on top of it.
//
// libssh is not re-entrant per session, and two coroutines waiting on one socket can lose a
// wake-up (one drains the window adjust the other waits for). So every libssh call happens on
// one strand: first by the connect steps, then by one pump coroutine. Writers queue their bytes
// and are resumed by the pump; a transfer stream appends its packets to the same output buffer
// and does not wait for them. The pump reads, writes, flushes and sends keepalives.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <libssh/libssh.h>

#include "core/base/log.hpp"
#include "core/base/options.hpp"
#include "core/runtime/byte_stream.hpp"
#include "core/ssh/ssh_key.hpp"

namespace olvex {

// Timings of one SSH connection; tests shorten them.
struct SshTimings {
    // A keepalive goes out after this long without anything received; the connection ends when
    // the interval passes `keepalive_max` + 1 times in a row in silence.
    Clock::duration keepalive_interval = std::chrono::seconds(30);
    int keepalive_max = 3;
};

class SshTransport final : public ByteStream, public std::enable_shared_from_this<SshTransport> {
public:
    // The channel window: what the server may send ahead of what the pump has taken. A download
    // keeps up to 64 READs of 32 KiB in flight, and a smaller window would cap it at one window
    // per round trip on a link with latency. libssh opens its window only to 1,280,000 bytes, and
    // again only once it has fallen below half of that; a read that asks for more than the window
    // and what libssh holds unread opens it to what the read asks, which is how the pump keeps it.
    static constexpr std::uint32_t window_size = 4 * 1024 * 1024;

    // Counts kept for tests and diagnostics.
    struct Stats {
        int keepalives_sent = 0;     // all keepalives of the connection
        int unanswered = 0;          // keepalives of the current run of silent intervals
        int silent_intervals = 0;    // current run of keepalive intervals with nothing received
        bool ended_by_keepalive = false;
        std::uint16_t local_port = 0;  // the client end of the TCP connection
    };

    // `strand` must be a strand: every member runs on it. `blocking` is the runtime's pool for
    // blocking work: the sign-in reads the private key there (an encrypted key takes up to seconds
    // of key derivation by design). `send_timeout` bounds each write.
    SshTransport(asio::any_io_executor strand, asio::any_io_executor blocking, SshTimings timings,
                 Clock::duration send_timeout);
    ~SshTransport() override;

    // TCP connect, key exchange, host-key check against `options.trust.host_key_pin` (before any
    // authentication is sent), sign-in, session channel and "sftp" subsystem; then starts the
    // pump. Must run on the strand. Cancelling it leaves the transport to be closed by its owner.
    Task<Status> open(const ConnectOptions& options, const Transcript& transcript);

    Task<Status> write(std::vector<std::uint8_t> data) override;
    Status append(std::span<const std::span<const std::uint8_t>> parts) override;
    Task<std::vector<std::uint8_t>> read() override;
    void close() override;
    Task<void> shutdown() override;
    // The pump hands each piece it takes from libssh straight to `sink`, on the strand.
    bool set_sink(std::shared_ptr<ByteSink> sink) override;

    [[nodiscard]] Stats stats() const;
    [[nodiscard]] const asio::any_io_executor& strand() const { return strand_; }

private:
    // A `write` waiting for its bytes to reach libssh.
    struct PendingWrite {
        std::uint64_t end = 0;  // done once this many bytes of the stream were handed to libssh
        bool done = false;
        std::optional<Error> error;
        asio::steady_timer signal;  // cancelled by the pump when done; its expiry is the send deadline
        PendingWrite(asio::any_io_executor ex, std::uint64_t e) : end(e), signal(ex) {}
    };

    Task<Status> connect_tcp(const ConnectOptions& options);
    Status setup_session(const ConnectOptions& options);
    // Waits until the socket is ready for what libssh needs next; false when cancelled or failed.
    Task<bool> wait_socket();
    Task<Status> sign_in(const ConnectOptions& options, const Transcript& transcript);
    // Reads the private key on the blocking pool and waits for it on the strand; a cancelled wait
    // returns at once and leaves the read to end by itself.
    Task<Result<keys::SshKey>> import_key(const Auth::Key& key);

    Task<Status> write_on_strand(std::vector<std::uint8_t> data);
    Task<std::vector<std::uint8_t>> read_on_strand();
    Task<void> shutdown_on_strand();
    Task<void> pump();
    Task<void> ticker();
    // One round of pump work without waiting; false once the connection ended.
    bool read_channel();
    // One read from the channel that keeps its window open; libssh's count, 0, SSH_EOF or SSH_ERROR.
    int read_some();
    void write_queued();
    void keepalive();
    // Ends the connection: fails queued writes with `reason`, wakes the reader with the end.
    void end(std::string reason);
    void kick();
    // Puts bytes at the end of `out_` and wakes a pump that sleeps on the socket.
    void queue_out(std::span<const std::uint8_t> bytes);
    void release();

    asio::any_io_executor strand_;
    asio::any_io_executor blocking_;
    SshTimings timings_;
    Clock::duration send_timeout_;
    asio::ip::tcp::socket sock_;
    asio::steady_timer reader_signal_;
    asio::steady_timer drained_;  // cancelled when the reader has taken the queue below its limit
    asio::steady_timer tick_;
    ssh_session session_ = nullptr;
    ssh_channel channel_ = nullptr;
    int lib_fd_ = -1;  // our dup() of the socket, handed to libssh
    bool fd_given_ = false;  // libssh took lib_fd_ (SSH_OPTIONS_FD)
    ssh_counter_struct socket_counter_{};
    // One read takes at most what it asks for: `read_size` usually, the whole window when it opens
    // the window again. Pages the reads never reach are never touched.
    static constexpr std::uint32_t read_size = 64 * 1024;
    std::unique_ptr<std::uint8_t[]> read_buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(window_size);
    std::uint32_t credit_ = 0;  // what the window and libssh's unread data can still bring, as counted

    std::shared_ptr<ByteSink> sink_;  // once set, `inbound_` stays empty
    // Everything to send, in order: `write`s and `append`s alike, so packets never interleave.
    // Bytes before `out_pos_` went to libssh; the buffer is kept and reused.
    std::vector<std::uint8_t> out_;
    std::size_t out_pos_ = 0;
    std::uint64_t out_taken_ = 0;  // bytes of the stream handed to libssh so far
    std::deque<std::shared_ptr<PendingWrite>> writes_;
    bool pump_asleep_ = false;  // the pump waits for the socket to become readable
    std::deque<std::vector<std::uint8_t>> inbound_;
    std::size_t unread_ = 0;  // bytes in `inbound_`
    bool pump_running_ = false;
    bool ended_ = false;
    bool goodbye_ = false;         // say goodbye (channel close, disconnect) when ending
    bool keepalive_due_ = false;
    bool keepalive_outstanding_ = false;
    bool window_blocked_ = false;
    std::uint64_t last_in_bytes_ = 0;
    std::uint64_t read_mark_ = 0;  // libssh's socket count when the pump last drained the channel
    std::string end_reason_;
    std::unique_ptr<asio::steady_timer> pump_done_;  // cancelled when the pump has released libssh

    std::atomic<int> keepalives_sent_{0};
    std::atomic<int> silent_intervals_{0};
    std::atomic<int> unanswered_{0};
    std::atomic<std::uint16_t> local_port_{0};
    std::atomic<bool> ended_by_keepalive_{false};
};

}  // namespace olvex
