/*
 * Measures the memory of the process and tracks its peak from a background thread. The source of
 * the figure is chosen at compile time; the watch takes a baseline when built, and both its thread
 * and growth() feed the same peak under one mutex. Destruction wakes the thread and joins it.
 */
#include "tests/support/memory.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OLVEX_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OLVEX_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef OLVEX_SANITIZER_ALLOCATOR
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// g++ ships the sanitizer runtimes without this header; the function is part of their interface.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#endif

namespace olvex::test {

std::size_t memory_in_use() {
#ifdef OLVEX_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0;
    std::size_t resident = 0;
    // The first two fields of statm are counted in pages, so 1000 resident pages of 4096 bytes
    // give 4096000.
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

// The thread starts in the body, when every member it uses, the stop flag included, has been
// initialized.
MemoryWatch::MemoryWatch() : start_(memory_in_use()), peak_(start_) {
    thread_ = std::thread([this] {
        // Ten minutes of samples at most; the watch normally ends long before.
        for (int i = 0; i < 600'000; ++i) {
            // sample() locks the mutex itself, so it has to run before the lock below is taken.
            sample();
            std::unique_lock lock(mutex_);
            // The predicate is tested before waiting, so a stop set during the sample is not
            // missed.
            if (wake_.wait_for(lock, std::chrono::milliseconds(1), [this] { return stop_; })) return;
        }
    });
}

MemoryWatch::~MemoryWatch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void MemoryWatch::sample() {
    const std::size_t now = memory_in_use();
    std::lock_guard lock(mutex_);
    if (now > peak_) peak_ = now;
}

std::size_t MemoryWatch::growth() {
    // A fresh sample catches growth since the thread's last one.
    sample();
    std::lock_guard lock(mutex_);
    return peak_ > start_ ? peak_ - start_ : 0;
}

}  // namespace olvex::test
