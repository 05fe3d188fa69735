#include "core/proto/sftp_reply.hpp"

#include <array>

#include "core/base/utf8.hpp"

namespace olvex::sftp {

using proto::Reader;

namespace {

// Text the server sent as it had it: UTF-8 stays exact, anything else gets U+FFFD.
std::string text_of(proto::ByteView bytes) {
    return utf8::repair(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<std::pair<std::uint32_t, std::string>> parse_status(proto::ByteView payload) {
    Reader r(payload);
    auto code = r.u32();
    if (!code) return fail(code.error().to_error());
    // A message that is not UTF-8 keeps its words, with U+FFFD for the bytes that cannot be read;
    // a missing or cut one is left empty, and the caller says which status it was.
    auto msg = r.bytes();
    return std::pair<std::uint32_t, std::string>(*code, msg ? text_of(*msg) : std::string());
}

Error status_error(std::uint32_t code, std::string_view message) {
    ErrorKind kind = ErrorKind::Protocol;
    switch (code) {
        case status::no_such_file: kind = ErrorKind::NotFound; break;
        case status::permission_denied: kind = ErrorKind::PermissionDenied; break;
        case status::no_connection:
        case status::connection_lost: kind = ErrorKind::Network; break;
        case status::op_unsupported: kind = ErrorKind::Unsupported; break;
        case status::failure: {
            // Servers of this product family put an error code before ": " in FAILURE texts.
            static constexpr std::array<ErrorKind, 7> known = {
                ErrorKind::NotFound, ErrorKind::PermissionDenied, ErrorKind::AlreadyExists,
                ErrorKind::InvalidPath, ErrorKind::Unsupported, ErrorKind::QuotaExceeded,
                ErrorKind::TlsRequired};
            auto sep = message.find(": ");
            if (sep == std::string_view::npos) break;
            for (ErrorKind k : known)
                if (message.substr(0, sep) == error_code(k)) kind = k;
            break;
        }
        default: break;
    }
    std::string text = message.empty() ? "the server returned SFTP status " + std::to_string(code)
                                       : std::string(message);
    return Error(kind, std::move(text));
}

Error unexpected(const Reply& reply, std::string_view what) {
    if (reply.type == proto::packet::status) {
        auto st = parse_status(reply.payload);
        if (!st) return st.error();
        return status_error(st->first, st->second);
    }
    return Error(ErrorKind::Protocol, "expected " + std::string(what) + ", the server sent packet type " +
                                          std::to_string(reply.type));
}

Status expect_ok(const Reply& reply) {
    if (reply.type != proto::packet::status) return fail(unexpected(reply, "a status"));
    auto st = parse_status(reply.payload);
    if (!st) return fail(st.error());
    if (st->first != status::ok) return fail(status_error(st->first, st->second));
    return {};
}

Result<proto::Bytes> expect_handle(const Reply& reply) {
    if (reply.type != proto::packet::handle) return fail(unexpected(reply, "a handle"));
    Reader r(reply.payload);
    auto h = r.bytes();
    if (!h) return fail(h.error().to_error());
    return proto::Bytes(h->begin(), h->end());
}

Result<proto::Attrs> expect_attrs(const Reply& reply) {
    if (reply.type != proto::packet::attrs) return fail(unexpected(reply, "attributes"));
    Reader r(reply.payload);
    auto a = proto::decode_attrs(r);
    if (!a) return fail(a.error().to_error());
    return *a;
}

Result<std::vector<Name>> parse_names(const Reply& reply) {
    if (reply.type != proto::packet::name) return fail(unexpected(reply, "a name list"));
    Reader r(reply.payload);
    auto count = r.u32();
    if (!count) return fail(count.error().to_error());
    std::vector<Name> out;  // grown entry by entry: the count comes from the server
    for (std::uint32_t i = 0; i < *count; ++i) {
        // Servers send names as their file system holds them, and one that is not UTF-8 must not
        // cost the rest of the folder: it is kept with U+FFFD for what cannot be read, a mark
        // that the session's operations refuse to send back.
        auto name = r.bytes();
        if (!name) return fail(name.error().to_error());
        // The long name is the server's `ls -l` line: only its type letter is read, because some
        // servers give a link the attributes of its target.
        auto longname = r.bytes();
        if (!longname) return fail(longname.error().to_error());
        auto attrs = proto::decode_attrs(r);
        if (!attrs) return fail(attrs.error().to_error());
        out.push_back(Name{text_of(*name), *attrs,
                           longname_kind(std::string_view(reinterpret_cast<const char*>(longname->data()),
                                                          longname->size()))});
    }
    return out;
}

Result<std::optional<proto::Bytes>> expect_data(const Reply& reply) {
    if (reply.type == proto::packet::status) {
        auto st = parse_status(reply.payload);
        if (!st) return fail(st.error());
        if (st->first == status::eof) return std::optional<proto::Bytes>();
        return fail(status_error(st->first, st->second));
    }
    if (reply.type != proto::packet::data) return fail(unexpected(reply, "data"));
    Reader r(reply.payload);
    auto d = r.bytes();
    if (!d) return fail(d.error().to_error());
    return std::optional<proto::Bytes>(proto::Bytes(d->begin(), d->end()));
}

Entry entry(std::string name, const proto::Attrs& attrs) {
    Entry e;
    e.name = std::move(name);
    e.size = attrs.size;
    if (attrs.mtime) e.modified = static_cast<std::int64_t>(*attrs.mtime);
    if (attrs.permissions) {
        const std::uint32_t mode = *attrs.permissions;
        e.permissions = mode & 07777;
        switch (mode & 0xF000) {
            case 0x4000: e.kind = EntryKind::Dir; break;
            case 0x8000: e.kind = EntryKind::File; break;
            case 0xA000: e.kind = EntryKind::Symlink; break;
            default: e.kind = EntryKind::Other; break;
        }
    } else {
        e.kind = EntryKind::File;
    }
    return e;
}

std::optional<EntryKind> longname_kind(std::string_view longname) {
    // The ten characters of a mode string, then the end or a blank (or an ACL or SELinux marker
    // right behind the mode).
    if (longname.size() < 10) return std::nullopt;
    for (std::size_t i = 1; i < 10; ++i)
        if (std::string_view("-rwxsStTlL").find(longname[i]) == std::string_view::npos) return std::nullopt;
    if (longname.size() > 10 && std::string_view(" +.@").find(longname[10]) == std::string_view::npos)
        return std::nullopt;
    switch (longname[0]) {
        case '-': return EntryKind::File;
        case 'd': return EntryKind::Dir;
        case 'l': return EntryKind::Symlink;
        case 'b': case 'c': case 'p': case 's': return EntryKind::Other;
        default: return std::nullopt;
    }
}

Entry listed_entry(Name name) {
    Entry e = entry(std::move(name.filename), name.attrs);
    if (name.shown_kind == EntryKind::Symlink) e.kind = EntryKind::Symlink;
    else if (e.kind == EntryKind::Dir && name.shown_kind && *name.shown_kind != EntryKind::Dir) e.kind = *name.shown_kind;
    return e;
}

std::string base_name(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return "/";
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Error ssh_error(std::string_view context, std::string_view err) { return Error::network(context, err); }

}  // namespace olvex::sftp
