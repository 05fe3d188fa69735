/*
 * Plays both ends of a byte stream in memory. What the session writes goes through put, which
 * reassembles whole packets with a framer, stores them and hands them to the callback. What the
 * test pushes waits in a channel until read takes it. The flags, counters and injected failures
 * share one mutex, which is released before the callback runs, before close is called and before a
 * read suspends. The functions at the end build server packets for scripts.
 */
#include "tests/fake/memory_stream.hpp"

namespace olvex::test {

using proto::Writer;

Status MemoryStream::put(proto::ByteView data) {
    std::vector<proto::Bytes> bodies;
    std::function<void(proto::ByteView)> fn;
    bool fault = false;
    {
        std::lock_guard lock(mutex_);
        // The count starts at 1, so a fail_write_at_ of 0 matches no write.
        fault = ++writes_ == fail_write_at_;
        if (fault) faulted_ = true;
    }
    if (fault) {
        // close() takes mutex_ itself, so it is called after the lock above has ended.
        close();
        return fail(ErrorKind::Network, "Socket error: connection reset by peer");
    }
    {
        std::lock_guard lock(mutex_);
        if (closed_) return fail(ErrorKind::Network, "the stream is closed");
        if (!fail_text_.empty()) return fail(ErrorKind::Network, fail_text_);
        written_ += data.size();
        framer_.feed(data);
        while (auto b = framer_.next()) bodies.emplace_back(b->begin(), b->end());
        packets_.insert(packets_.end(), bodies.begin(), bodies.end());
        // Copied so that the callback runs without the lock and may itself call methods that take
        // it, such as close() or packets().
        fn = on_packet_;
    }
    if (fn)
        for (const auto& b : bodies) fn(b);
    return {};
}

Task<Status> MemoryStream::write(std::vector<std::uint8_t> data) { co_return put(data); }

// Joins the parts first so that they count as one write: parts of 4 and 10 bytes advance writes_
// by one, not two.
Status MemoryStream::append(std::span<const std::span<const std::uint8_t>> parts) {
    proto::Bytes data;
    for (auto part : parts) data.insert(data.end(), part.begin(), part.end());
    return put(data);
}

Task<std::vector<std::uint8_t>> MemoryStream::read() {
    bool fault = false;
    {
        std::lock_guard lock(mutex_);
        // Nothing more arrives after a fault, whatever is still queued.
        if (faulted_) co_return std::vector<std::uint8_t>{};
        fault = ++reads_ == fail_read_at_;
    }
    // The mutex is not held here, as the coroutine may stay suspended until a piece is pushed or
    // the channel closes.
    auto [ec, bytes] = co_await inbound_.async_receive(use_nothrow);
    // Checked before the fault, so a read that was due to fail but met the end leaves faulted_
    // unset.
    if (ec) co_return std::vector<std::uint8_t>{};
    if (fault) {
        {
            std::lock_guard lock(mutex_);
            faulted_ = true;
        }
        close();
        co_return std::vector<std::uint8_t>{};
    }
    co_return std::move(bytes);
}

void MemoryStream::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    inbound_.close();
}

// Differs from close() only in setting shut_down_, which lets a test tell an orderly end from an
// abrupt one.
Task<void> MemoryStream::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
    }
    close();
    co_return;
}

void MemoryStream::on_packet(std::function<void(proto::ByteView)> fn) {
    std::lock_guard lock(mutex_);
    on_packet_ = std::move(fn);
}

void MemoryStream::fail_writes(std::string text) {
    std::lock_guard lock(mutex_);
    fail_text_ = std::move(text);
}

// Set this before the nth read starts: after three reads, a value of 2 no longer matches the
// counter.
void MemoryStream::fail_read_at(std::size_t n) {
    std::lock_guard lock(mutex_);
    fail_read_at_ = n;
}

void MemoryStream::fail_write_at(std::size_t n) {
    std::lock_guard lock(mutex_);
    fail_write_at_ = n;
}

bool MemoryStream::faulted() const {
    std::lock_guard lock(mutex_);
    return faulted_;
}

std::size_t MemoryStream::bytes_written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::vector<proto::Bytes> MemoryStream::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

bool MemoryStream::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool MemoryStream::shut_down() const {
    std::lock_guard lock(mutex_);
    return shut_down_;
}

proto::Bytes version_packet(std::uint32_t version, const std::vector<std::string>& extensions) {
    Writer w(proto::packet::version);
    w.u32(version);
    for (const auto& e : extensions) w.string(e).string("1");
    return w.finish();
}

proto::Bytes status_packet(std::uint32_t id, std::uint32_t code, std::string_view message) {
    return Writer(proto::packet::status).u32(id).u32(code).string(message).string("en").finish();
}

proto::Bytes handle_packet(std::uint32_t id, std::string_view handle) {
    return Writer(proto::packet::handle).u32(id).string(handle).finish();
}

proto::Bytes attrs_packet(std::uint32_t id, const proto::Attrs& attrs) {
    Writer w(proto::packet::attrs);
    w.u32(id);
    proto::put_attrs(w, attrs);
    return w.finish();
}

// The id is big-endian after the type byte, so id bytes 0, 0, 1, 2 give 258. INIT carries a
// version there instead, and a body under five bytes also gives 0.
std::uint32_t request_id(proto::ByteView body) {
    if (body.size() < 5 || body[0] == proto::packet::init) return 0;
    return (std::uint32_t(body[1]) << 24) | (std::uint32_t(body[2]) << 16) | (std::uint32_t(body[3]) << 8) |
           std::uint32_t(body[4]);
}

}  // namespace olvex::test
