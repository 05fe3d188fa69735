#pragma once

// A byte buffer whose bytes start uninitialised. The transfer buffers are large (up to a few MiB)
// and always filled before they are read; zeroing them cost a memset, and a fault on every page,
// for each file moved, which dominated the work for folders of small files.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace olvex {

template <class T>
struct UninitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

    // Value-initialisation (what vector(n) and resize(n) ask for) becomes default-initialisation.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using RawBuffer = std::vector<char, UninitAllocator<char>>;

}  // namespace olvex
