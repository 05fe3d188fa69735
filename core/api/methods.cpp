#include "core/api/methods.hpp"

#include <array>
#include <map>

#include "core/api/json_read.hpp"
#include "core/client/options.hpp"

namespace olvex::api {

namespace {

constexpr std::array<std::string_view, 4> protocol_names = {"sftp", "ftpsExplicit", "ftpsImplicit", "ftp"};

ApiResult<Json> version(const Request&) { return Json("0.4.0"); }

ApiResult<Json> default_port_method(const Request& req) {
    const Json& params = req.params;
    const Json* v = nullptr;
    if (params.is_object())
        if (auto it = params.find("protocol"); it != params.end()) v = &*it;
    if (!v) return tl::unexpected(bad_request("missing protocol"));
    auto index = read_enum(*v, protocol_names, "enum Protocol");
    if (!index) return tl::unexpected(bad_request("protocol: " + index.error()));
    return Json(default_port(static_cast<Protocol>(*index)));
}

const std::map<std::string_view, Method>& table() {
    static const std::map<std::string_view, Method> methods{
        {"version", version},
        {"defaultPort", default_port_method},
    };
    return methods;
}

}  // namespace

const Method* find_method(std::string_view name) {
    const auto& t = table();
    auto it = t.find(name);
    return it == t.end() ? nullptr : &it->second;
}

}  // namespace olvex::api
