/*
 * Speaks SFTP version 3 over a byte stream. A request takes an id, registers where its reply
 * should go, and is then written; the reader cuts incoming bytes into packets and dispatch routes
 * them by id. Single requests wait on a one-reply channel in the pending map, while bulk reads and
 * writes use a ring of slots that is emptied in request order. One mutex guards both, with the
 * close reason and the time of last progress. start has to come first: it installs the reader and
 * launches the watch that times out a silent server.
 */
#include "core/sftp/session.hpp"

#include <cstring>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>


namespace olvex {

using proto::Bytes;
using proto::ByteView;
using proto::Writer;

namespace sftp {

// Registers a waiter before its request is sent, so that a fast reply finds it. The channel holds
// one reply, which lets dispatch deliver before anyone receives.
Result<std::shared_ptr<ReplyChannel>> Shared::insert_pending(std::uint32_t id) {
    auto chan = std::make_shared<ReplyChannel>(ex_, 1);
    std::shared_ptr<ReplyChannel> older;
    {
        std::lock_guard lock(mutex_);
        if (close_error_) return fail(ErrorKind::Network, *close_error_);
        // After an idle spell progress_ is old, and the watch would fail a fresh request at its
        // next look. The first waiter therefore restarts the clock.
        if (pending_.empty()) progress_ = Clock::now();
        auto& slot = pending_[id];
        older = std::exchange(slot, chan);
    }
    if (older) older->close();
    return chan;
}

void Shared::remove_pending(std::uint32_t id) {
    std::shared_ptr<ReplyChannel> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        gone = std::move(it->second);
        pending_.erase(it);
    }
    gone->close();
}

// Takes one packet without its length prefix. VERSION carries no request id and goes to the waiter
// under id 0; other types need the type byte and four id bytes, or they are dropped. The id is
// big-endian: 65 00 00 01 02 in hex is type 101, id 258, with an empty payload.
void Shared::dispatch(ByteView body) {
    if (body.empty()) return;
    const std::uint8_t type = body[0];
    std::uint32_t id = 0;
    ByteView payload;
    if (type == proto::packet::version) {
        payload = body.subspan(1);
    } else {
        if (body.size() < 5) return;
        id = (std::uint32_t(body[1]) << 24) | (std::uint32_t(body[2]) << 16) | (std::uint32_t(body[3]) << 8) |
             std::uint32_t(body[4]);
        payload = body.subspan(5);
    }
    std::shared_ptr<ReplyChannel> chan;
    {
        std::lock_guard lock(mutex_);
        progress_ = Clock::now();
        if (count_ > 0 && type != proto::packet::version && stream_answer(id, type, payload)) return;
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        chan = std::move(it->second);
        pending_.erase(it);
    }
    // A waiter that timed out no longer receives; the reply then sits in the slot and goes with it.
    (void)chan->try_send(boost::system::error_code(), Reply{type, Bytes(payload.begin(), payload.end())});
}

// Ends the waits of both kinds. The reason is stored before the channels close, because
// await_reply asks for it as soon as its receive fails. The ring is left alone, so stream_front
// can still hand out answers that had already arrived.
void Shared::close(std::string reason) {
    std::unordered_map<std::uint32_t, std::shared_ptr<ReplyChannel>> gone;
    {
        std::lock_guard lock(mutex_);
        if (!close_error_) close_error_ = std::move(reason);
        gone.swap(pending_);
        if (wake_) (void)wake_->try_send(boost::system::error_code());
    }
    for (auto& [id, chan] : gone) chan->close();
    // The watch sees the close once it runs again; it runs on `ex_`, so the wake-up goes there.
    asio::post(ex_, [watch = watch_] { watch->cancel(); });
}

// Fails the waiting requests once the server has been silent for the whole limit, and returns when
// to look next. The clock is shared, so one reply gives the others more time too. With a limit of
// 30 s and progress last made at second 20, a look at second 30 returns 50; if nothing came by
// then, the waiters fail at that look.
Clock::time_point Shared::expire_stalled(Clock::duration limit) {
    const auto now = Clock::now();
    std::unordered_map<std::uint32_t, std::shared_ptr<ReplyChannel>> stalled;
    {
        std::lock_guard lock(mutex_);
        const bool stream_waits = stream_waits_for_server();
        if ((pending_.empty() && !stream_waits) || close_error_) return now + limit;
        if (now - progress_ < limit) return progress_ + limit;
        stalled.swap(pending_);
        if (stream_waits) {
            stream_timed_out_ = true;
            // Emptying the ring also cuts the link to the destination buffers: an answer that
            // arrives late finds no slot and is not copied anywhere. The flag stays up until the
            // next stream_open, so further pushes fail with the time-out.
            head_ = count_ = 0;
            if (wake_) (void)wake_->try_send(boost::system::error_code());
        }
        progress_ = now;
    }
    for (auto& [id, chan] : stalled)
        (void)chan->try_send(asio::error::timed_out, Reply{});
    return now + limit;
}

std::optional<std::string> Shared::close_error() const {
    std::lock_guard lock(mutex_);
    return close_error_;
}

// Starts a transfer with an empty ring. The wake channel is new each time, so a wake-up left over
// from an earlier transfer cannot end the first wait of this one.
Status Shared::stream_open(asio::any_io_executor ex) {
    auto wake = std::make_shared<WakeChannel>(std::move(ex), 1);
    std::lock_guard lock(mutex_);
    if (close_error_) return fail(ErrorKind::Network, *close_error_);
    wake_ = std::move(wake);
    head_ = count_ = 0;
    front_waited_ = false;
    stream_timed_out_ = false;
    return {};
}

// With count_ at 0 dispatch no longer looks into the ring, so answers still under way cannot write
// to the transfer's buffers.
void Shared::stream_close() {
    std::lock_guard lock(mutex_);
    wake_.reset();
    head_ = count_ = 0;
    front_waited_ = false;
}

// Reserves the next slot for a request about to be sent. The slots form a queue that wraps: in a
// ring of 8 with head_ 6 and count_ 3, the new slot is (6 + 3) % 8 = 1.
Status Shared::stream_push(std::uint32_t id, std::uint64_t offset, std::uint32_t length, std::uint8_t* dest) {
    std::lock_guard lock(mutex_);
    if (close_error_) return fail(ErrorKind::Network, *close_error_);
    if (stream_timed_out_) return fail(ErrorKind::Timeout, "the server did not answer in time");
    if (count_ == ring_.size()) return fail(ErrorKind::Internal, "too many requests in flight");
    if (pending_.empty() && !stream_waits_for_server()) progress_ = Clock::now();
    auto& slot = ring_[(head_ + count_) % ring_.size()];
    ++count_;
    slot.id = id;
    slot.offset = offset;
    slot.length = length;
    slot.dest = dest;
    slot.answered = false;
    slot.placed = false;
    slot.got = 0;
    slot.type = 0;
    slot.payload.clear();
    return {};
}

void Shared::stream_drop() {
    std::lock_guard lock(mutex_);
    head_ = count_ = 0;
}

// Hands out answers in the order of the requests, even when the server replies in another: if the
// second and third are answered but the first is not, the result is waiting. An answered front
// slot comes before the close error, so data received before the connection broke is not lost.
Result<Front> Shared::stream_front(Streamed& out) {
    std::lock_guard lock(mutex_);
    if (count_ > 0 && ring_[head_].answered) {
        auto& slot = ring_[head_];
        out.id = slot.id;
        out.offset = slot.offset;
        out.length = slot.length;
        out.dest = slot.dest;
        out.answered = true;
        out.type = slot.type;
        out.placed = slot.placed;
        out.got = slot.got;
        out.payload.swap(slot.payload);
        head_ = (head_ + 1) % ring_.size();
        --count_;
        return Front::answered;
    }
    if (close_error_) return fail(ErrorKind::Network, *close_error_);
    if (stream_timed_out_) return fail(ErrorKind::Timeout, "the server did not answer in time");
    if (count_ == 0) return Front::empty;
    // Set under the same lock that saw the front unanswered. An answer arriving before the caller
    // reaches stream_wait then leaves its wake-up in the channel, and the wait returns at once.
    front_waited_ = true;
    return Front::waiting;
}

std::size_t Shared::stream_in_flight() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// Sleeps until an answer to the front request, a time-out, a close or stream_wake. The result does
// not say which, so the caller has to ask stream_front again. The local pointer keeps the channel
// alive if stream_close resets wake_ during the wait.
Task<void> Shared::stream_wait() {
    std::shared_ptr<WakeChannel> wake;
    {
        std::lock_guard lock(mutex_);
        wake = wake_;
    }
    if (!wake) co_return;
    (void)co_await wake->async_receive(use_nothrow);
}

void Shared::stream_wake() {
    std::lock_guard lock(mutex_);
    if (wake_) (void)wake_->try_send(boost::system::error_code());
}

// Called by dispatch with the mutex held and at least one slot in use. When it returns false,
// dispatch tries the pending map.
bool Shared::stream_answer(std::uint32_t id, std::uint8_t type, ByteView payload) {
    // Ids in the ring rise one by one unless another request took one in between.
    std::size_t at = id - ring_[head_].id;
    // The guess is checked against the slot's id. With ids 10, 11, 12 in the ring, id 12 gives 2
    // and matches at once; with 10 and 12 it gives 2 again, which is past the end, and the scan
    // finds it at 1. An id below the first wraps to a huge number and is scanned for as well.
    if (at >= count_ || ring_[(head_ + at) % ring_.size()].id != id) {
        at = 0;
        while (at < count_ && ring_[(head_ + at) % ring_.size()].id != id) ++at;
        if (at == count_) return false;
    }
    auto& slot = ring_[(head_ + at) % ring_.size()];
    if (slot.answered) return false;
    slot.answered = true;
    slot.type = type;
    bool placed = false;
    if (type == proto::packet::data && slot.dest) {
        proto::Reader r(payload);
        auto data = r.bytes();
        // The data goes straight to the caller's buffer if it fits; more than was asked for would
        // run past dest, so such a reply keeps its raw payload instead. Fewer bytes are accepted,
        // and got records how many.
        if (data && data->size() <= slot.length) {
            std::memcpy(slot.dest, data->data(), data->size());
            slot.got = static_cast<std::uint32_t>(data->size());
            placed = true;
        }
    }
    slot.placed = placed;
    if (!placed) slot.payload.assign(payload.begin(), payload.end());
    // One wake-up per wait, and for the front slot alone: answers further back cannot be taken
    // yet.
    if (at == 0 && front_waited_ && wake_) {
        front_waited_ = false;
        (void)wake_->try_send(boost::system::error_code());
    }
    return true;
}

// Needs the mutex held. Answered slots that the caller has not collected do not count, so a slow
// caller is not mistaken for a silent server.
bool Shared::stream_waits_for_server() const {
    for (std::size_t i = 0; i < count_; ++i)
        if (!ring_[(head_ + i) % ring_.size()].answered) return true;
    return false;
}

}  // namespace sftp

SftpSession::SftpSession(asio::any_io_executor ex, std::shared_ptr<ByteStream> stream, Transcript transcript,
                         Clock::duration timeout)
    : ex_(ex),
      stream_(std::move(stream)),
      shared_(std::make_shared<sftp::Shared>(ex)),
      transcript_(std::move(transcript)),
      timeout_(timeout) {}

SftpSession::~SftpSession() {
    // Dropping a session ends its connection at once; the reader sees the end and stops.
    if (stream_) stream_->close();
}

// The old connection is closed explicitly, since dropping the pointer need not end a stream that
// others still hold. head_ is not moved: stream_send builds it anew for each request.
SftpSession& SftpSession::operator=(SftpSession&& other) noexcept {
    if (this != &other) {
        if (stream_) stream_->close();
        ex_ = std::move(other.ex_);
        stream_ = std::move(other.stream_);
        shared_ = std::move(other.shared_);
        transcript_ = std::move(other.transcript_);
        timeout_ = other.timeout_;
        extensions_ = std::move(other.extensions_);
    }
    return *this;
}

std::ostream& operator<<(std::ostream& os, const SftpSession& s) {
    os << "SftpSession { extensions: {";
    const char* sep = "";
    for (const auto& e : s.extensions_) {
        os << sep << '"' << e << '"';
        sep = ", ";
    }
    return os << "}, .. }";
}

namespace {

// The reply reader: cuts the channel's bytes into packets and routes each reply, right where the
// stream delivers them (in production inside the SSH pump's step, on the connection's strand).
class ReplyReader final : public ByteSink {
public:
    ReplyReader(std::shared_ptr<sftp::Shared> shared, std::weak_ptr<ByteStream> stream)
        : shared_(std::move(shared)), stream_(std::move(stream)) {}

    void on_bytes(std::span<const std::uint8_t> bytes) override {
        if (done_) return;
        // In place: a reply's data goes from the transport's receive buffer to where it belongs.
        framer_.feed_each(proto::ByteView(bytes.data(), bytes.size()),
                          [this](proto::ByteView body) { shared_->dispatch(body); });
        if (framer_.bad()) {
            done_ = true;
            // Waiters are failed before the stream is closed, so they report the bad packet and
            // not the end of the connection that follows from it.
            shared_->close("the server sent an invalid or oversized packet");
            // Nothing after a broken frame can be understood: end the connection too.
            if (auto stream = stream_.lock()) stream->close();
        }
    }
    void on_end() override {
        if (done_) return;
        done_ = true;
        shared_->close("the server closed the connection");
    }

private:
    std::shared_ptr<sftp::Shared> shared_;
    std::weak_ptr<ByteStream> stream_;  // the stream holds the reader
    proto::Framer framer_;
    bool done_ = false;
};

}  // namespace

// One timer serves the whole session. The coroutine holds the shared state and not the session, so
// it can outlive the session; it ends when close records a reason and cancels the timer.
Task<void> SftpSession::watch(std::shared_ptr<sftp::Shared> shared, Clock::duration limit) {
    // A zero limit would spin; such a session fails its waits at the first look anyway.
    limit = std::max<Clock::duration>(limit, std::chrono::milliseconds(1));
    auto& timer = shared->watch_timer();
    while (!shared->close_error()) {
        timer.expires_at(shared->expire_stalled(limit));
        co_await timer.async_wait(use_nothrow);
    }
}

Task<Status> SftpSession::start() {
    // The VERSION waiter is in place before the reader can deliver anything.
    auto version = shared_->insert_pending(0);
    if (!version) co_return fail(version.error());
    auto reader = std::make_shared<ReplyReader>(shared_, stream_);
    if (!stream_->set_sink(reader)) asio::co_spawn(ex_, drive(stream_, reader), asio::detached);
    // The watch starts before INIT is sent, so a server that says nothing at all ends in a
    // time-out as well.
    asio::co_spawn(ex_, watch(shared_, timeout_), asio::detached);
    auto sent = co_await send_request(Writer(proto::packet::init).u32(3).finish());
    if (!sent) {
        shared_->remove_pending(0);
        co_return fail(sent.error());
    }
    // A named receiver: g++ 12 destroys braced temporaries inside co_await arguments twice.
    sftp::ReplyReceiver rx{0, std::move(*version)};
    auto reply = co_await await_reply(std::move(rx));
    if (!reply) co_return fail(reply.error());
    co_return read_version(*reply);
}

Task<Status> SftpSession::send_request(Bytes packet) {
    // A packet beyond what servers accept would only make the server drop the channel.
    if (packet.size() > 4 + proto::max_packet)
        co_return fail(ErrorKind::Protocol, "the request is too large to send");
    auto r = co_await stream_->write(std::move(packet));
    if (!r) {
        if (r.error().kind == ErrorKind::Network)
            co_return fail(Error::network("sending to the server failed", r.error().message));
        co_return fail(r.error());
    }
    co_return Status{};
}

// Finishes once the request is written, not when it is answered, so a caller can have several
// under way and await their receivers later. fields adds what follows type and id, and may be
// empty.
Task<Result<sftp::ReplyReceiver>> SftpSession::send(std::uint8_t type, Fields fields) {
    const std::uint32_t id = shared_->take_id();
    auto chan = shared_->insert_pending(id);
    if (!chan) co_return fail(chan.error());
    Writer w(type);
    w.u32(id);
    if (fields) fields(w);
    auto sent = co_await send_request(w.finish());
    if (!sent) {
        shared_->remove_pending(id);
        co_return fail(sent.error());
    }
    co_return sftp::ReplyReceiver{id, std::move(*chan)};
}

Task<Result<sftp::Reply>> SftpSession::await_reply(sftp::ReplyReceiver receiver) {
    // No deadline of its own: the session's watch fails every waiting request when the server has
    // sent nothing for the whole time-out.
    auto chan = receiver.channel;
    auto [ec, reply] = co_await chan->async_receive(use_nothrow);
    if (ec == asio::error::timed_out) co_return fail(ErrorKind::Timeout, "the server did not answer in time");
    if (ec) {
        auto reason = shared_->close_error();
        co_return fail(ErrorKind::Network, reason ? *reason : std::string("the connection was closed"));
    }
    co_return std::move(reply);
}

Task<Result<sftp::Reply>> SftpSession::round_trip(std::uint8_t type, Fields fields) {
    auto rx = co_await send(type, std::move(fields));
    if (!rx) co_return fail(rx.error());
    co_return co_await await_reply(std::move(*rx));
}

// After the version number come pairs of extension name and data. The data is read just to step
// over it. extensions_ changes once the whole packet has parsed, and rename consults it.
Status SftpSession::read_version(const sftp::Reply& reply) {
    if (reply.type != proto::packet::version) return fail(ErrorKind::Protocol, "the server did not answer SFTP init");
    proto::Reader r(reply.payload);
    auto version = r.u32();
    if (!version) return fail(version.error().to_error());
    if (*version != 3)
        return fail(ErrorKind::Protocol,
                    "the server speaks SFTP version " + std::to_string(*version) + "; this client needs 3");
    std::set<std::string> names;
    while (r.remaining() > 0) {
        auto name = r.string();
        if (!name) return fail(name.error().to_error());
        auto data = r.bytes();
        if (!data) return fail(data.error().to_error());
        names.insert(std::move(*name));
    }
    std::string list;
    for (const auto& n : names) {
        if (!list.empty()) list += ", ";
        list += n;
    }
    transcript_.info("SFTP version 3, extensions: " + (list.empty() ? std::string("none") : list));
    extensions_ = std::move(names);
    return {};
}

// Waits for the oldest write in the queue. With writes of 32768 and 1000 bytes queued, the first
// call raises acknowledged by 32768 if the server said OK; a failed write adds nothing.
Task<Status> SftpSession::await_ok(sftp::InFlightWrite& writes) {
    if (writes.queue.empty()) co_return Status{};
    auto [rx, n] = std::move(writes.queue.front());
    writes.queue.pop_front();
    auto reply = co_await await_reply(std::move(rx));
    if (!reply) co_return fail(reply.error());
    auto ok = sftp::expect_ok(*reply);
    if (!ok) co_return fail(ok.error());
    writes.acknowledged += n;
    co_return Status{};
}

Task<Result<std::string>> SftpSession::realpath(std::string path) {
    transcript_.info("REALPATH " + path);
    auto reply = co_await round_trip(proto::packet::realpath, [&](Writer& w) { w.string(path); });
    if (!reply) co_return fail(reply.error());
    auto names = sftp::parse_names(*reply);
    if (!names) co_return fail(names.error());
    if (names->empty()) co_return fail(ErrorKind::Protocol, "REALPATH returned no name");
    co_return std::move(names->front().filename);
}

Task<Result<proto::Attrs>> SftpSession::stat(std::string path) {
    transcript_.info("STAT " + path);
    auto reply = co_await round_trip(proto::packet::stat, [&](Writer& w) { w.string(path); });
    if (!reply) co_return fail(reply.error());
    co_return sftp::expect_attrs(*reply);
}

Task<Result<proto::Attrs>> SftpSession::lstat(std::string path) {
    transcript_.info("LSTAT " + path);
    auto reply = co_await round_trip(proto::packet::lstat, [&](Writer& w) { w.string(path); });
    if (!reply) co_return fail(reply.error());
    co_return sftp::expect_attrs(*reply);
}

Task<Result<proto::Attrs>> SftpSession::fstat(Handle handle) {
    transcript_.info("FSTAT");
    auto reply = co_await round_trip(proto::packet::fstat, [&](Writer& w) { w.bytes(handle); });
    if (!reply) co_return fail(reply.error());
    co_return sftp::expect_attrs(*reply);
}

Task<Status> SftpSession::setstat(std::string path, proto::Attrs attrs) {
    transcript_.info("SETSTAT " + path);
    auto reply = co_await round_trip(proto::packet::setstat, [&](Writer& w) {
        w.string(path);
        proto::put_attrs(w, attrs);
    });
    if (!reply) co_return fail(reply.error());
    co_return sftp::expect_ok(*reply);
}

Task<Status> SftpSession::fsetstat(Handle handle, proto::Attrs attrs) {
    transcript_.info("FSETSTAT");
    auto reply = co_await round_trip(proto::packet::fsetstat, [&](Writer& w) {
        w.bytes(handle);
        proto::put_attrs(w, attrs);
    });
    if (!reply) co_return fail(reply.error());
    co_return sftp::expect_ok(*reply);
}

// mode is text for the transcript; what the server does is decided by pflags.
Task<Result<SftpSession::Handle>> SftpSession::open(std::string path, std::uint32_t pflags, std::string_view mode,
                                                    proto::Attrs attrs) {
    transcript_.info("OPEN " + path + " " + std::string(mode));
    auto reply = co_await round_trip(proto::packet::open, [&](Writer& w) {
        w.string(path).u32(pflags);
        proto::put_attrs(w, attrs);
    });
    if (!reply) co_return fail(reply.error());
    co_return sftp::expect_handle(*reply);
}

Task<Status> SftpSession::close_handle(Handle handle) {
    transcript_.info("CLOSE");
    auto reply = co_await round_trip(proto::packet::close, [&](Writer& w) { w.bytes(handle); });
    if (!reply) co_return fail(reply.error());
    co_return sftp::expect_ok(*reply);
}

Task<Result<SftpSession::Handle>> SftpSession::opendir(std::string path) {
    transcript_.info("OPENDIR " + path);
    auto reply = co_await round_trip(proto::packet::opendir, [&](Writer& w) { w.string(path); });
    if (!reply) co_return fail(reply.error());
    co_return sftp::expect_handle(*reply);
}

// Gives one batch of names. The end of the folder is a STATUS with eof and comes back as an empty
// optional, which is neither an error nor the same as an empty batch.
Task<Result<std::optional<std::vector<sftp::Name>>>> SftpSession::readdir(Handle handle) {
    transcript_.info("READDIR");
    auto reply = co_await round_trip(proto::packet::readdir, [&](Writer& w) { w.bytes(handle); });
    if (!reply) co_return fail(reply.error());
    if (reply->type == proto::packet::status) {
        auto st = sftp::parse_status(reply->payload);
        if (!st) co_return fail(st.error());
        if (st->first == sftp::status::eof) co_return std::optional<std::vector<sftp::Name>>();
        co_return fail(sftp::status_error(st->first, st->second));
    }
    auto names = sftp::parse_names(*reply);
    if (!names) co_return fail(names.error());
    co_return std::optional<std::vector<sftp::Name>>(std::move(*names));
}

Task<Status> SftpSession::mkdir(std::string path, proto::Attrs attrs) {
    transcript_.info("MKDIR " + path);
    auto reply = co_await round_trip(proto::packet::mkdir, [&](Writer& w) {
        w.string(path);
        proto::put_attrs(w, attrs);
    });
    if (!reply) co_return fail(reply.error());
    co_return sftp::expect_ok(*reply);
}

Task<Status> SftpSession::rmdir(std::string path) {
    return request_ok("RMDIR", proto::packet::rmdir, std::move(path));
}

Task<Status> SftpSession::remove(std::string path) {
    return request_ok("REMOVE", proto::packet::remove, std::move(path));
}

Task<Status> SftpSession::request_ok(std::string_view name, std::uint8_t type, std::string path) {
    transcript_.info(std::string(name) + " " + path);
    auto reply = co_await round_trip(type, [&](Writer& w) { w.string(path); });
    if (!reply) co_return fail(reply.error());
    co_return sftp::expect_ok(*reply);
}

// posix-rename replaces an existing target, while RENAME of version 3 is refused when the target
// exists. The extension is used if the server announced it in its VERSION reply, so the outcome
// for an existing target depends on the server.
Task<Status> SftpSession::rename(std::string from, std::string to) {
    Result<sftp::Reply> reply;
    if (extensions_.count(std::string(sftp::posix_rename_extension))) {
        transcript_.info("POSIX-RENAME " + from + " " + to);
        reply = co_await round_trip(proto::packet::extended, [&](Writer& w) {
            w.string(sftp::posix_rename_extension).string(from).string(to);
        });
    } else {
        transcript_.info("RENAME " + from + " " + to);
        reply = co_await round_trip(proto::packet::rename, [&](Writer& w) { w.string(from).string(to); });
    }
    if (!reply) co_return fail(reply.error());
    co_return sftp::expect_ok(*reply);
}

Task<Result<sftp::ReplyReceiver>> SftpSession::start_read(const Handle& handle, std::uint64_t offset,
                                                          std::uint32_t len) {
    co_return co_await send(proto::packet::read,
                            [&handle, offset, len](Writer& w) { w.bytes(handle).u64(offset).u32(len); });
}

// handle and data refer to the caller's memory and must last until this task is done. By then the
// bytes have been copied into the packet and written, so the buffer can be used again.
Task<Result<sftp::ReplyReceiver>> SftpSession::start_write(const Handle& handle, std::uint64_t offset,
                                                           ByteView data) {
    co_return co_await send(proto::packet::write,
                            [&handle, offset, data](Writer& w) { w.bytes(handle).u64(offset).bytes(data); });
}

// dest must hold len bytes and stay valid until the answer is taken with stream_front, or the ring
// is emptied: the reader writes into it directly.
Status SftpSession::stream_read(const Handle& handle, std::uint64_t offset, std::uint32_t len, std::uint8_t* dest) {
    return stream_send(proto::packet::read, handle, offset, len, dest, {});
}

Status SftpSession::stream_write(const Handle& handle, std::uint64_t offset, ByteView data) {
    return stream_send(proto::packet::write, handle, offset, static_cast<std::uint32_t>(data.size()), nullptr, data);
}

Status SftpSession::stream_send(std::uint8_t type, const Handle& handle, std::uint64_t offset, std::uint32_t len,
                                std::uint8_t* dest, ByteView data) {
    // READ: handle, offset, length. WRITE: handle, offset, data (its length, then the bytes): the
    // header is built here and the data goes from the caller's buffer to the stream's output.
    const std::size_t body = 1 + 4 + 4 + handle.size() + 8 + 4 + data.size();
    // body is the packet without its own length field. For a READ with a 4-byte handle it is 1 + 4
    // + 4 + 4 + 8 + 4 = 25; a WRITE of 32768 bytes with that handle makes 32793.
    if (body > proto::max_packet) return fail(ErrorKind::Protocol, "the request is too large to send");
    const std::uint32_t id = shared_->take_id();
    // The slot exists before the bytes leave, as the answer may be dispatched right after.
    if (auto st = shared_->stream_push(id, offset, len, dest); !st) return st;
    // Big-endian, highest byte first: put(258, 4) adds 0, 0, 1, 2.
    auto put = [this](std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) head_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    head_.clear();
    put(body, 4);
    head_.push_back(type);
    put(id, 4);
    put(handle.size(), 4);
    head_.insert(head_.end(), handle.begin(), handle.end());
    put(offset, 8);
    put(len, 4);
    const ByteView parts[] = {ByteView(head_), data};
    auto sent = stream_->append(std::span<const ByteView>(parts, data.empty() ? 1 : 2));
    if (!sent) {
        if (sent.error().kind == ErrorKind::Network)
            return fail(Error::network("sending to the server failed", sent.error().message));
        return fail(sent.error());
    }
    return {};
}

// stream_ is moved out before the wait, so the destructor or a second call finds null and does not
// close again. No request may follow, as there is no stream left to write to.
Task<void> SftpSession::disconnect() {
    transcript_.info("SSH disconnect");
    if (stream_) {
        auto stream = std::move(stream_);
        co_await stream->shutdown();
        stream->close();
    }
}

}  // namespace olvex
