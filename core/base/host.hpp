#pragma once

// The host text of a site as each consumer needs it. A user writes an IPv6 literal in brackets
// ("[::1]"); the resolver and the TLS server name both want it bare, but they take the brackets
// off by different rules, and the two must not be merged.

#include <string_view>

namespace olvex {

// The address to resolve and connect to: every '[' and ']' removed from both ends, either
// character, as many as there are. Brackets inside the text stay.
[[nodiscard]] std::string_view host_for_connect(std::string_view host);

// The text a TLS server name is made of: every '[' removed from the start and every ']' from the
// end, and no other character. A stray "]" in front or "[" behind stays, so the name check
// refuses such a host instead of quietly accepting it.
[[nodiscard]] std::string_view host_for_trust(std::string_view host);

}  // namespace olvex
