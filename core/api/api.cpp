/*
 * Turns the text of one request into the text of one reply. A request goes from call, which checks
 * its size and repairs its UTF-8, to dispatch, which reads the envelope, finds the method by name
 * and runs it. Whatever comes back, a value or a ReplyError, is wrapped by call into a single JSON
 * object, and exceptions from that path end there as error replies too. The parameter readers in
 * between are for the methods: they share one lookup and one wording, so a bad parameter is
 * refused alike everywhere.
 */
#include "core/api/api.hpp"

#include <functional>
#include <unordered_map>

#include "core/api/methods.hpp"
#include "core/api/wire.hpp"
#include "core/base/utf8.hpp"
#include "core/runtime/runtime.hpp"
#include "core/service/json_read.hpp"
#include "core/service/site.hpp"

namespace olvex::api {

// The trust prompt travels with the code and message, so a caller can still see it in the reply.
ReplyError ReplyError::from(const olvex::Error& e) { return ReplyError{std::string(e.code()), e.message, e.trust}; }

std::ostream& operator<<(std::ostream& os, const ReplyError& e) { return os << e.code << ": " << e.message; }

ReplyError api_error(ErrorKind kind, std::string text) { return ReplyError{std::string(error_code(kind)), std::move(text), {}}; }

// Uses the Internal kind, as call does for an exception, so the "bad request: " prefix is what
// tells the two apart.
ReplyError bad_request(std::string_view detail) { return api_error(ErrorKind::Internal, "bad request: " + std::string(detail)); }

// The pointer leads into params and is good only while params lives unchanged. A key that holds
// null is found: param hands that null to its reader, while optional_param treats it as absent.
const Json* find_param(const Json& params, std::string_view key) {
    if (!params.is_object()) return nullptr;
    auto it = params.find(key);
    return it == params.end() ? nullptr : &*it;
}

ReplyError missing_param(std::string_view key) { return bad_request("missing " + std::string(key)); }

ReplyError param_error(std::string_view key, std::string_view reason) {
    return bad_request(std::string(key) + ": " + std::string(reason));
}

ApiResult<std::string> string_param(const Json& params, std::string_view key) {
    return param(params, key, read_string);
}

ApiResult<std::optional<std::string>> optional_string_param(const Json& params, std::string_view key) {
    return optional_param(params, key, read_string);
}

ApiResult<std::string> path_param(const Json& params, std::string_view key) {
    auto path = string_param(params, key);
    if (!path) return path;
    // This refusal keeps the core error's own code and message; it is not reworded as a bad
    // request and does not name the key.
    if (auto st = refuse_nul_in_path(*path); !st) return tl::unexpected(ReplyError::from(st.error()));
    return path;
}

ApiResult<std::optional<std::string>> optional_path_param(const Json& params, std::string_view key) {
    auto path = optional_string_param(params, key);
    // A failed read and an absent value both return here as they are; past this line the double
    // dereference is valid.
    if (!path || !*path) return path;
    if (auto st = refuse_nul_in_path(**path); !st) return tl::unexpected(ReplyError::from(st.error()));
    return path;
}

ApiResult<std::uint64_t> u64_param(const Json& params, std::string_view key) { return param(params, key, read_u64); }

ApiResult<std::optional<std::uint64_t>> optional_u64_param(const Json& params, std::string_view key) {
    return optional_param(params, key, read_u64);
}

namespace {

ApiResult<Request> read_request(std::string_view text) {
    auto parsed = parse_request_text(text);
    if (!parsed) return tl::unexpected(bad_request(parsed.error()));
    Json& v = parsed->value;
    if (!v.is_object()) return tl::unexpected(bad_request(invalid_type(v, "struct Request")));
    // Only a repeat of the envelope's own fields is refused, since it would be unclear which value
    // counts. A second "method" fails here, while any other repeated name passes.
    if (!parsed->duplicate.empty() &&
        (parsed->duplicate == "core" || parsed->duplicate == "method" || parsed->duplicate == "params"))
        return tl::unexpected(bad_request(duplicate_field(parsed->duplicate)));
    Request req;
    auto core = optional_param(v, "core", read_u64);
    if (!core) return tl::unexpected(std::move(core.error()));
    req.core = *core;
    auto method = v.find("method");
    if (method == v.end()) return tl::unexpected(bad_request(missing_field("method")));
    auto name = read_string(*method);
    if (!name) return tl::unexpected(bad_request("method: " + name.error()));
    req.method = std::move(*name);
    // Moving out of the parsed text is fine because nothing reads it afterwards. An absent
    // "params" leaves null, which find_param treats as having no keys.
    if (auto it = v.find("params"); it != v.end()) req.params = std::move(*it);
    return req;
}

ReplyError too_large() {
    return bad_request("the request is larger than " + std::to_string(max_request_bytes) + " bytes");
}

}  // namespace

ApiResult<Json> dispatch(std::string_view text) {
    auto req = read_request(text);
    if (!req) return tl::unexpected(std::move(req.error()));
    const Method* method = find_method(req->method);
    if (!method) return tl::unexpected(bad_request("unknown method " + req->method));
    // A core thread waiting for work that needs the core's threads could wait for itself forever,
    // so such calls are refused before the method starts. The name is already known to exist at
    // this point.
    if (blocks_on_runtime(req->method) && Runtime::on_runtime_thread())
        return tl::unexpected(api_error(ErrorKind::Internal, "the core cannot be called from its own threads"));
    return (*method)(*req);
}

// A text of exactly 1048576 bytes is still read. olvex_call passes on at most 1048577, which is
// enough to be refused here.
std::string call(std::string_view text) {
    Json reply;
    try {
        // Measured before the repair, which copies the text and may make it longer.
        auto r = text.size() > max_request_bytes ? ApiResult<Json>(tl::unexpected(too_large()))
                                                 : dispatch(utf8::repair(text));
        if (r) {
            reply = Json{{"ok", std::move(*r)}};
        } else {
            ReplyError& e = r.error();
            reply = Json{{"error", {{"code", e.code}, {"message", e.message},
                                    {"trust", e.trust ? trust_json(*e.trust) : Json(nullptr)}}}};
        }
        // Without the replace handler, dump would throw on text that is not valid UTF-8; with it,
        // the bad bytes become replacement characters.
        return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        // An exception thrown while building this reply is not caught by the handler below, which
        // belongs to the same try. It leaves call, and olvex_call then returns null.
        Json err{{"error",
                  {{"code", error_code(ErrorKind::Internal)}, {"message", json_error_text(e)}, {"trust", nullptr}}}};
        return err.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return R"({"error":{"code":"internal","message":"unexpected failure","trust":null}})";
    }
}

}  // namespace olvex::api
