// The walks of a folder item: every regular file found becomes a child item, queued at once so
// other workers start on it while the walk goes on. Folders are created on the receiving side.

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/utf8.hpp"
#include "core/transfer/engine.hpp"

namespace olvex::transfer {

namespace fs = std::filesystem;

namespace {

bool is_cancelled(const CancelFlag& f) { return f && f->load(); }

Error cancelled_error() { return Error(ErrorKind::Cancelled, "the transfer was cancelled"); }

void mark_folder(RunContext& ctx) {
    ctx.queue.update(ctx.id, [](TransferItem& item, Job&) { item.is_folder = true; });
}

Job child_job(const Job& folder, std::string remote, fs::path local, WalkHint hint) {
    Job j = folder;
    j.remote = std::move(remote);
    j.local = std::move(local);
    j.name.reset();
    j.hint = std::move(hint);
    return j;
}

struct LocalEntry {
    fs::path path;
    std::string name;  // as text, invalid UTF-8 replaced
    fs::file_type type = fs::file_type::unknown;
    std::optional<std::uint64_t> size;
};

// A local folder's entries, read in one go on the blocking pool; links are not followed.
Result<std::vector<LocalEntry>> read_local_folder(const fs::path& folder) {
    std::vector<LocalEntry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    const fs::directory_iterator end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        if (type_ec) continue;  // an entry whose type cannot be read is left out
        LocalEntry e;
        e.path = it->path();
        e.name = utf8::repair(e.path.filename().string());
        e.type = status.type();
        if (e.type == fs::file_type::regular) {
            std::error_code size_ec;
            const auto size = fs::file_size(e.path, size_ec);
            if (!size_ec) e.size = size;
        }
        out.push_back(std::move(e));
    }
    if (ec) return fail(Error::io("reading " + folder.string(), ec));
    return out;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

Task<RunResult> walk_download(RunContext& ctx, Session& session) {
    mark_folder(ctx);
    // The server decides how many folders the walk finds; those waiting share one budget.
    FolderBudget budget(ctx.config.waiting_folder_bytes);
    auto cost = [](const std::string& remote, const fs::path& local) { return remote.size() + local.native().size(); };
    std::vector<std::pair<std::string, fs::path>> stack{{ctx.job.remote, ctx.job.local}};
    std::set<std::string> entered;  // the identities of the folders entered, where the server tells them
    if (auto ok = budget.take(cost(ctx.job.remote, ctx.job.local)); !ok) co_return fail(ok.error());
    while (!stack.empty()) {
        const std::string remote = std::move(stack.back().first);
        const fs::path local = std::move(stack.back().second);
        stack.pop_back();
        budget.give_back(cost(remote, local));
        // A pause or cancel stops the walk; the folder is walked again when it is resumed.
        if (is_cancelled(ctx.cancel)) co_return fail(cancelled_error());

        auto made = co_await on_pool(ctx.config.blocking, "creating " + local.string(), [&local]() -> Status {
            std::error_code ec;
            fs::create_directories(local, ec);
            if (ec) return fail(Error::io("creating " + local.string(), ec));
            return {};
        });
        if (!made) co_return fail(made.error());
        if (auto ok = check_remote_path(ctx.job.options, remote); !ok) co_return fail(ok.error());
        auto entries = co_await session.list_tree(remote);
        if (!entries) co_return fail(entries.error());
        const bool exact_time = session.listed_times_exact();

        for (const auto& listed : *entries) {
            const Entry& e = listed.entry;
            // A listing name is one component; anything else would lead the walk out of its
            // folder (or round in circles), on either side.
            if (!is_safe_entry_name(e.name)) continue;
            std::string child_remote = join(remote, e.name);
            fs::path child_local = local / safe_local_name(e.name);
            if (listed.doubt) {
                co_return fail(Error(ErrorKind::Protocol, "cannot tell whether " + child_remote +
                                                              " is a folder or a link to one (" + *listed.doubt + ")"));
            }
            if (e.kind == EntryKind::File) {
                if (is_cancelled(ctx.cancel)) co_return fail(cancelled_error());
                WalkHint hint{e, exact_time, false};
                ctx.queue.add(child_job(ctx.job, std::move(child_remote), std::move(child_local), std::move(hint)),
                              ctx.id, e.size);
            } else if (e.kind == EntryKind::Dir) {
                // A folder whose name is not UTF-8 cannot be listed: it becomes an item of its
                // own, whose run refuses the path and shows why, and the rest of the walk goes on.
                if (!check_sendable_path(child_remote)) {
                    if (is_cancelled(ctx.cancel)) co_return fail(cancelled_error());
                    ctx.queue.add(child_job(ctx.job, std::move(child_remote), std::move(child_local), WalkHint{}),
                                  ctx.id, std::nullopt);
                    continue;
                }
                // A folder met before is one reached again through a link that the server shows
                // as a folder (a link to "." would make the walk endless).
                if (listed.identity && !entered.insert(*listed.identity).second) continue;
                if (auto ok = budget.take(cost(child_remote, child_local)); !ok) co_return fail(ok.error());
                stack.emplace_back(std::move(child_remote), std::move(child_local));
            }
            // Links and other entries are never followed.
        }
    }
    co_return RunOutcome::FolderWalked;
}

Task<RunResult> walk_upload(RunContext& ctx, Session& session) {
    mark_folder(ctx);
    const bool ftp = ctx.job.options.protocol != Protocol::Sftp;
    std::vector<std::pair<fs::path, std::string>> stack{{ctx.job.local, ctx.job.remote}};
    while (!stack.empty()) {
        const fs::path local = std::move(stack.back().first);
        const std::string remote = std::move(stack.back().second);
        stack.pop_back();
        if (is_cancelled(ctx.cancel)) co_return fail(cancelled_error());

        if (auto ok = check_remote_path(ctx.job.options, remote); !ok) co_return fail(ok.error());
        auto made = co_await session.mkdir(remote);
        // A folder this walk made holds nothing but what the walk puts there.
        const bool made_here = made.has_value();
        if (!made && made.error().kind != ErrorKind::AlreadyExists) {
            auto there = co_await session.stat(remote);
            if (!there || there->kind != EntryKind::Dir) co_return fail(made.error());
        }

        auto entries = co_await on_pool(ctx.config.blocking, "reading " + local.string(),
                                        [&local] { return read_local_folder(local); });
        if (!entries) co_return fail(entries.error());

        // Two local names can repair to one remote name; only the first may count on an empty target.
        std::set<std::string> names;
        for (auto& e : *entries) {
            if (!is_safe_entry_name(e.name)) continue;
            std::string child_remote = join(remote, e.name);
            if (e.type == fs::file_type::directory) {
                // A folder whose name cannot be sent in an FTP command cannot be made there.
                if (ftp && has_line_break(e.name)) continue;
                // Nor one whose name is not UTF-8: it is queued, and its run shows why it fails.
                if (!check_sendable_path(child_remote)) {
                    if (is_cancelled(ctx.cancel)) co_return fail(cancelled_error());
                    ctx.queue.add(child_job(ctx.job, std::move(child_remote), std::move(e.path), WalkHint{}), ctx.id,
                                  std::nullopt);
                    continue;
                }
                names.insert(e.name);
                stack.emplace_back(std::move(e.path), std::move(child_remote));
            } else if (e.type == fs::file_type::regular) {
                // Such a file is queued all the same: its run refuses the path and shows why.
                if (is_cancelled(ctx.cancel)) co_return fail(cancelled_error());
                WalkHint hint;
                hint.target_absent = made_here && names.insert(e.name).second;
                ctx.queue.add(child_job(ctx.job, std::move(child_remote), std::move(e.path), std::move(hint)), ctx.id,
                              e.size);
            }
            // Links, devices, sockets and pipes are left alone.
        }
    }
    co_return RunOutcome::FolderWalked;
}

}  // namespace olvex::transfer
