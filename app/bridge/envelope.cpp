#include "bridge/envelope.hpp"

#include "bridge/utf8.hpp"

namespace olvex::app {

namespace {

// nlohmann's text without its "[json.exception.parse_error.101] " tag.
std::string describe(const Json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace

WireRead<Opened> Wire<Opened>::read(const Json& v) {
    wire::ObjectReader r(v);
    Opened o;
    r.required("conn", o.conn);
    r.required("encrypted", o.encrypted);
    return r.finish(std::move(o));
}

WireRead<OlvexError> Wire<OlvexError>::read(const Json& v) {
    wire::ObjectReader r(v);
    OlvexError e;
    r.required("code", e.code);
    r.required("message", e.message);
    r.optional("trust", e.trust);
    return r.finish(std::move(e));
}

namespace envelope {

OlvexError internal(std::string message) {
    return OlvexError{QStringLiteral("internal"), QString::fromStdString(message), std::nullopt};
}

OlvexError unreadable(std::string_view method, const WireError& e) {
    return internal("reading the reply to " + std::string(method) + ": " + e.text());
}

Result<Json> exchange(const CoreApi& api, std::optional<std::uint64_t> core, std::string_view method,
                      const Params& params) {
    const std::string name(method);

    // The handle is left out, never written as null; the parameters are always there.
    Json request = Json::object();
    if (core) request["core"] = *core;
    request["method"] = name;
    Json body = Json::object();
    for (const auto& [key, value] : params) body[key] = value;
    request["params"] = std::move(body);

    // Compact, and strict about UTF-8: a text that cannot be written fails here. The request may
    // hold secrets, so it is never logged, and the writer's description names only a byte.
    std::string text;
    try {
        text = request.dump();
    } catch (const Json::exception& e) {
        return tl::unexpected(internal("encoding " + name + ": " + describe(e)));
    }
    if (!isValidUtf8(text)) return tl::unexpected(internal("encoding " + name));

    char* reply = api.call(text.c_str());
    // Nothing to release: a null reply was never allocated.
    if (!reply) return tl::unexpected(internal("no reply to " + name));
    // The core's reply is released before anything is decoded, so no failure below can leak it.
    std::string copy(reply);
    api.free(reply);

    // The reader refuses ill-formed UTF-8 inside strings: repair it so that one bad byte in a
    // message still reads.
    try {
        return Json::parse(repairUtf8(copy));
    } catch (const Json::exception& e) {
        return tl::unexpected(unreadable(method, WireError{"", describe(e)}));
    }
}

}  // namespace envelope

Status call(const CoreApi& api, std::optional<std::uint64_t> core, std::string_view method, const Params& params) {
    auto reply = envelope::exchange(api, core, method, params);
    if (!reply) return tl::unexpected(std::move(reply.error()));
    auto ok = envelope::readReply<Nothing>(method, *reply);
    if (!ok) return tl::unexpected(std::move(ok.error()));
    return {};
}

}  // namespace olvex::app
