/*
 * Holds the methods a request can name and the table that dispatch searches for them. A method
 * reads its parameters one after another and returns the first refusal, so work on the core starts
 * only once they have all been accepted. Methods that need an open core or a connection are
 * wrapped by on_core or on_connection, which turn the handles in the request into objects through
 * the shared Registry and keep them for the length of the call. The reply helpers then turn the
 * outcome into JSON or a ReplyError.
 */
#include "core/api/methods.hpp"

#include <map>

#include "core/api/records.hpp"
#include "core/api/registry.hpp"
#include "core/base/options.hpp"
#include "core/runtime/runtime.hpp"
#include "core/service/json_read.hpp"
#include "core/ssh/keys.hpp"

namespace olvex::api {

namespace {

using tl::unexpected;

// Absent secrets are no secrets.
ApiResult<SiteSecrets> secrets_param(const Json& params) {
    // A null also counts as absent, but secrets that read_secrets cannot read are refused rather
    // than dropped.
    auto r = optional_param(params, "secrets", read_secrets);
    if (!r) return unexpected(std::move(r.error()));
    return std::move(*r).value_or(SiteSecrets{});
}

// The result of a core's own work as a reply.
template <class T, class Write>
ApiResult<Json> reply(Result<T> r, Write write) {
    // write runs only on success; an error keeps its code, message and trust prompt.
    if (!r) return unexpected(ReplyError::from(r.error()));
    return write(*r);
}

// Success without a value is a JSON null, which call sends as {"ok":null}.
ApiResult<Json> reply(Status r) {
    if (!r) return unexpected(ReplyError::from(r.error()));
    return Json(nullptr);
}

// The answer whenever find_core yields nothing, so a caller cannot tell a closed core from a
// handle that was never given out.
ReplyError core_closed() { return api_error(ErrorKind::Cancelled, "the core is closed"); }

// A method that works on a core: the core is looked up first, and held for the call.
using CoreMethod = ApiResult<Json> (*)(Open& open, const Json& params);
// A method that works on a connection: "conn" is read and looked up before any other parameter.
using ConnMethod = ApiResult<Json> (*)(Connection& conn, const Json& params);

// Adapts a core method to the table's signature. A request without "core" is looked up as handle
// 0.
Method on_core(CoreMethod m) {
    return [m](const Request& req) -> ApiResult<Json> {
        auto open = Registry::instance().find_core(req.core.value_or(0));
        if (!open) return unexpected(core_closed());
        return m(*open, req.params);
    };
}

Method on_connection(ConnMethod m) {
    return [m](const Request& req) -> ApiResult<Json> {
        // The core reference is declared first, so the connection goes before it.
        auto open = Registry::instance().find_core(req.core.value_or(0));
        // A closed core is reported ahead of a missing or malformed "conn".
        if (!open) return unexpected(core_closed());
        auto handle = u64_param(req.params, "conn");
        if (!handle) return unexpected(std::move(handle.error()));
        // The handle is looked up within this one core, so it takes both "core" and "conn" to name
        // a connection.
        auto conn = Registry::find_connection(*open, *handle);
        if (!conn) return unexpected(api_error(ErrorKind::NotFound, "the connection was released"));
        return m(*conn, req.params);
    };
}

// ---- methods without a core ----

ApiResult<Json> version(const Request&) { return Json("0.4.0"); }

ApiResult<Json> default_port_method(const Request& req) {
    auto p = param(req.params, "protocol", read_protocol);
    if (!p) return unexpected(std::move(p.error()));
    return Json(default_port(*p));
}

ApiResult<Json> open_method(const Request& req) {
    auto dir = path_param(req.params, "dataDir");
    if (!dir) return unexpected(std::move(dir.error()));
    auto core = Core::open(*dir);
    if (!core) return unexpected(ReplyError::from(core.error()));
    // The number returned is the handle that later requests carry as "core".
    return Json(Registry::instance().add_core(std::move(*core)));
}

// Nothing is looked up first and the reply is null, so a handle that is not open is not refused
// here as it is in on_core.
ApiResult<Json> close_method(const Request& req) {
    Registry::instance().close_core(req.core.value_or(0));
    return Json(nullptr);
}

ApiResult<Json> keys_public(const Request& req) {
    auto passphrase = optional_string_param(req.params, "passphrase");
    if (!passphrase) return unexpected(std::move(passphrase.error()));
    auto key = string_param(req.params, "privateKey");
    if (!key) return unexpected(std::move(key.error()));
    return reply(keys::public_line(*key, *passphrase), text_json);
}

ApiResult<Json> keys_generate(const Request& req) {
    auto comment = string_param(req.params, "comment");
    if (!comment) return unexpected(std::move(comment.error()));
    // The comment ends the public line the user pastes into authorized_keys: it must keep it one line.
    if (auto problem = keys::comment_problem(*comment)) return unexpected(bad_request("comment: " + *problem));
    return reply(keys::generate(*comment), generated_key_json);
}

// ---- core methods ----

ApiResult<Json> changes(Open& open, const Json& params) {
    auto ms = optional_u64_param(params, "timeoutMs");
    if (!ms) return unexpected(std::move(ms.error()));
    // Absent gives 1000 ms, 0 stays 0 and 90000 becomes 60000. The cap bounds how long one call is
    // asked to wait, and keeps a huge 64-bit number from overflowing the signed count of
    // milliseconds.
    std::uint64_t timeout = std::min<std::uint64_t>(ms->value_or(1000), 60000);
    auto items = open.core->changes(std::chrono::milliseconds(timeout));
    // No value means the core closed; a list, even an empty one, is an ordinary reply.
    if (!items) return unexpected(core_closed());
    return transfers_json(*items);
}

ApiResult<Json> connect(Open& open, const Json& params) {
    auto secrets = secrets_param(params);
    if (!secrets) return unexpected(std::move(secrets.error()));
    auto site_id = string_param(params, "siteId");
    if (!site_id) return unexpected(std::move(site_id.error()));
    auto conn = open.core->connect(*site_id, *secrets);
    if (!conn) return unexpected(ReplyError::from(conn.error()));
    // Must be read before the next line moves the connection into the registry, since conn cannot
    // be used after that.
    bool encrypted = (*conn)->encrypted();
    auto handle = Registry::instance().add_connection(open, std::move(*conn));
    return Json{{"conn", handle}, {"encrypted", encrypted}};
}

ApiResult<Json> sites_list(Open& open, const Json&) {
    // Made an array explicitly, so that no sites gives [] and not null.
    Json out = Json::array();
    for (const auto& s : open.core->store().sites()) out.push_back(site_to_json(s));
    return out;
}

ApiResult<Json> sites_save(Open& open, const Json& params) {
    auto site = param(params, "site", read_site);
    if (!site) return unexpected(std::move(site.error()));
    // Replies with the site that save_site returns, not the one sent, so the caller sees what the
    // store made of it.
    return reply(open.core->store().save_site(std::move(*site)), site_to_json);
}

ApiResult<Json> sites_delete(Open& open, const Json& params) {
    auto id = string_param(params, "id");
    if (!id) return unexpected(std::move(id.error()));
    return reply(open.core->store().delete_site(*id));
}

ApiResult<Json> sites_connect_log(Open& open, const Json& params) {
    auto id = string_param(params, "siteId");
    if (!id) return unexpected(std::move(id.error()));
    return log_lines_json(open.core->store().connect_log(*id));
}

// One body serves both trust methods; the template argument chosen in build_table decides which
// store call runs. The fingerprint is only checked to be a text here, and judging it is left to
// the store.
template <bool HostKey>
ApiResult<Json> sites_trust(Open& open, const Json& params) {
    auto id = string_param(params, "siteId");
    if (!id) return unexpected(std::move(id.error()));
    auto sha = string_param(params, "sha256");
    if (!sha) return unexpected(std::move(sha.error()));
    auto& store = open.core->store();
    return reply(HostKey ? store.trust_host_key(*id, *sha) : store.trust_certificate(*id, *sha), site_to_json);
}

ApiResult<Json> transfers_list(Open& open, const Json&) { return transfers_json(open.core->transfers()); }

// The direction comes from the table entry, not from the request. The request is filled field by
// field and handed over only when complete, so a refused parameter queues nothing.
template <transfer::TransferDirection Direction>
ApiResult<Json> transfers_enqueue(Open& open, const Json& params) {
    EnqueueRequest r;
    r.direction = Direction;
    auto site_id = string_param(params, "siteId");
    if (!site_id) return unexpected(std::move(site_id.error()));
    r.site_id = std::move(*site_id);
    auto secrets = secrets_param(params);
    if (!secrets) return unexpected(std::move(secrets.error()));
    r.secrets = std::move(*secrets);
    auto remote = path_param(params, "remote");
    if (!remote) return unexpected(std::move(remote.error()));
    r.remote = std::move(*remote);
    auto local = path_param(params, "local");
    if (!local) return unexpected(std::move(local.error()));
    r.local = std::move(*local);
    auto collision = param(params, "collision", read_collision);
    if (!collision) return unexpected(std::move(collision.error()));
    r.collision = *collision;
    // The name may be left out, but when given it follows the same NUL rule as the two paths.
    auto name = optional_path_param(params, "name");
    if (!name) return unexpected(std::move(name.error()));
    r.name = std::move(*name);
    // This id is what transfers.pause, transfers.resume and transfers.cancel take as "id".
    return reply(open.core->enqueue(std::move(r)), [](transfer::ItemId id) { return Json(id); });
}

// Op is the Core member to call, fixed in build_table. It returns nothing, so the null reply says
// that the command was passed on, not that a transfer with this id existed or changed.
template <void (Core::*Op)(transfer::ItemId)>
ApiResult<Json> transfers_command(Open& open, const Json& params) {
    auto id = u64_param(params, "id");
    if (!id) return unexpected(std::move(id.error()));
    ((*open.core).*Op)(*id);
    return Json(nullptr);
}

ApiResult<Json> transfers_clear_finished(Open& open, const Json&) {
    open.core->clear_finished_transfers();
    return Json(nullptr);
}

// Takes the request directly instead of going through on_connection, because it needs only the
// handle. A handle that is no longer registered is therefore not answered with "the connection was
// released".
ApiResult<Json> conn_release(const Request& req) {
    auto open = Registry::instance().find_core(req.core.value_or(0));
    if (!open) return unexpected(core_closed());
    auto handle = u64_param(req.params, "conn");
    if (!handle) return unexpected(std::move(handle.error()));
    Registry::release_connection(*open, *handle);
    return Json(nullptr);
}

// ---- connection methods ----

ApiResult<Json> conn_log(Connection& c, const Json&) { return log_lines_json(c.log()); }

ApiResult<Json> conn_home(Connection& c, const Json&) { return reply(c.home(), text_json); }

ApiResult<Json> conn_list(Connection& c, const Json& params) {
    auto path = path_param(params, "path");
    if (!path) return unexpected(std::move(path.error()));
    // Each element is written with its own path, just as in conn_stat, so both replies describe an
    // entry in the same way.
    return reply(c.list(*path), [](const std::vector<PathEntry>& entries) {
        Json out = Json::array();
        for (const auto& e : entries) out.push_back(entry_json(e.entry, e.path));
        return out;
    });
}

ApiResult<Json> conn_stat(Connection& c, const Json& params) {
    auto path = path_param(params, "path");
    if (!path) return unexpected(std::move(path.error()));
    return reply(c.stat(*path), [](const PathEntry& e) { return entry_json(e.entry, e.path); });
}

// Serves the operations that take one path and return only a status. An operation with another
// signature, such as rename, needs its own function.
template <Status (Connection::*Op)(const std::string&)>
ApiResult<Json> conn_path_op(Connection& c, const Json& params) {
    auto path = path_param(params, "path");
    if (!path) return unexpected(std::move(path.error()));
    return reply((c.*Op)(*path));
}

// Both paths are checked before the server is asked for anything.
ApiResult<Json> conn_rename(Connection& c, const Json& params) {
    auto from = path_param(params, "from");
    if (!from) return unexpected(std::move(from.error()));
    auto to = path_param(params, "to");
    if (!to) return unexpected(std::move(to.error()));
    return reply(c.rename(*from, *to));
}

ApiResult<Json> conn_disconnect(Connection& c, const Json&) {
    c.disconnect();
    return Json(nullptr);
}

using namespace transfer;

// The keys are views of string literals, which last as long as the program; a key made from a
// temporary string would dangle. A new method that needs a core or a connection goes in through
// its wrapper, and one that can run without the runtime must also be named in blocks_on_runtime.
std::map<std::string_view, Method> build_table() {
    std::map<std::string_view, Method> t{
        {"version", version},
        {"defaultPort", default_port_method},
        {"open", open_method},
        {"close", close_method},
        {"keys.public", keys_public},
        {"keys.generate", keys_generate},
        {"changes", on_core(changes)},
        {"connect", on_core(connect)},
        {"sites.list", on_core(sites_list)},
        {"sites.save", on_core(sites_save)},
        {"sites.delete", on_core(sites_delete)},
        {"sites.connectLog", on_core(sites_connect_log)},
        {"sites.trustHostKey", on_core(sites_trust<true>)},
        {"sites.trustCertificate", on_core(sites_trust<false>)},
        {"transfers.list", on_core(transfers_list)},
        {"transfers.upload", on_core(transfers_enqueue<TransferDirection::Upload>)},
        {"transfers.download", on_core(transfers_enqueue<TransferDirection::Download>)},
        {"transfers.pause", on_core(transfers_command<&Core::pause_transfer>)},
        {"transfers.resume", on_core(transfers_command<&Core::resume_transfer>)},
        {"transfers.cancel", on_core(transfers_command<&Core::cancel_transfer>)},
        {"transfers.clearFinished", on_core(transfers_clear_finished)},
        {"conn.log", on_connection(conn_log)},
        {"conn.home", on_connection(conn_home)},
        {"conn.list", on_connection(conn_list)},
        {"conn.stat", on_connection(conn_stat)},
        {"conn.mkdir", on_connection(conn_path_op<&Connection::mkdir>)},
        {"conn.delete", on_connection(conn_path_op<&Connection::remove>)},
        {"conn.rename", on_connection(conn_rename)},
        {"conn.disconnect", on_connection(conn_disconnect)},
        {"conn.release", conn_release},
    };
    return t;
}

}  // namespace

const Method* find_method(std::string_view name) {
    // Built on the first call, which the language makes safe between threads, and constant from
    // then on. Lookups therefore need no lock, and the pointer returned stays valid while the
    // program runs.
    static const std::map<std::string_view, Method> table = build_table();
    auto it = table.find(name);
    return it == table.end() ? nullptr : &it->second;
}

// Lists the exceptions, so a method added to the table counts as blocking until it is named here.
// For example "keys.generate" gives false by its prefix, while "close" gives true although "open"
// does not.
bool blocks_on_runtime(std::string_view name) {
    return name != "version" && name != "defaultPort" && name != "open" && !name.starts_with("keys.");
}

}  // namespace olvex::api
