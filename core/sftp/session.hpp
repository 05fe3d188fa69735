#pragma once

// An SFTP version 3 session: request ids, the table of waiting requests, the reply reader that
// cuts the channel's bytes into packets and hands each reply to its waiter (matched by id, never
// by order), the version exchange, and the file operations built on them.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/base/log.hpp"
#include "core/base/options.hpp"
#include "core/proto/sftp.hpp"
#include "core/proto/sftp_reply.hpp"
#include "core/runtime/async.hpp"
#include "core/runtime/byte_stream.hpp"
#include "core/ssh/transport.hpp"

namespace olvex {

namespace sftp {

// The most requests one transfer keeps in flight, and the data of one READ or WRITE.
inline constexpr std::size_t max_in_flight = 64;
inline constexpr std::size_t chunk_size = 32768;

// OpenSSH's rename that replaces an existing target atomically.
inline constexpr std::string_view posix_rename_extension = "posix-rename@openssh.com";

// A one-shot reply slot: one value, or closed when its request can no longer be answered.
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;

// Wakes the one task that runs a session's transfer stream.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One request of a transfer stream (READ or WRITE). It has no waiter of its own: it sits in the
// session's ring, keyed by its id, until its reply fills it in, and the stream retires the ring
// oldest first.
struct Streamed {
    std::uint32_t id = 0;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    // Where a READ's data goes, straight from the received packet (room for `length` bytes).
    std::uint8_t* dest = nullptr;
    bool answered = false;
    std::uint8_t type = 0;  // of the reply
    bool placed = false;    // its DATA went to `dest`: `got` bytes
    std::uint32_t got = 0;
    // Any other reply's payload (STATUS, or DATA that did not fit), kept to be judged.
    proto::Bytes payload;
};

// What the oldest request of a stream is up to.
enum class Front : std::uint8_t { answered, waiting, empty };

// The state a session shares with its reply reader.
class Shared {
public:
    explicit Shared(asio::any_io_executor ex)
        : ex_(ex), watch_(std::make_shared<asio::steady_timer>(ex, Clock::time_point::max())) {}

    // Takes the next request id (wraps after 0xFFFFFFFF).
    std::uint32_t take_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

    // Registers a waiter for `id`; fails with the close reason once the reader has stopped. An
    // older waiter under the same id (after the counter wrapped) is closed.
    Result<std::shared_ptr<ReplyChannel>> insert_pending(std::uint32_t id);
    // Forgets the waiter of `id` (a request that could not be sent).
    void remove_pending(std::uint32_t id);
    // Routes one packet body (type byte first) to its waiter; anything unmatched is dropped.
    void dispatch(proto::ByteView body);
    // Stops for good: keeps the first reason and closes every waiter.
    void close(std::string reason);
    // The reason the reader stopped, if it has.
    std::optional<std::string> close_error() const;

    // The one deadline of the session: when requests wait and nothing has come from the server for
    // `limit`, every waiting request fails with the time-out (its late reply is dropped) and the
    // session stays usable. Gives the time to look again. Runs on the session's executor.
    Clock::time_point expire_stalled(Clock::duration limit);
    // The timer of the deadline's watch; `close` wakes it.
    [[nodiscard]] asio::steady_timer& watch_timer() { return *watch_; }

    // --- the transfer stream: at most one at a time, its requests in a ring of `max_in_flight` ---
    // Starts one whose wake-ups go to `ex`; fails with the close reason once the reader stopped.
    [[nodiscard]] Status stream_open(asio::any_io_executor ex);
    // Ends it; replies still to come for its requests are dropped.
    void stream_close();
    // Tracks a request sent (or about to be: its reply may come before the send returns).
    [[nodiscard]] Status stream_push(std::uint32_t id, std::uint64_t offset, std::uint32_t length,
                                     std::uint8_t* dest);
    // Forgets every request in flight (their replies are dropped).
    void stream_drop();
    // Takes the oldest request once answered (swapping `out`'s payload buffer in for reuse); when
    // it waits, the next reply to it wakes `stream_wait`. Fails with the close reason, or with the
    // time-out when the deadline struck.
    [[nodiscard]] Result<Front> stream_front(Streamed& out);
    [[nodiscard]] std::size_t stream_in_flight() const;
    // Waits for the next wake-up: a reply to the oldest request, the end, the deadline, or
    // `stream_wake`. May return for nothing; callers look again.
    Task<void> stream_wait();
    // Wakes the stream's task (its local file step is done). Any thread.
    void stream_wake();

private:
    asio::any_io_executor ex_;
    std::atomic<std::uint32_t> next_id_{1};
    std::shared_ptr<asio::steady_timer> watch_;
    mutable std::mutex mutex_;
    std::optional<std::string> close_error_;
    std::unordered_map<std::uint32_t, std::shared_ptr<ReplyChannel>> pending_;
    // The last reply, or the request that found nobody waiting; the deadline counts from here.
    Clock::time_point progress_{};

    // Fills in the streamed request of `id`; false when there is none.
    bool stream_answer(std::uint32_t id, std::uint8_t type, proto::ByteView payload);
    bool stream_waits_for_server() const;

    std::array<Streamed, max_in_flight> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::shared_ptr<WakeChannel> wake_;
    bool front_waited_ = false;    // the stream's task sleeps until the oldest request is answered
    bool stream_timed_out_ = false;
};

// The receiving end of one request.
struct ReplyReceiver {
    std::uint32_t id = 0;
    std::shared_ptr<ReplyChannel> channel;
};

// Uploads keep WRITEs in flight and retire them oldest first.
struct InFlightWrite {
    std::deque<std::pair<ReplyReceiver, std::uint64_t>> queue;
    std::uint64_t acknowledged = 0;
};

}  // namespace sftp

class SftpSession {
public:
    using Handle = proto::Bytes;
    using Fields = std::function<void(proto::Writer&)>;

    // Opens an SFTP session: SSH connect, host-key check against the pin, sign-in, the "sftp"
    // subsystem, the version exchange. The whole connect is bounded by `options.timeout`; when
    // it passes, everything built so far is released and the result is kind timeout. `blocking`
    // is the runtime's blocking pool (the sign-in reads the private key there).
    static Task<Result<SftpSession>> connect(asio::any_io_executor ex, asio::any_io_executor blocking,
                                             ConnectOptions options, Transcript transcript, SshTimings timings = {});
    // The same over a transport not yet opened, made by the caller on a strand (tests keep it to
    // read its counts). The session takes over the duty to close it.
    static Task<Result<SftpSession>> connect(std::shared_ptr<SshTransport> transport, ConnectOptions options,
                                             Transcript transcript);

    // A session over any byte stream; `start` then runs the version exchange. Used by `connect`
    // and by tests with an in-memory peer. `ex` should be a strand: the reply reader runs on it.
    SftpSession(asio::any_io_executor ex, std::shared_ptr<ByteStream> stream, Transcript transcript,
                Clock::duration timeout);
    // An empty session that holds no connection (a target to move a real one into).
    SftpSession() = default;
    ~SftpSession();
    SftpSession(SftpSession&&) noexcept = default;
    SftpSession& operator=(SftpSession&&) noexcept;
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    // Starts the reply reader, sends INIT and reads VERSION.
    Task<Status> start();

    // --- the request machinery ---
    // Registers a waiter, builds the packet (type, a fresh id, then `fields`) and writes it.
    Task<Result<sftp::ReplyReceiver>> send(std::uint8_t type, Fields fields);
    // Waits for the reply under the session time-out.
    Task<Result<sftp::Reply>> await_reply(sftp::ReplyReceiver receiver);
    // `send`, then `await_reply`.
    Task<Result<sftp::Reply>> round_trip(std::uint8_t type, Fields fields);
    // Writes one finished packet; the reader must be running.
    Task<Status> send_request(proto::Bytes packet);
    Status read_version(const sftp::Reply& reply);
    // Retires the oldest in-flight WRITE: STATUS OK adds its bytes to `acknowledged`.
    Task<Status> await_ok(sftp::InFlightWrite& writes);

    // --- operations; each writes its info line to the transcript first ---
    Task<Result<std::string>> realpath(std::string path);                // "REALPATH {}"
    Task<Result<proto::Attrs>> stat(std::string path);                   // "STAT {}"
    Task<Result<proto::Attrs>> lstat(std::string path);                  // "LSTAT {}"
    Task<Result<proto::Attrs>> fstat(Handle handle);                     // "FSTAT"
    Task<Status> setstat(std::string path, proto::Attrs attrs);          // "SETSTAT {}"
    Task<Status> fsetstat(Handle handle, proto::Attrs attrs);            // "FSETSTAT"
    // "OPEN {path} {mode}", `mode` being the caller's word ("read", "write", "resume").
    Task<Result<Handle>> open(std::string path, std::uint32_t pflags, std::string_view mode,
                              proto::Attrs attrs = {});
    Task<Status> close_handle(Handle handle);                            // "CLOSE"
    Task<Result<Handle>> opendir(std::string path);                      // "OPENDIR {}"
    // "READDIR": the next names, or nothing at the end of the folder.
    Task<Result<std::optional<std::vector<sftp::Name>>>> readdir(Handle handle);
    Task<Status> mkdir(std::string path, proto::Attrs attrs = {});      // "MKDIR {}"
    Task<Status> rmdir(std::string path);                                // "RMDIR {}"
    Task<Status> remove(std::string path);                               // "REMOVE {}"
    // "POSIX-RENAME {} {}" when the server offers it (replaces the target), else "RENAME {} {}".
    Task<Status> rename(std::string from, std::string to);
    // A request whose one field is `path`, answered by STATUS OK; info line "{name} {path}".
    Task<Status> request_ok(std::string_view name, std::uint8_t type, std::string path);
    // Pipelined transfer requests (no info line each): the caller awaits their replies.
    Task<Result<sftp::ReplyReceiver>> start_read(const Handle& handle, std::uint64_t offset, std::uint32_t len);
    Task<Result<sftp::ReplyReceiver>> start_write(const Handle& handle, std::uint64_t offset, proto::ByteView data);

    // --- the transfer stream: requests appended to the stream's output, replies into the ring.
    // Must run on the session's executor (`executor()`), one stream at a time.
    [[nodiscard]] Status stream_begin() { return shared_->stream_open(ex_); }
    void stream_end() { shared_->stream_close(); }
    // A READ whose data is placed at `dest` (room for `len` bytes) as it arrives.
    [[nodiscard]] Status stream_read(const Handle& handle, std::uint64_t offset, std::uint32_t len,
                                     std::uint8_t* dest);
    // A WRITE of `data`, built straight from it into the stream's output.
    [[nodiscard]] Status stream_write(const Handle& handle, std::uint64_t offset, proto::ByteView data);
    [[nodiscard]] sftp::Shared& stream() { return *shared_; }
    [[nodiscard]] std::shared_ptr<sftp::Shared> shared_state() const { return shared_; }
    [[nodiscard]] const asio::any_io_executor& executor() const { return ex_; }

    // The orderly end: info line "SSH disconnect", the goodbye to the server, then release.
    Task<void> disconnect();

    [[nodiscard]] const std::set<std::string>& extensions() const { return extensions_; }
    [[nodiscard]] const Transcript& transcript() const { return transcript_; }
    [[nodiscard]] Clock::duration timeout() const { return timeout_; }

    friend std::ostream& operator<<(std::ostream& os, const SftpSession& s);

private:
    static Task<void> watch(std::shared_ptr<sftp::Shared> shared, Clock::duration limit);
    Status stream_send(std::uint8_t type, const Handle& handle, std::uint64_t offset, std::uint32_t len,
                       std::uint8_t* dest, proto::ByteView data);

    asio::any_io_executor ex_;
    std::shared_ptr<ByteStream> stream_;
    std::shared_ptr<sftp::Shared> shared_;
    Transcript transcript_;
    Clock::duration timeout_{};
    std::set<std::string> extensions_;
    proto::Bytes head_;  // a streamed request's header, built here each time
};

}  // namespace olvex
