#include "core/session/session.hpp"

#include <utility>
#include <vector>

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

Task<Status> delete_tree(Session& session, std::string path) {
    // The first look never follows a link: deleting a link to a folder removes the link, not what
    // it points to.
    auto top = co_await session.lstat(path);
    if (!top) co_return fail(std::move(top.error()));
    if (top->kind != EntryKind::Dir) co_return co_await session.remove_file(path);

    // Folders only on the stack; each is removed after everything in it.
    std::vector<std::pair<std::string, bool>> stack{{path, false}};
    while (!stack.empty()) {
        auto [folder, listed] = std::move(stack.back());
        stack.pop_back();
        if (listed) {
            if (auto r = co_await session.rmdir(folder); !r) co_return r;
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
                stack.emplace_back(std::move(child), false);
            } else if (auto r = co_await session.remove_file(child); !r) {
                co_return r;
            }
        }
    }
    co_return Status{};
}

}  // namespace olvex
