/*
 * Takes brackets off host text by two rules; each result is a view into the caller's characters,
 * which must outlive it.
 */
#include "core/base/host.hpp"

namespace olvex {

std::string_view host_for_connect(std::string_view host) {
    auto is_bracket = [](char c) { return c == '[' || c == ']'; };
    while (!host.empty() && is_bracket(host.front())) host.remove_prefix(1);
    while (!host.empty() && is_bracket(host.back())) host.remove_suffix(1);
    return host;
}

// "]::1[" comes back whole, while host_for_connect makes it "::1".
std::string_view host_for_trust(std::string_view host) {
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    return host;
}

}  // namespace olvex
