/*
 * Acts as the server end of an SFTP connection. Each packet body the client writes arrives in
 * on_packet, which parses it, turns a handle into its path, records the request, applies it to the
 * in-memory tree and builds a reply. The script may then replace that reply. READ and WRITE
 * replies can be held and sent newest first, while other replies go out at once after the held
 * ones. One mutex guards the tree, the handles and the records, and the private helpers rely on
 * their caller holding it.
 */
#include "tests/fake/sftp_peer.hpp"

#include <algorithm>

namespace olvex::test {

using proto::Bytes;
using proto::Reader;
using proto::Writer;
namespace packet = proto::packet;

namespace {

// Octal POSIX modes, file type first and permissions in the last three digits: 0100644 is a
// regular file with rw-r--r--.
constexpr std::uint32_t file_mode = 0100644;
constexpr std::uint32_t dir_mode = 040755;
constexpr std::uint32_t link_mode = 0120777;

// "/a/b" gives "/a"; "/a", "/" and a name without a slash all give "/".
std::string parent_path(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
std::string last_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string text(proto::ByteView v) { return std::string(v.begin(), v.end()); }

// Reads the fields of one request body; missing fields stay at their defaults.
SftpPeer::Request parse(proto::ByteView body, std::string& handle, Bytes& data) {
    // The body must not be empty, as its first byte is read unchecked; on_packet drops empty ones
    // beforehand.
    SftpPeer::Request r;
    r.type = body[0];
    r.id = request_id(body);
    // Skips the type byte and the four id bytes. The min keeps subspan within a shorter body,
    // which leaves the reader empty.
    Reader rd(body.subspan(std::min<std::size_t>(5, body.size())));
    auto str = [&] {
        auto s = rd.bytes();
        return s ? text(*s) : std::string();
    };
    auto attrs = [&] {
        auto a = proto::decode_attrs(rd);
        if (a) r.attrs = *a;
    };
    switch (r.type) {
        case packet::open:
            r.path = str();
            r.pflags = rd.u32().value_or(0);
            attrs();
            break;
        case packet::read:
            handle = str();
            r.offset = rd.u64().value_or(0);
            r.length = rd.u32().value_or(0);
            break;
        case packet::write: {
            handle = str();
            r.offset = rd.u64().value_or(0);
            auto d = rd.bytes();
            if (d) data.assign(d->begin(), d->end());
            r.length = static_cast<std::uint32_t>(data.size());
            break;
        }
        // These carry only a handle; on_packet fills in the path from it later.
        case packet::close:
        case packet::fstat:
        case packet::readdir: handle = str(); break;
        case packet::setstat:
        case packet::mkdir:
            r.path = str();
            attrs();
            break;
        case packet::rename:
            r.path = str();
            r.path2 = str();
            break;
        // The first string is the extension's name and is dropped. The next two are taken as
        // paths, which suits an extension that works on a pair of paths.
        case packet::extended:
            (void)str();
            r.path = str();
            r.path2 = str();
            break;
        default: r.path = str(); break;
    }
    return r;
}

proto::Attrs attrs(std::uint64_t size, std::uint32_t mode) {
    proto::Attrs a;
    a.size = size;
    a.permissions = mode;
    return a;
}

Bytes attrs_reply(std::uint32_t id, std::uint64_t size, std::uint32_t mode) { return attrs_packet(id, attrs(size, mode)); }

}  // namespace

SftpPeer::SftpPeer(std::shared_ptr<MemoryStream> stream, Options options)
    : stream_(std::move(stream)), options_(std::move(options)) {}

// The callback captures this, and the shared stream may outlive the peer, so it is taken off here.
SftpPeer::~SftpPeer() { stream_->on_packet(nullptr); }

void SftpPeer::attach() {
    stream_->on_packet([this](proto::ByteView body) { on_packet(body); });
}

void SftpPeer::script(std::function<std::optional<Bytes>(const Request&)> fn) {
    std::lock_guard lock(mutex_);
    script_ = std::move(fn);
}

void SftpPeer::put_file(const std::string& path, Bytes content) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(content);
}

void SftpPeer::put_dir(const std::string& path, std::vector<sftp::Name> names) {
    std::lock_guard lock(mutex_);
    dirs_[path] = std::move(names);
}

// Put the folder first, since a link whose parent is not in dirs_ yet is stored but not listed,
// and a later put_dir replaces the whole listing.
void SftpPeer::put_link(const std::string& path, std::string target) {
    std::lock_guard lock(mutex_);
    links_[path] = std::move(target);
    auto folder = dirs_.find(parent_path(path));
    if (folder == dirs_.end()) return;
    proto::Attrs a = attrs(7, link_mode);
    // Works because the link is already in links_ and resolve can follow it. A target that does
    // not exist leaves the link's own attributes in place.
    if (options_.links_as_targets) a = attrs_of(resolve(path, true)).value_or(a);
    folder->second.push_back(sftp::Name{last_name(path), a, EntryKind::Symlink});
}

bool SftpPeer::exists(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return files_.count(path) || dirs_.count(path) || links_.count(path);
}

// Replaces a link prefix by its target, one link per round, and starts over. With a link "/a/l" to
// "/b", "/a/l/x" becomes "/b/x", while "/a/lx" stays because a slash must follow the prefix.
// "/a/l" itself changes only when last is true.
std::string SftpPeer::resolve(std::string path, bool last) const {
    // A few rounds are enough for the links of a test; a loop of links stops there.
    for (int round = 0; round < 8; ++round) {
        bool changed = false;
        for (const auto& [link, target] : links_) {
            const bool inside = path.size() > link.size() && path.compare(0, link.size(), link) == 0 &&
                                path[link.size()] == '/';
            if ((last && path == link) || inside) {
                path = target + path.substr(link.size());
                changed = true;
                break;
            }
        }
        if (!changed) break;
    }
    return path;
}

// Looks up the exact path; callers that want links followed resolve it first. Files report their
// real size, folders and links a fixed one.
std::optional<proto::Attrs> SftpPeer::attrs_of(const std::string& path) const {
    if (auto f = files_.find(path); f != files_.end()) return attrs(f->second.size(), file_mode);
    if (dirs_.count(path)) return attrs(4096, dir_mode);
    if (links_.count(path)) return attrs(7, link_mode);
    return std::nullopt;
}

void SftpPeer::unlist(const std::string& path) {
    auto folder = dirs_.find(parent_path(path));
    if (folder == dirs_.end()) return;
    std::erase_if(folder->second, [&](const sftp::Name& n) { return n.filename == last_name(path); });
}

// Links in the parent part are followed, but the last component is not, so removing a link leaves
// its target alone.
Bytes SftpPeer::remove(const Request& r) {
    const std::string p = resolve(r.path, false);
    if (links_.erase(p) || files_.erase(p)) unlist(p);
    return status_packet(r.id, sftp::status::ok, "");
}

// A link's own path is refused as no folder, unless links_as_targets is set; then the target
// folder is removed and the link stays in links_. Only an empty folder can go.
Bytes SftpPeer::rmdir(const Request& r) {
    std::string p = resolve(r.path, false);
    if (links_.count(p)) {
        if (!options_.links_as_targets) return status_packet(r.id, sftp::status::failure, "Not a directory");
        p = resolve(p, true);
    }
    if (files_.count(p)) return status_packet(r.id, sftp::status::failure, "Not a directory");
    auto it = dirs_.find(p);
    if (it == dirs_.end()) return status_packet(r.id, sftp::status::ok, "");
    if (!it->second.empty()) return status_packet(r.id, sftp::status::failure, "Directory not empty");
    dirs_.erase(it);
    unlist(p);
    return status_packet(r.id, sftp::status::ok, "");
}

Bytes SftpPeer::mkdir(const Request& r) {
    const std::string p = resolve(r.path, false);
    // OpenSSH's answer for a name that is taken.
    if (files_.count(p) || dirs_.count(p) || links_.count(p)) return status_packet(r.id, sftp::status::failure, "Failure");
    // Indexing the map creates the empty folder, even when its parent is unknown.
    dirs_[p];
    // The root is its own parent by parent_path, so without the last test it would list itself.
    if (auto folder = dirs_.find(parent_path(p)); folder != dirs_.end() && p != "/")
        folder->second.push_back(sftp::Name{last_name(p), attrs(4096, dir_mode), EntryKind::Dir});
    return status_packet(r.id, sftp::status::ok, "");
}

std::optional<Bytes> SftpPeer::file(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
}

// Returns a copy, so the test can inspect it while more requests arrive.
std::vector<SftpPeer::Request> SftpPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t SftpPeer::peak_outstanding() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

// Holds mutex_ from here through the script call and the pushes. A script must therefore not call
// the peer's public methods that lock, such as file() or requests(), as the mutex is not
// recursive.
void SftpPeer::on_packet(proto::ByteView body) {
    if (body.empty()) return;
    std::lock_guard lock(mutex_);
    // INIT has no request id, so it is answered apart and appears neither in requests_ nor in
    // counts_.
    if (body[0] == packet::init) {
        Writer w(packet::version);
        w.u32(3);
        for (const auto& e : options_.extensions) w.string(e).string("1");
        stream_->push(w.finish());
        return;
    }
    std::string handle;
    Bytes data;
    Request r = parse(body, handle, data);
    // Zero-based and per type: the first READ has nth 0 even after several OPENs.
    r.nth = counts_[r.type]++;
    if (!handle.empty() && r.path.empty()) {
        auto it = handles_.find(handle);
        // An unknown handle is recorded with a question mark before it, so it shows up in
        // requests() instead of an empty path.
        r.path = it == handles_.end() ? "?" + handle : it->second;
    }
    requests_.push_back(r);

    bool ends_file = false;
    Bytes reply;
    // The normal effect first (a WRITE stores its data), then the script may replace the reply.
    switch (r.type) {
        case packet::open: {
            const bool exists = files_.count(r.path) > 0;
            // The read flag demands an existing file even if creat is set too.
            if ((r.pflags & proto::open_flag::read) && !exists) {
                reply = status_packet(r.id, sftp::status::no_such_file, "No such file");
                break;
            }
            if (r.pflags & proto::open_flag::trunc) files_[r.path].clear();
            // Indexing creates an empty file when there is none and leaves existing content as it
            // is.
            if (r.pflags & proto::open_flag::creat) files_[r.path];
            // File and folder handles share one counter, so the first two opened may be "h1" and
            // "d2".
            const std::string h = "h" + std::to_string(next_handle_++);
            handles_[h] = r.path;
            reply = handle_packet(r.id, h);
            break;
        }
        case packet::opendir: {
            const std::string p = resolve(r.path, true);
            if (!dirs_.count(p)) {
                reply = status_packet(r.id, sftp::status::no_such_file, "No such file");
                break;
            }
            const std::string h = "d" + std::to_string(next_handle_++);
            handles_[h] = p;
            dir_listed_[h] = false;
            reply = handle_packet(r.id, h);
            break;
        }
        case packet::readdir: {
            auto it = dir_listed_.find(handle);
            // The whole listing goes out in one reply, and the next READDIR on that handle gets
            // EOF, which ends the client's loop. An unknown handle gets EOF at once.
            if (it == dir_listed_.end() || it->second) {
                reply = status_packet(r.id, sftp::status::eof, "End of file");
            } else {
                it->second = true;
                reply = name_packet(r.id, dirs_[r.path]);
            }
            break;
        }
        case packet::close:
            // Erasing drops the handle, so closing it a second time gives the failure reply.
            reply = handles_.erase(handle) ? status_packet(r.id, sftp::status::ok, "")
                                           : status_packet(r.id, sftp::status::failure, "bad handle");
            break;
        case packet::read: {
            const Bytes& f = files_[r.path];
            // For a file of 10 bytes, a READ of 4 at offset 8 reaches 12 and so ends the file; the
            // reply below then carries min(4, 2) = 2 bytes.
            ends_file = r.offset + r.length >= f.size();
            if (r.offset >= f.size()) {
                reply = status_packet(r.id, sftp::status::eof, "End of file");
            } else {
                const auto n = std::min<std::uint64_t>(r.length, f.size() - r.offset);
                reply = data_packet(r.id, proto::ByteView(f.data() + r.offset, n));
            }
            break;
        }
        case packet::write: {
            Bytes& f = files_[r.path];
            // Grows the file with zeros up to the end of this write, so blocks may arrive in any
            // order: 4 bytes at offset 8 of an empty file make it 12 long. It never shrinks here.
            if (f.size() < r.offset + data.size()) f.resize(r.offset + data.size());
            std::copy(data.begin(), data.end(), f.begin() + static_cast<std::ptrdiff_t>(r.offset));
            // An upload_end of 0 turns this off, and then only the hold count or another kind of
            // request releases WRITE replies.
            ends_file = options_.upload_end && r.offset + data.size() >= options_.upload_end;
            reply = status_packet(r.id, sftp::status::ok, "");
            break;
        }
        case packet::fstat:
            reply = options_.fstat_has_size ? attrs_reply(r.id, files_[r.path].size(), file_mode)
                                            : status_packet(r.id, sftp::status::op_unsupported, "Operation unsupported");
            break;
        case packet::stat:
        case packet::lstat: {
            // LSTAT normally describes the link itself; with links_as_targets it follows the link
            // as STAT does.
            const bool follow = r.type == packet::stat || options_.links_as_targets;
            if (auto a = attrs_of(resolve(r.path, follow)))
                reply = attrs_packet(r.id, *a);
            else
                reply = status_packet(r.id, sftp::status::no_such_file, "No such file");
            break;
        }
        case packet::remove: reply = remove(r); break;
        case packet::rmdir: reply = rmdir(r); break;
        case packet::mkdir: reply = mkdir(r); break;
        // The same folder is given whatever path was asked for.
        case packet::realpath: reply = name_packet(r.id, {sftp::Name{"/home/user", {}}}); break;
        // Requests such as SETSTAT, RENAME and extended ones are acknowledged without changing the
        // tree.
        default: reply = status_packet(r.id, sftp::status::ok, ""); break;
    }
    if (script_) {
        // An empty result keeps the normal reply. A scripted one changes only what the client is
        // told: the effect on the tree stands, and a READ or WRITE reply is still held like a
        // normal one.
        if (auto scripted = script_(r)) reply = std::move(*scripted);
    }

    if (r.type == packet::read || r.type == packet::write) {
        held_.push_back(std::move(reply));
        peak_ = std::max(peak_, held_.size());
        // With hold at 3, the replies to requests 1 and 2 wait, and the third sends them as 3, 2,
        // 1. ends_file releases a last batch that is smaller than hold, for which the client might
        // otherwise wait without end.
        if (held_.size() >= options_.hold || ends_file) release_held();
        return;
    }
    // Held replies leave before this one, so a CLOSE is answered after the READs and WRITEs that
    // came ahead of it.
    release_held();
    stream_->push(std::move(reply));
}

void SftpPeer::release_held() {
    // Newest first: the client must still retire its requests in the order it sent them.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) stream_->push(std::move(*it));
    held_.clear();
}

// Each entry is the file name, the long name and the attributes, in that order. The kind in the
// long name comes from shown_kind and not from attrs, so a link can show as 'l' while its
// attributes are those of a folder.
Bytes name_packet(std::uint32_t id, const std::vector<sftp::Name>& names) {
    Writer w(packet::name);
    w.u32(id).u32(static_cast<std::uint32_t>(names.size()));
    for (const auto& n : names) {
        // The long name in the "ls -l" form when the name says what it shows, else just the name.
        std::string longname = n.filename;
        if (n.shown_kind) {
            const char type = *n.shown_kind == EntryKind::Dir       ? 'd'
                              : *n.shown_kind == EntryKind::Symlink ? 'l'
                              : *n.shown_kind == EntryKind::File    ? '-'
                                                                    : 'p';
            longname = type + std::string("rwxr-xr-x    1 user     group        4096 Jan  1  2020 ") + n.filename;
        }
        w.string(n.filename).string(longname);
        proto::put_attrs(w, n.attrs);
    }
    return w.finish();
}

Bytes data_packet(std::uint32_t id, proto::ByteView data) { return Writer(packet::data).u32(id).bytes(data).finish(); }

}  // namespace olvex::test
