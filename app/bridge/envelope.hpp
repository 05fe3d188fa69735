#pragma once

// The one road into the core: a method and its parameters go out as a JSON request through
// olvex_call, the reply comes back, is released with olvex_free and is read into a value or an
// OlvexError. The function keeps no state between calls, so any number of threads may call at once.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/wire.hpp"
#include "olvex.h"

namespace olvex::app {

// The core's two entry points. The real ones by default; tests and previews put a scripted core
// here. A reply that `call` returns is released with this table's `free`, exactly once.
struct CoreApi {
    std::function<char*(const char*)> call = &olvex_call;
    std::function<void(char*)> free = &olvex_free;
};

// The parameters of one request, by key. The map keeps the keys in ascending order, which is the
// order they are handed to the writer in.
using Params = std::map<std::string, Json>;

// The result of a method that returns nothing: reading it never looks at the value.
struct Nothing {};
template <>
struct Wire<Nothing> {
    static WireRead<Nothing> read(const Json&) { return Nothing{}; }
};

// The result of "connect".
struct Opened {
    std::uint64_t conn = 0;
    bool encrypted = false;
};
template <>
struct Wire<Opened> {
    static WireRead<Opened> read(const Json& v);
};

// The error member of a reply.
template <>
struct Wire<OlvexError> {
    static WireRead<OlvexError> read(const Json& v);
};

namespace envelope {

// The reply of one call, read as far as the envelope: the parsed text, or the local failure.
[[nodiscard]] Result<Json> exchange(const CoreApi& api, std::optional<std::uint64_t> core, std::string_view method,
                                    const Params& params);

[[nodiscard]] OlvexError internal(std::string message);
[[nodiscard]] OlvexError unreadable(std::string_view method, const WireError& e);

}  // namespace envelope

namespace envelope {

// Steps after the exchange: the reply is read as a whole before anything of it is used, "ok"
// first, then "error" (either may be absent or null); an error wins over a result that came with
// it. Gives the "ok" value, absent when there was none.
template <class T>
[[nodiscard]] Result<std::optional<T>> readReply(std::string_view method, const Json& v) {
    if (!v.is_object()) return tl::unexpected(unreadable(method, wire::wrongKind("an object", v)));
    std::optional<T> ok;
    if (auto it = v.find("ok"); it != v.end() && !it->is_null()) {
        auto r = Wire<T>::read(*it);
        if (!r) return tl::unexpected(unreadable(method, r.error().under("ok")));
        ok = std::move(*r);
    }
    if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
        auto r = Wire<OlvexError>::read(*it);
        if (!r) return tl::unexpected(unreadable(method, r.error().under("error")));
        return tl::unexpected(std::move(*r));
    }
    return ok;
}

}  // namespace envelope

// Sends one request and gives the decoded "ok" value. `core` is absent exactly for "open",
// "version", "defaultPort", "keys.generate" and "keys.public". Local failures have the code
// "internal": "encoding M: D", "encoding M", "no reply to M", "reading the reply to M: D" and
// "empty reply to M".
template <class T>
[[nodiscard]] Result<T> call(const CoreApi& api, std::optional<std::uint64_t> core, std::string_view method,
                             const Params& params = {}) {
    auto reply = envelope::exchange(api, core, method, params);
    if (!reply) return tl::unexpected(std::move(reply.error()));
    auto ok = envelope::readReply<T>(method, *reply);
    if (!ok) return tl::unexpected(std::move(ok.error()));
    if (!*ok) return tl::unexpected(envelope::internal("empty reply to " + std::string(method)));
    return std::move(**ok);
}

// The no-result form: success whatever "ok" holds, also when it is null or missing.
[[nodiscard]] Status call(const CoreApi& api, std::optional<std::uint64_t> core, std::string_view method,
                          const Params& params = {});

}  // namespace olvex::app
