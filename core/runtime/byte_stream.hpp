#pragma once

// The ordered, reliable byte pipe under an SFTP session: in production one SSH session channel,
// in tests an in-memory peer.

#include <cstdint>
#include <vector>

#include "core/runtime/async.hpp"

namespace olvex {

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
};

}  // namespace olvex
