#include "core/session/session.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/utf8.hpp"

namespace olvex {

Status Progress::check() const {
    if (is_cancelled()) return fail(ErrorKind::Cancelled, "the transfer was cancelled");
    return {};
}

std::ostream& operator<<(std::ostream& os, const Progress& p) {
    return os << "Progress { cancelled: " << (p.is_cancelled() ? "true" : "false") << ", .. }";
}

Task<Result<std::optional<std::int64_t>>> Session::modified_time(std::string path) {
    auto entry = co_await stat(std::move(path));
    if (!entry) co_return fail(std::move(entry.error()));
    co_return entry->modified;
}

Task<Result<std::uint64_t>> Session::upload_then_set_mtime(std::string remote, LocalFile& file, Progress& progress,
                                                            std::uint64_t offset, std::int64_t unix_seconds) {
    auto sent = co_await upload(remote, file, progress, offset);
    if (sent) (void)co_await set_mtime(std::move(remote), unix_seconds);
    co_return sent;
}

Status check_sendable_path(std::string_view path) {
    // U+FFFD in UTF-8; anything else that is not UTF-8 cannot have come from a listing either.
    if (path.find("\xEF\xBF\xBD") != std::string_view::npos || !utf8::is_valid(path))
        return fail(ErrorKind::InvalidPath, "the name is not valid UTF-8");
    return {};
}

Status FolderBudget::take(std::size_t path_bytes) {
    const std::size_t cost = path_bytes + per_folder;
    if (cost > limit_ - used_)
        return fail(ErrorKind::Protocol, "the folder tree is too large (more than " + std::to_string(limit_) +
                                             " bytes of folder paths waiting)");
    used_ += cost;
    return {};
}

void FolderBudget::give_back(std::size_t path_bytes) { used_ -= std::min(used_, path_bytes + per_folder); }

namespace {

// A connection that is gone or silent answers nothing more; asking again only waits.
bool connection_lost(const Error& e) {
    return e.kind == ErrorKind::Network || e.kind == ErrorKind::Timeout || e.kind == ErrorKind::Cancelled;
}

// "/", "//": the root, which is no link.
bool names_root(std::string_view path) {
    return !path.empty() && path.find_first_not_of('/') == std::string_view::npos;
}

// The folder that holds `path` and the name it has there; trailing slashes do not count. A path of
// one component lies in the current folder.
std::pair<std::string, std::string> split_last(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(path)};
    return {parent(path), std::string(path.substr(slash + 1))};
}

Error uncertain(std::string_view path, std::string_view why) {
    return Error(ErrorKind::Protocol, "cannot tell whether " + std::string(path) + " is a folder or a link to one (" +
                                          std::string(why) + "); nothing in it was deleted");
}

// How the folder that holds `path` lists it.
Task<Result<TreeEntry>> listed_in_parent(Session& session, std::string path) {
    auto [folder, name] = split_last(path);
    auto entries = co_await session.list_tree(folder);
    if (!entries) {
        if (connection_lost(entries.error())) co_return fail(std::move(entries.error()));
        co_return fail(uncertain(path, "listing " + folder + ": " + entries.error().message));
    }
    for (auto& e : *entries)
        if (e.entry.name == name) co_return std::move(e);
    co_return fail(uncertain(path, "the listing of " + folder + " does not show it"));
}

}  // namespace

Task<Result<std::vector<TreeEntry>>> Session::list_tree(std::string path) {
    auto entries = co_await list(std::move(path));
    if (!entries) co_return fail(std::move(entries.error()));
    std::vector<TreeEntry> out;
    out.reserve(entries->size());
    for (auto& e : *entries) out.push_back(TreeEntry{std::move(e), std::nullopt, std::nullopt});
    co_return out;
}

Task<Error> mkdir_refusal(Session& session, std::string path, Error refusal) {
    if (refusal.kind == ErrorKind::AlreadyExists || connection_lost(refusal)) co_return refusal;
    auto there = co_await session.stat(path);
    if (there && there->kind == EntryKind::Dir) co_return Error(ErrorKind::AlreadyExists, path + " already exists");
    co_return refusal;
}

Task<Status> delete_tree(Session& session, std::string path, std::size_t folder_budget) {
    // The first look does not follow a link: deleting a link removes the link, not what it leads to.
    auto top = co_await session.lstat(path);
    if (!top) co_return fail(std::move(top.error()));
    if (top->kind != EntryKind::Dir) co_return co_await session.remove_file(path);

    // Some servers describe a link to a folder as that folder even when asked not to follow it
    // (ProFTPD's LSTAT and MLST, pyftpdlib's MLST), and then remove the folder it leads to when
    // told to remove a folder by the link's path. The parent's listing decides.
    std::set<std::string> entered;
    if (!names_root(path)) {
        auto listed = co_await listed_in_parent(session, path);
        if (!listed) co_return fail(std::move(listed.error()));
        if (listed->doubt) co_return fail(uncertain(path, *listed->doubt));
        if (listed->entry.kind != EntryKind::Dir) co_return co_await session.remove_file(path);
        if (listed->identity) entered.insert(*listed->identity);
    }

    // Folders only on the stack; each is removed after everything in it. A folder counts against
    // the budget from when it is found until it is removed.
    FolderBudget budget(folder_budget);
    if (auto ok = budget.take(path.size()); !ok) co_return ok;
    std::vector<std::pair<std::string, bool>> stack{{path, false}};
    while (!stack.empty()) {
        auto [folder, listed] = std::move(stack.back());
        stack.pop_back();
        if (listed) {
            if (auto r = co_await session.rmdir(folder); !r) co_return r;
            budget.give_back(folder.size());
            continue;
        }
        stack.emplace_back(folder, true);
        auto entries = co_await session.list_tree(folder);
        if (!entries) co_return fail(std::move(entries.error()));
        // Nothing of a folder goes before every folder in it is known to be one, met for the first
        // time: a doubtful one, or one reached before, is a link the server shows as a folder, and
        // what it leads to lies outside.
        for (const auto& e : *entries) {
            if (!is_safe_entry_name(e.entry.name)) continue;
            if (e.doubt) co_return fail(uncertain(join(folder, e.entry.name), *e.doubt));
            if (e.entry.kind == EntryKind::Dir && e.identity && !entered.insert(*e.identity).second)
                co_return fail(uncertain(join(folder, e.entry.name), "the server shows it as a folder met before"));
        }
        for (const auto& e : *entries) {
            // A name that is not one path component could reach outside this folder.
            if (!is_safe_entry_name(e.entry.name)) continue;
            std::string child = join(folder, e.entry.name);
            if (e.entry.kind == EntryKind::Dir) {
                if (auto ok = budget.take(child.size()); !ok) co_return ok;
                stack.emplace_back(std::move(child), false);
            } else if (auto r = co_await session.remove_file(child); !r) {
                co_return r;
            }
        }
    }
    co_return Status{};
}

}  // namespace olvex
