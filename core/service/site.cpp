/*
 * Reads saved sites and the secrets of a call from JSON, writes sites back, and refuses texts that
 * hold a NUL character. A key's position in site_keys picks the field it fills, its place in the
 * array form and whether it may be absent. read_sites watches the parser for repeated keys, then
 * passes each element to read_site and puts the site's number before any reason. site_object
 * spells out the same keys for writing, so a new field has to be added on both sides.
 */
#include "core/service/site.hpp"

#include <array>
#include <set>
#include <vector>

#include "core/base/enum_names.hpp"

namespace olvex::service {

namespace {

// The declared order of a site's keys: the file lists them so, and the array form uses it.
constexpr std::array<std::string_view, 12> site_keys = {
    "id", "name", "protocol", "host", "port", "username", "auth", "initialPath",
    "hostKeySha256", "certificateSha256", "pasvOnly", "lastConnectedUnix"};

// T cannot be deduced from the arguments, so callers name the type they were going to return.
template <class T>
Read<T> field_error(std::string_view key, const std::string& reason) {
    return tl::unexpected(std::string(key) + ": " + reason);
}

// The two layers of the result keep apart a null, which is a success with an empty optional, and a
// refusal.
Read<std::optional<std::string>> optional_text(const Json& v) {
    if (v.is_null()) return std::optional<std::string>();
    auto r = read_string(v);
    if (!r) return tl::unexpected(r.error());
    return std::optional<std::string>(std::move(*r));
}

// Reads one field of a site into `s`.
std::optional<std::string> read_site_field(Site& s, std::size_t index, const Json& v) {
    // The sense is the reverse of Read: nullopt means the field was stored, and a text is the
    // reason it was not. On a refusal the target keeps its old value.
    auto take = [&](auto r, auto& into) -> std::optional<std::string> {
        if (!r) return std::string(site_keys[index]) + ": " + r.error();
        into = std::move(*r);
        return std::nullopt;
    };
    // The case numbers are positions in site_keys. Moving or adding a key there means renumbering
    // here and in optional_key, and changing the length text in read_site.
    switch (index) {
        case 0: return take(read_string(v), s.id);
        case 1: return take(read_string(v), s.name);
        case 2: return take(read_protocol(v), s.protocol);
        case 3: return take(read_string(v), s.host);
        case 4: return take(read_u16(v), s.port);
        case 5: return take(read_string(v), s.username);
        case 6: return take(read_enum<AuthKind>(v, auth_kind_names, "enum AuthKind"), s.auth);
        case 7: return take(read_string(v), s.initial_path);
        case 8: return take(optional_text(v), s.host_key_sha256);
        case 9: return take(optional_text(v), s.certificate_sha256);
        case 10: return take(read_bool(v), s.pasv_only);
        case 11: {
            // read_i64 refuses null, so null has to be caught first; it clears the time.
            if (v.is_null()) {
                s.last_connected_unix.reset();
                return std::nullopt;
            }
            return take(read_i64(v), s.last_connected_unix);
        }
    }
    return std::nullopt;
}

// True for positions 8, 9 and 11, the two fingerprints and lastConnectedUnix, which may also be
// null. pasvOnly at 10 sits between them and is required.
bool optional_key(std::size_t index) { return index >= 8 && index != 10; }

}  // namespace

std::ostream& operator<<(std::ostream& os, const Site& s) {
    return os << "Site{" << s.id << " \"" << s.name << "\" " << s.protocol << " " << s.username << "@" << s.host
              << ":" << s.port << "}";
}

// Prints a fixed text and never reads the argument, so streaming the secrets to a log shows none
// of them.
std::ostream& operator<<(std::ostream& os, const SiteSecrets&) { return os << "SiteSecrets(redacted)"; }

std::string_view auth_kind_name(AuthKind k) { return enum_name(auth_kind_names, k); }

Read<Protocol> read_protocol(const Json& v) { return read_enum<Protocol>(v, protocol_names, "enum Protocol"); }

Read<Site> read_site(const Json& v) {
    Site s;
    if (v.is_array()) {
        // The array form goes by position, so nothing can be left out: a site without a
        // fingerprint still needs a null in that place.
        if (v.size() != site_keys.size())
            return tl::unexpected("invalid length " + std::to_string(v.size()) +
                                  ", expected struct Site with 12 elements");
        for (std::size_t i = 0; i < site_keys.size(); ++i)
            if (auto e = read_site_field(s, i, v[i])) return tl::unexpected(*e);
        return s;
    }
    if (!v.is_object()) return tl::unexpected(invalid_type(v, "struct Site"));
    for (std::size_t i = 0; i < site_keys.size(); ++i) {
        // Looks up the known keys one by one, so keys outside site_keys are ignored, and the first
        // problem in declared order is the one reported.
        auto it = v.find(site_keys[i]);
        if (it == v.end()) {
            if (optional_key(i)) continue;
            return tl::unexpected(missing_field(site_keys[i]));
        }
        if (auto e = read_site_field(s, i, *it)) return tl::unexpected(*e);
    }
    return s;
}

Read<SiteSecrets> read_secrets(const Json& v) {
    if (!v.is_object()) return tl::unexpected(invalid_type(v, "struct SiteSecrets"));
    SiteSecrets out;
    struct Field { std::string_view key; std::optional<std::string> SiteSecrets::*member; };
    for (auto f : {Field{"password", &SiteSecrets::password}, Field{"privateKey", &SiteSecrets::private_key},
                   Field{"passphrase", &SiteSecrets::passphrase}}) {
        auto it = v.find(f.key);
        // An absent key and a null both leave the member empty, while an empty string is stored as
        // a value.
        if (it == v.end()) continue;
        auto r = optional_text(*it);
        if (!r) return field_error<SiteSecrets>(f.key, r.error());
        out.*f.member = std::move(*r);
    }
    return out;
}

Read<std::vector<Site>> read_sites(std::string_view bytes) {
    // Repeated fields of a site are refused; nlohmann would silently keep the last one. Sites sit
    // at depth 1 of the array, so their keys arrive at depth 2.
    std::vector<std::set<std::string>> open_objects;
    std::size_t elements = 0;  // the elements of the list begun so far
    std::string duplicate;
    std::size_t duplicate_in = 0;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        // The start of an object or array, or a plain value, begins an element. End events also
        // arrive at depth 1 but are not counted, or each object would count twice.
        if (depth == 1 && (event == E::object_start || event == E::array_start || event == E::value)) ++elements;
        switch (event) {
            // One set per open object keeps the keys of nested objects apart from the site's own,
            // and lets each site start with an empty set.
            case E::object_start: open_objects.emplace_back(); break;
            case E::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case E::key:
                // Only the first repeat is kept. In [{"id":"a"},{"id":"b","id":"c"}] the second
                // "id" is met with elements at 2, which gives "site 2: duplicate field `id`".
                if (depth == 2 && duplicate.empty() && !open_objects.empty()) {
                    auto key = parsed.get<std::string>();
                    bool known = false;
                    for (auto k : site_keys) known = known || k == key;
                    // Keys outside site_keys may repeat, as read_site ignores them anyway.
                    if (known && !open_objects.back().insert(key).second) {
                        duplicate = key;
                        duplicate_in = elements;
                    }
                }
                break;
            default: break;
        }
        return true;
    };
    // Where a refusal names one site, it says which: its place in the list, counted from 1.
    auto in_site = [](std::size_t number, const std::string& reason) {
        return "site " + std::to_string(number) + ": " + reason;
    };
    Json v;
    try {
        v = Json::parse(bytes.begin(), bytes.end(), callback);
    } catch (const std::exception& e) {
        return tl::unexpected(json_error_text(e));
    }
    // Comes before the duplicate check: inside a top-level object, depth 2 is not a site's own key
    // and the number would name no site.
    if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
    // A repeated key anywhere in the list is reported before a bad field, even one in an earlier
    // site.
    if (!duplicate.empty()) return tl::unexpected(in_site(duplicate_in, duplicate_field(duplicate)));
    std::vector<Site> sites;
    sites.reserve(v.size());
    for (const auto& item : v) {
        auto s = read_site(item);
        // `sites` holds just the sites read before this one, so a refusal with two stored names
        // site 3. One bad site refuses the whole list.
        if (!s) return tl::unexpected(in_site(sites.size() + 1, s.error()));
        sites.push_back(std::move(*s));
    }
    return sites;
}

namespace {

// A site's fields in declared order: `J` is nlohmann::ordered_json for the file, which keeps that
// order, and Json for replies, whose writer sorts keys anyway.
template <class J>
J site_object(const Site& s) {
    // An empty optional is written as null and not left out, so each written site carries all 12
    // keys.
    auto nullable = [](const auto& v) { return v ? J(*v) : J(nullptr); };
    // nlohmann makes an object of a braced list when each item is a pair that starts with a
    // string.
    return J{{"id", s.id},
             {"name", s.name},
             {"protocol", protocol_name(s.protocol)},
             {"host", s.host},
             {"port", s.port},
             {"username", s.username},
             {"auth", auth_kind_name(s.auth)},
             {"initialPath", s.initial_path},
             {"hostKeySha256", nullable(s.host_key_sha256)},
             {"certificateSha256", nullable(s.certificate_sha256)},
             {"pasvOnly", s.pasv_only},
             {"lastConnectedUnix", nullable(s.last_connected_unix)}};
}

}  // namespace

std::string write_sites(const std::vector<Site>& sites) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : sites) list.push_back(site_object<nlohmann::ordered_json>(s));
    // Indents by two spaces and leaves non-ASCII text unescaped. With `replace`, bytes that are
    // not valid UTF-8 become U+FFFD; the default handler would throw.
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Json site_to_json(const Site& s) { return site_object<Json>(s); }

namespace {
// The search goes by the view's length, so it finds a NUL in the middle of a text, where a C
// string function would stop.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
}  // namespace

Status refuse_nul_in_path(std::string_view path) {
    if (has_nul(path)) return fail(ErrorKind::InvalidPath, "a path cannot contain a NUL character");
    return {};
}

// Stops at the first bad text, in the order name, host, user name, initial path; an empty text
// passes.
Status check_site_texts(const Site& s) {
    if (has_nul(s.name)) return fail(ErrorKind::InvalidPath, "a site name cannot contain a NUL character");
    // The same text as the host check of the trust layer, which refuses such a host too, but only
    // once a connect is under way.
    if (has_nul(s.host)) return fail(ErrorKind::InvalidPath, s.host + " is not a valid host name");
    if (has_nul(s.username)) return fail(ErrorKind::InvalidPath, "a user name cannot contain a NUL character");
    return refuse_nul_in_path(s.initial_path);
}

// The message names the secret by `what` and never includes its text. The kind is AuthFailed,
// unlike the InvalidPath of the site checks.
Status check_secret(std::string_view secret, std::string_view what) {
    if (has_nul(secret)) return fail(ErrorKind::AuthFailed, std::string(what) + " cannot contain a NUL character");
    return {};
}

}  // namespace olvex::service
