#pragma once

// An enumeration's names as one table, indexed by the enumerators' numbers (0, 1, 2, ...). The
// debug form and every reader and writer of the same names go through the one table, so a name
// cannot be spelled two ways.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace olvex {

// The name of `value`; the last name for a number past the table (only a corrupted value has one).
template <class E, std::size_t N>
[[nodiscard]] constexpr std::string_view enum_name(const std::array<std::string_view, N>& names, E value) {
    static_assert(N > 0);
    const auto i = static_cast<std::size_t>(value);
    return i < N ? names[i] : names.back();
}

// The enumerator named exactly `name` (case-sensitive), if any.
template <class E, std::size_t N>
[[nodiscard]] constexpr std::optional<E> enum_from_name(const std::array<std::string_view, N>& names,
                                                        std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace olvex
