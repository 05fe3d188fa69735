#include "core/session/session.hpp"

#include <algorithm>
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

Task<Status> delete_tree(Session& session, std::string path, std::size_t folder_budget) {
    // The first look never follows a link: deleting a link to a folder removes the link, not what
    // it points to.
    auto top = co_await session.lstat(path);
    if (!top) co_return fail(std::move(top.error()));
    if (top->kind != EntryKind::Dir) co_return co_await session.remove_file(path);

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
        auto entries = co_await session.list(folder);
        if (!entries) co_return fail(std::move(entries.error()));
        for (const auto& e : *entries) {
            // A name that is not one path component could reach outside this folder.
            if (!is_safe_entry_name(e.name)) continue;
            std::string child = join(folder, e.name);
            if (e.kind == EntryKind::Dir) {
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
