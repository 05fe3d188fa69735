#pragma once

// The ordered, reliable byte pipe under an SFTP session: in production one SSH session channel,
// in tests an in-memory peer.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/runtime/async.hpp"

namespace olvex {

// Takes a stream's bytes where they arrive, on the stream's own executor, instead of through
// `read`: no hand-off between tasks per piece. The SFTP reply reader is one.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // The next received bytes, in order; the view is valid only during the call. Must not wait.
    virtual void on_bytes(std::span<const std::uint8_t> bytes) = 0;
    // The stream has ended; called once, after the last `on_bytes`.
    virtual void on_end() = 0;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;

    // Writes all of `data` in order. Errors: kind network with the transport's own text as the
    // message, or kind timeout when the peer stopped taking data. A write that failed part-way
    // leaves the stream unusable (the transport ends it). May be called from any executor, also
    // several times at once; writes go out whole, one after another.
    virtual Task<Status> write(std::vector<std::uint8_t> data) = 0;

    // The next piece of received bytes; empty once the stream has ended. One reader at a time.
    virtual Task<std::vector<std::uint8_t>> read() = 0;

    // Ends the stream at once, without a goodbye; pending and later reads give the end, writes
    // fail. Idempotent, callable from any thread.
    virtual void close() = 0;

    // The orderly end: the transport says goodbye to the peer (errors ignored), then ends as
    // `close` does.
    virtual Task<void> shutdown() = 0;

    // Appends the concatenation of `parts` to what the stream sends, and returns without waiting
    // for it to go out: for requests whose answers are awaited anyway, so no task waits per packet.
    // Must be called on the stream's own executor. Fails (kind network) once the stream has ended
    // or the write cannot be taken; a stream that cannot send what it took ends itself, which the
    // reader or sink then sees.
    [[nodiscard]] virtual Status append(std::span<const std::span<const std::uint8_t>> parts) = 0;

    // Hands every received byte, from now on and from before, to `sink` as it arrives; `read` is
    // then no longer called. False when this stream cannot: `drive` then feeds the sink. The sink
    // may close the stream; it is not told anything after `on_end`.
    virtual bool set_sink(std::shared_ptr<ByteSink> /*sink*/) { return false; }
};

// Reads `stream` to its end into `sink`: the way for a stream without a sink of its own.
inline Task<void> drive(std::shared_ptr<ByteStream> stream, std::shared_ptr<ByteSink> sink) {
    for (;;) {
        auto chunk = co_await stream->read();
        if (chunk.empty()) break;
        sink->on_bytes(chunk);
    }
    sink->on_end();
}

}  // namespace olvex
