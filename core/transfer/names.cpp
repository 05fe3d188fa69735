// The naming helpers, enumeration names and the observer-side snapshot filter of the transfer
// queue: pure functions, no locks.

#include <algorithm>

#include "core/base/enum_names.hpp"
#include "core/base/utf8.hpp"
#include "core/transfer/queue.hpp"

namespace olvex::transfer {

// Turns transfer states, items and jobs into text, derives file names, and thins a stream of item
// snapshots to the newest per item. The stream operators nest, so an item prints its direction and
// state through their own operators. The snapshot filter alone keeps state: offer fills a pending
// map, and drain empties it and records the sequence numbers handed out, so later offers of older
// snapshots are refused.
std::string_view direction_name(TransferDirection d) {
    return d == TransferDirection::Upload ? "upload" : "download";
}

std::string_view collision_name(Collision c) { return enum_name(collision_names, c); }

std::optional<Collision> collision_from_name(std::string_view name) {
    return enum_from_name<Collision>(collision_names, name);
}

std::ostream& operator<<(std::ostream& os, TransferDirection d) { return os << direction_name(d); }
std::ostream& operator<<(std::ostream& os, Collision c) { return os << collision_name(c); }

std::string_view TransferState::type_name() const {
    switch (kind) {
    case Kind::Queued: return "queued";
    case Kind::Running: return "running";
    case Kind::Paused: return "paused";
    case Kind::Done: return "done";
    case Kind::Skipped: return "skipped";
    case Kind::Cancelled: return "cancelled";
    case Kind::Failed: return "failed";
    }
    // Reached only when kind holds a value that no case names.
    return "failed";
}

std::ostream& operator<<(std::ostream& os, const TransferState& s) {
    os << s.type_name();
    // A folder with 2 of 5 children failed prints as failed(partial: 2 of 5 files failed).
    if (s.kind == TransferState::Kind::Failed) os << "(" << s.code << ": " << s.message << ")";
    return os;
}

std::ostream& operator<<(std::ostream& os, const TransferItem& i) {
    os << "TransferItem{id=" << i.id << ", " << i.direction << ", remote=" << i.remote << ", local=" << i.local
       << ", name=" << i.name << ", folder=" << i.is_folder << ", total=";
    if (i.total_bytes) os << *i.total_bytes; else os << "none";
    os << ", done=" << i.done_bytes << ", bps=" << i.bytes_per_second << ", state=" << i.state << ", parent=";
    if (i.parent_id) os << *i.parent_id; else os << "none";
    return os << "}";
}

std::ostream& operator<<(std::ostream& os, const Job& j) {
    // The job keeps the real path, so it is repaired here; an item's local text was already
    // repaired when the queue added it.
    os << "Job{site=" << j.site_id << ", " << j.direction << ", remote=" << j.remote
       << ", local=" << utf8::repair(j.local.string()) << ", " << j.collision << ", " << j.options << "}";
    return os;
}

std::ostream& operator<<(std::ostream& os, const Taken& t) {
    return os << "Taken{id=" << t.id << ", resumed=" << t.resumed << ", " << t.job << "}";
}

Error path_busy(const std::filesystem::path& path) {
    return Error(ErrorKind::AlreadyExists, "another transfer is writing " + utf8::repair(path.string()));
}

// The queue notifies observers after releasing its lock, so snapshots of one item can arrive out
// of order; the sequence number decides. With 5 pending, 3 is refused and 7 replaces it; once 7 is
// drained, 6 or a repeated 7 is refused.
bool LatestSnapshots::offer(const ItemSnapshot& s) {
    auto id = s.item.id;
    if (auto d = delivered_.find(id); d != delivered_.end() && s.seq <= d->second) return false;
    auto [it, inserted] = pending_.try_emplace(id, s);
    if (inserted) return true;
    if (s.seq <= it->second.seq) return false;
    it->second = s;
    return true;
}

std::vector<ItemSnapshot> LatestSnapshots::drain() {
    std::vector<ItemSnapshot> out;
    out.reserve(pending_.size());
    for (auto& [id, s] : pending_) {
        delivered_[id] = s.seq;
        out.push_back(std::move(s));
    }
    pending_.clear();
    // Map order says nothing about time; sorting by seq restores the order in which changes were
    // stamped, across items.
    std::sort(out.begin(), out.end(), [](const ItemSnapshot& a, const ItemSnapshot& b) { return a.seq < b.seq; });
    return out;
}

std::string safe_local_name(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '/' || c == ':' || c == '\\' || c == '\0') c = '_';
    // With separators gone, only the whole names "." and ".." could still refer to a directory.
    if (out.empty() || out == "." || out == "..") return "_";
    return out;
}

// The number goes before the last dot: "a.tar.gz" with 2 gives "a.tar (2).gz", while ".profile"
// gives ".profile (2)".
std::string numbered(std::string_view name, std::uint32_t n) {
    auto dot = name.rfind('.');
    auto tag = " (" + std::to_string(n) + ")";
    // A leading dot marks a hidden file, not an extension.
    if (dot == std::string_view::npos || dot == 0) return std::string(name) + tag;
    return std::string(name.substr(0, dot)) + tag + std::string(name.substr(dot));
}

// Trailing slashes are dropped first, so "/a/b/" gives "b"; a path of slashes alone gives an empty
// string.
std::string file_name(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    auto cut = path.find_last_of("/\\");
    if (cut == std::string_view::npos) return std::string(path);
    return std::string(path.substr(cut + 1));
}

}  // namespace olvex::transfer
