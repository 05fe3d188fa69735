/*
 * Supplies the default ports, wire names, debug text and path helpers for connection options and
 * directory entries. Names are looked up in the header's tables, so debug output and parsing share
 * one spelling. Printing ConnectOptions goes through the operators of its parts, which is how the
 * credential stays hidden. The path helpers work on text alone and never ask a server.
 */
#include "core/base/options.hpp"

#include <array>

#include "core/base/enum_names.hpp"

namespace olvex {

namespace {
// Indexed by the number of each Protocol, so the order must follow the enumerators.
constexpr std::array<std::uint16_t, 4> ports = {22, 21, 990, 21};
}  // namespace

// The mask keeps any number inside the four entries; FtpsImplicit is 2 and gives 990.
std::uint16_t default_port(Protocol p) { return ports[static_cast<std::size_t>(p) & 3]; }

std::string_view protocol_name(Protocol p) { return enum_name(protocol_names, p); }

std::optional<Protocol> protocol_from_name(std::string_view name) {
    return enum_from_name<Protocol>(protocol_names, name);
}

std::ostream& operator<<(std::ostream& os, Protocol p) { return os << protocol_name(p); }

// These two print a fixed text and leave the parameter unnamed, so no part of a secret reaches a
// log.
std::ostream& operator<<(std::ostream& os, const Auth::Password&) { return os << "Auth::Password(..)"; }
std::ostream& operator<<(std::ostream& os, const Auth::Key&) { return os << "Auth::Key(..)"; }
std::ostream& operator<<(std::ostream& os, const Auth& a) {
    std::visit([&](const auto& v) { os << v; }, a.value);
    return os;
}

// Certificates are shown only as a count, the pins in full.
std::ostream& operator<<(std::ostream& os, const TrustOptions& t) {
    os << "TrustOptions{extra_ca_pems: " << t.extra_ca_pems.size() << ", host_key_pin: "
       << (t.host_key_pin ? *t.host_key_pin : "none") << ", certificate_pin: "
       << (t.certificate_pin ? *t.certificate_pin : "none") << "}";
    return os;
}

// Sets the port from the protocol; timeout, pasv_only and trust keep their defaults until the
// caller changes them.
ConnectOptions ConnectOptions::make(Protocol protocol, std::string host, std::string user, Auth auth) {
    ConnectOptions o;
    o.protocol = protocol;
    o.host = std::move(host);
    o.port = default_port(protocol);
    o.user = std::move(user);
    o.auth = std::move(auth);
    return o;
}

std::ostream& operator<<(std::ostream& os, const ConnectOptions& o) {
    return os << "ConnectOptions{" << o.protocol << " " << o.user << "@" << o.host << ":" << o.port << ", "
              << o.auth << ", timeout " << o.timeout.count() << " ms, pasv_only " << o.pasv_only << ", "
              << o.trust << "}";
}

std::string_view entry_kind_name(EntryKind k) { return enum_name(entry_kind_names, k); }

std::ostream& operator<<(std::ostream& os, EntryKind k) { return os << entry_kind_name(k); }

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    os << "Entry{\"" << e.name << "\", " << e.kind;
    if (e.size) os << ", size " << *e.size;
    if (e.modified) os << ", modified " << *e.modified;
    // Octal stays set on a stream, so it is put back to decimal for whatever is printed next. A
    // value of 420 shows as 644.
    if (e.permissions) os << ", permissions " << std::oct << *e.permissions << std::dec;
    return os << "}";
}

std::string join(std::string_view folder, std::string_view name) {
    // A name that starts with "/" is already a full path and replaces the folder.
    if (!name.empty() && name.front() == '/') return std::string(name);
    std::string out(folder);
    // An empty folder counts as the root: "" and "a" give "/a", just as "/" and "a" do.
    if (folder.empty() || folder.back() != '/') out += '/';
    out += name;
    return out;
}

std::string parent(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    // "/a/b/" loses its last slash and gives "/a"; "/a", "a" and "" all give "/".
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

bool is_safe_entry_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace olvex
