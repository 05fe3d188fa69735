// Feeds requests to the JSON door, never reaching the network. An input whose first byte is below
// 0x80 is the request text itself; otherwise that byte picks a method and the rest, cut at 0x1E,
// gives its parameters. Every reply must be one JSON object with "ok" or a well-formed "error", and
// no reply may show the passphrase or password a request carried.
//
// No request may connect: "connect", "transfers.upload" and "transfers.download" only ever name
// sites that cannot exist ("nosite-...", where saved ids are 16 hexadecimal characters), and a
// request text that names them (or "open", "close" or "changes", which would make folders anywhere,
// end the fuzzed core or wait) is not sent. Sites are saved in a fresh folder under /dev/shm,
// emptied now and then. The fuzzed core is the process's first handle, 1, as the seeds expect.

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/api.hpp"
#include "core/api/registry.hpp"
#include "core/base/utf8.hpp"
#include "core/service/site.hpp"

namespace {

using olvex::api::Json;
namespace fs = std::filesystem;

// The passphrase and password of every request built here.
constexpr std::string_view marker = "FuzzMarkerSecret7q";

// An Ed25519 key encrypted with the marker (one bcrypt round, so that opening it is quick).
constexpr std::string_view encrypted_key =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABCukU+lYs\n"
    "EDmi0CuXHAI7/CAAAAAQAAAAEAAAAzAAAAC3NzaC1lZDI1NTE5AAAAIIhkrPpJqphpGl7I\n"
    "6jM1ktuCTcvXHLbGse8KGOZzQN5nAAAAkP0Bg482UhD6fDxhtABgre8dQJ9lIJPFsVXKsQ\n"
    "pB5QRYvSOQYVKAZ/Y/KOmKWvV+2BteeLbC1BKCWeT7mUxzaapOqs2We5I89o7PkLmojrK1\n"
    "HQ7DiDhaTvdAm7Fsag8IU45oZe3qcbarRTpz+0447r++1FKya/3uVT8absSosZxNNyxgGm\n"
    "u3LiAVBm8PPK9Juw==\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

[[noreturn]] void die(const char* why, const std::string& request, const std::string& reply) {
    std::string shown = Json(request).dump(-1, ' ', true, Json::error_handler_t::replace);
    std::fprintf(stderr, "door fuzz: %s\nrequest: %s\nreply: %s\n", why, shown.c_str(), reply.c_str());
    std::abort();
}

class Harness {
public:
    Harness() {
        // Saving a site syncs the file: memory-backed, that costs next to nothing.
        fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "olvex-door-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir_ = pattern;
        auto reply = Json::parse(olvex::api::call(Json{{"method", "open"}, {"params", {{"dataDir", dir_}}}}.dump()));
        core_ = reply.at("ok").get<std::uint64_t>();
        open_ = olvex::api::Registry::instance().find_core(core_);
    }
    ~Harness() {
        open_.reset();
        (void)olvex::api::call(Json{{"method", "close"}, {"core", core_}}.dump());
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    [[nodiscard]] std::uint64_t core() const { return core_; }
    [[nodiscard]] const std::string& dir() const { return dir_; }

    // The id of some saved site, to aim at existing sites too.
    [[nodiscard]] std::string some_site(std::uint8_t pick) const {
        auto sites = open_->core->store().sites();
        return sites.empty() ? std::string("0123456789abcdef") : sites[pick % sites.size()].id;
    }

    // Keeps the list short, so that every input costs about the same, and drops every site that an
    // input spelling out the marker saved: a later listing would show it again.
    void trim_sites() {
        auto& store = open_->core->store();
        auto sites = store.sites();
        bool all = sites.size() > 32;
        for (const auto& s : sites)
            if (all || olvex::service::site_to_json(s).dump().find(marker) != std::string::npos)
                (void)store.delete_site(s.id);
    }

private:
    std::string dir_;
    std::uint64_t core_ = 0;
    std::shared_ptr<olvex::api::Open> open_;
};

Harness& harness() {
    static Harness h;
    return h;
}

// The methods a request text may not name (see the top of the file).
bool not_sent(std::string_view method) {
    return method == "connect" || method == "transfers.upload" || method == "transfers.download" ||
           method == "open" || method == "close" || method == "changes";
}

// The fields of a structured input, cut at 0x1E.
class Fields {
public:
    explicit Fields(std::string_view rest) {
        std::size_t start = 0;
        for (;;) {
            std::size_t end = rest.find('\x1e', start);
            fields_.emplace_back(rest.substr(start, end == std::string_view::npos ? end : end - start));
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    // The field as text (invalid UTF-8 repaired, as the door would).
    [[nodiscard]] std::string text(std::size_t i) const {
        return i < fields_.size() ? olvex::utf8::repair(fields_[i]) : std::string();
    }
    // The field as JSON when it is some, else as text: every type reaches every reader.
    [[nodiscard]] Json value(std::size_t i) const {
        Json v = Json::parse(text(i), nullptr, false);
        return v.is_discarded() ? Json(text(i)) : v;
    }
    [[nodiscard]] std::uint8_t byte(std::size_t i) const {
        return i < fields_.size() && !fields_[i].empty() ? static_cast<std::uint8_t>(fields_[i][0]) : 0;
    }

private:
    std::vector<std::string_view> fields_;
};

Json secrets(const Fields& f, std::size_t key_field) {
    return {{"password", marker}, {"passphrase", marker}, {"privateKey", f.text(key_field)}};
}

Json site(const Fields& f, std::string id) {
    return {{"id", std::move(id)},
            {"name", f.text(0)},
            {"host", f.text(1)},
            {"username", f.text(2)},
            {"initialPath", f.text(3)},
            {"protocol", f.value(4)},
            {"port", f.value(5)},
            {"auth", f.value(6)},
            {"hostKeySha256", f.value(7)},
            {"certificateSha256", f.value(8)},
            {"pasvOnly", f.value(9)}};
}

Json transfer(const Fields& f) {
    return {{"siteId", "nosite-" + f.text(0)}, {"secrets", secrets(f, 1)}, {"remote", f.text(2)},
            {"local", f.text(3)},              {"collision", f.value(4)},  {"name", f.value(5)}};
}

// A request built from the method picked by `pick`.
std::string structured(std::uint8_t pick, const Fields& f) {
    Harness& h = harness();
    auto on_core = [&](std::string_view method, Json params) {
        return Json{{"method", method}, {"core", h.core()}, {"params", std::move(params)}}.dump();
    };
    static constexpr std::array<std::string_view, 5> queue_methods = {
        "transfers.list", "transfers.pause", "transfers.resume", "transfers.cancel", "transfers.clearFinished"};
    static constexpr std::array<std::string_view, 9> conn_methods = {
        "conn.log", "conn.home", "conn.list", "conn.stat", "conn.mkdir",
        "conn.delete", "conn.rename", "conn.disconnect", "conn.release"};
    switch (pick % 19) {
        case 0: return Json{{"method", "version"}, {"params", f.value(0)}}.dump();
        case 1: return Json{{"method", "defaultPort"}, {"params", {{"protocol", f.value(0)}}}}.dump();
        case 2: return Json{{"method", "keys.generate"}, {"params", {{"comment", f.value(0)}}}}.dump();
        case 3:
            return Json{{"method", "keys.public"}, {"params", {{"passphrase", marker}, {"privateKey", f.text(0)}}}}
                .dump();
        case 4: {
            // The encrypted key with a stretch of it replaced.
            std::string key(encrypted_key);
            std::string patch = f.text(1);
            std::size_t at = (f.byte(0) * 7u) % key.size();
            key.replace(at, std::min(patch.size(), key.size() - at), patch);
            return Json{{"method", "keys.public"}, {"params", {{"passphrase", marker}, {"privateKey", key}}}}.dump();
        }
        case 5: return on_core("sites.save", {{"site", site(f, "")}});
        case 6: return on_core("sites.save", {{"site", site(f, h.some_site(f.byte(10)))}});
        case 7: return on_core("sites.delete", {{"id", f.byte(1) & 1 ? h.some_site(f.byte(1)) : f.text(0)}});
        case 8: return on_core("sites.trustHostKey", {{"siteId", h.some_site(f.byte(1))}, {"sha256", f.value(0)}});
        case 9: return on_core("sites.trustCertificate", {{"siteId", h.some_site(f.byte(1))}, {"sha256", f.value(0)}});
        case 10: return on_core("sites.connectLog", {{"siteId", f.value(0)}});
        case 11: return on_core("sites.list", f.value(0));
        case 12: return on_core("transfers.upload", transfer(f));
        case 13: return on_core("transfers.download", transfer(f));
        case 14: return on_core("connect", {{"siteId", "nosite-" + f.text(0)}, {"secrets", secrets(f, 1)}});
        case 15: return on_core(queue_methods[f.byte(1) % queue_methods.size()], {{"id", f.value(0)}});
        case 16:
            return on_core(conn_methods[f.byte(3) % conn_methods.size()],
                           {{"conn", f.value(0)}, {"path", f.text(1)}, {"from", f.text(1)}, {"to", f.text(2)}});
        case 17: {
            // A whole envelope, its parts from the input.
            std::string method = f.text(1);
            if (not_sent(method)) return {};
            return Json{{"core", f.value(0)}, {"method", method}, {"params", f.value(2)}}.dump();
        }
        default: {
            // A data folder with a NUL in it is refused before anything is made.
            std::string dir = h.dir() + "/open";
            dir += '\0';
            dir += f.text(0);
            return Json{{"method", "open"}, {"params", {{"dataDir", dir}}}}.dump();
        }
    }
}

// True when the door would run a request text that names a method it may not run here.
bool names_a_method_not_sent(std::string_view text) {
    auto parsed = olvex::service::parse_request_text(olvex::utf8::repair(text));
    if (!parsed || !parsed->value.is_object()) return false;
    auto it = parsed->value.find("method");
    return it != parsed->value.end() && it->is_string() && not_sent(it->get<std::string>());
}

void check_reply(const std::string& request, const std::string& reply, bool may_show_marker) {
    Json r = Json::parse(reply, nullptr, false);
    if (r.is_discarded() || !r.is_object() || r.size() != 1)
        die("the reply is not one JSON object with one key", request, reply);
    if (r.contains("error")) {
        const Json& e = r["error"];
        if (!e.is_object() || e.size() != 3 || !e.contains("code") || !e.contains("message") || !e.contains("trust") ||
            !e["code"].is_string() || !e["message"].is_string() ||
            !olvex::error_kind_from_code(e["code"].get<std::string>()))
            die("the error body is malformed", request, reply);
    } else if (!r.contains("ok")) {
        die("the reply holds neither ok nor error", request, reply);
    }
    if (!may_show_marker && reply.find(marker) != std::string::npos) die("a reply shows a secret", request, reply);
}

}  // namespace

// libssh 0.10 leaks a few bytes when the decrypted part of a key passes its check words but does not
// parse (a stretch of the encrypted key replaced). That is libssh's, not the door's; its frames have
// no frame pointers, so the leak can only be told apart by its module.
extern "C" const char* __lsan_default_suppressions() { return "leak:libssh.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Harness& h = harness();
    std::string request;
    if (size == 0 || data[0] < 0x80) {
        if (names_a_method_not_sent(input)) return 0;
        request.assign(input);
    } else {
        request = structured(data[0] & 0x7f, Fields(input.substr(1)));
        if (request.empty()) return 0;
    }
    std::string reply = olvex::api::call(request);
    // An input that spells the marker out may see it echoed, as any text it sent.
    check_reply(request, reply, input.find(marker) != std::string_view::npos);
    h.trim_sites();
    return 0;
}
