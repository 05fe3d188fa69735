#pragma once

// How much memory the test process holds, for tests that feed the client an endless stream and
// must show that it stops while its memory is still small.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace olvex::test {

inline constexpr std::size_t mib = std::size_t{1024} * 1024;

// The bytes in use now: the sanitizer allocator's live bytes when built with one (its quarantine
// and shadow left out), else the resident set of /proc/self/statm.
[[nodiscard]] std::size_t memory_in_use();

// Watches the memory while it lives: a thread samples it every millisecond, so a peak that is
// freed again before the test looks (a listing dropped with its error) is still seen.
class MemoryWatch {
public:
    MemoryWatch();
    ~MemoryWatch();
    MemoryWatch(const MemoryWatch&) = delete;
    MemoryWatch& operator=(const MemoryWatch&) = delete;

    // The most in use at any sample so far, less what was in use when the watch began.
    [[nodiscard]] std::size_t growth();

private:
    void sample();

    const std::size_t start_;
    std::mutex mutex_;
    std::size_t peak_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace olvex::test
