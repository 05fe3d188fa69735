// One run of one transfer item: the session, the collision policy, the numbered rename, the resume
// offset, the data move with progress, and the modification time.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/base/utf8.hpp"
#include "core/transfer/engine.hpp"

namespace olvex::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t max_numbered = 9999;
// Uploads of files up to this size read the whole file when they open it; downloads of files up
// to this size keep their data in memory until the file is finished.
constexpr std::size_t held_upload_limit = std::size_t{1} << 20;
constexpr std::size_t kept_download_limit = std::size_t{1} << 20;
// How often the decision for a download target is redone when another writer creates the chosen
// file between the look and the exclusive create.
constexpr int decision_rounds = 16;

Error cancelled_error() { return Error(ErrorKind::Cancelled, "the transfer was cancelled"); }

Error no_free_name(std::string_view target) {
    return Error(ErrorKind::AlreadyExists, "no free name next to " + utf8::repair(target));
}

Error size_mismatch(std::uint64_t got, std::uint64_t want) {
    return Error(ErrorKind::Protocol, "the resumed transfer ended with " + std::to_string(got) +
                                          " bytes, but the source has " + std::to_string(want));
}

bool is_cancelled(const CancelFlag& f) { return f && f->load(); }

// The metadata of a local path, following links; nothing when it cannot be read.
std::optional<struct stat> local_stat(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// Anything at all at `p`, a dangling link included.
bool path_present(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The local file is closed on the blocking pool: a close can wait on the disk.
Task<void> close_on_pool(const EngineConfig& cfg, LocalFile& file) {
    co_await on_pool(cfg.blocking, "closing", [&file]() -> Status {
        file.close();
        return {};
    });
}

// A server that will not continue a file (it refused REST or APPE: kind unsupported) gets the
// whole file again, when the item's policy lets this run replace its target: under overwrite,
// rename and skip the target holds nothing but what this item wrote. Resume asked to continue a
// file that was there before, so that item fails and its message says why.
bool may_start_over(const RunContext& ctx, std::uint64_t offset, const RunResult& r) {
    return !r && offset > 0 && r.error().kind == ErrorKind::Unsupported && ctx.job.collision != Collision::Resume;
}

void note_start_over(const RunContext& ctx, Session& session, const Error& why, std::string_view target) {
    session.transcript().info(why.message + "; starting " + std::string(target) + " over");
    ctx.queue.update(ctx.id, [](TransferItem& item, Job&) { item.done_bytes = 0; });
}

// ---- download ----

struct OpenedTarget {
    std::optional<LocalFile> file;  // empty: the policy skip
    fs::path path;
    std::uint64_t offset = 0;
    bool created = false;  // made by this run's exclusive create
    bool renamed = false;
    std::optional<PathClaim> claim;
};

// Applies the collision policy to a download's target and opens it, all on the blocking pool. A
// new or renamed target is created exclusively and claimed queue-wide, so two items never write
// one file; a path another transfer is writing counts as existing.
Result<OpenedTarget> open_download_target(const RunContext& ctx, const Entry& source) {
    const fs::path target = ctx.job.local;
    const auto pool = ctx.config.blocking;
    std::error_code ec;
    const fs::path folder = target.parent_path();
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
        if (ec) return fail(Error::io("creating " + folder.string(), ec));
    }

    auto open_new = [&](const fs::path& p, PathClaim claim, bool renamed) -> std::optional<Result<OpenedTarget>> {
        // The cancel flag is looked at before anything is created or truncated.
        if (is_cancelled(ctx.cancel)) return fail(cancelled_error());
        auto f = LocalFile::open(p, LocalFile::Mode::WriteNew, pool);
        if (!f) {
            if (path_present(p)) return std::nullopt;  // something holds the name now: decide again
            return fail(f.error());
        }
        OpenedTarget o;
        o.file.emplace(std::move(*f));
        o.path = p;
        o.created = true;
        o.renamed = renamed;
        o.claim.emplace(std::move(claim));
        return o;
    };

    for (int round = 0; round < decision_rounds; ++round) {
        auto claim = ctx.queue.claim_path(target);
        const bool in_use = !claim;
        const auto st = in_use ? std::nullopt : local_stat(target);
        if (!in_use && !st) {
            if (auto r = open_new(target, std::move(*claim), false)) return std::move(*r);
            continue;
        }

        bool resume_rule = false;
        if (ctx.resumed || ctx.job.collision == Collision::Overwrite || ctx.job.collision == Collision::Resume) {
            if (in_use) return fail(path_busy(target));
            resume_rule = ctx.resumed || ctx.job.collision == Collision::Resume;
        } else if (ctx.job.collision == Collision::Skip) {
            return OpenedTarget{};
        } else {
            // Rename: the first numbered name that nothing holds and that no transfer is writing.
            claim.reset();
            const std::string base = target.filename().string();
            for (std::uint32_t n = 1; n <= max_numbered; ++n) {
                const fs::path candidate = target.parent_path() / numbered(base, n);
                if (ctx.queue.path_in_use(candidate) || local_stat(candidate)) continue;
                auto c = ctx.queue.claim_path(candidate);
                if (!c) continue;
                if (auto r = open_new(candidate, std::move(*c), true)) return std::move(*r);
            }
            return fail(no_free_name(target.string()));
        }

        std::uint64_t offset = 0;
        if (resume_rule) {
            const auto local_len = static_cast<std::uint64_t>(st->st_size);
            offset = source.size && local_len >= *source.size ? 0 : local_len;
        }
        if (is_cancelled(ctx.cancel)) return fail(cancelled_error());
        auto f = LocalFile::open(target, offset > 0 ? LocalFile::Mode::WriteAppend : LocalFile::Mode::WriteTruncate, pool);
        if (!f) return fail(f.error());
        if (offset > 0) {
            // The file changed between the look and the open: appending would splice at another
            // offset, so fetch it whole.
            auto size = f->size();
            if (!size || *size != offset) {
                f->close();
                offset = 0;
                f = LocalFile::open(target, LocalFile::Mode::WriteTruncate, pool);
                if (!f) return fail(f.error());
            }
        }
        OpenedTarget o;
        o.file.emplace(std::move(*f));
        o.path = target;
        o.offset = offset;
        o.claim.emplace(std::move(*claim));
        return o;
    }
    return fail(path_busy(target));
}

Task<RunResult> move_download(RunContext& ctx, Session& session, const Entry& source, OpenedTarget& t) {
    LocalFile& file = *t.file;
    Meter meter(ctx.queue, ctx.id, t.offset);
    Progress progress{[&meter](std::uint64_t n) { meter.report(n, false); }, ctx.cancel};
    auto got = co_await session.download(ctx.job.remote, file, progress, t.offset);
    if (!got) co_return fail(got.error());

    // One trip to the blocking pool ends the file: flushed, then given its time and closed, unless
    // a resumed file's length must be checked against the source first.
    const bool check_length = t.offset > 0;
    std::optional<std::int64_t> mtime;
    if (source.modified && *source.modified >= 0) mtime = *source.modified;
    auto ended = co_await on_pool(ctx.config.blocking, "writing " + t.path.string(),
                                  [&file, check_length, mtime]() -> Result<std::uint64_t> {
                                      if (auto st = file.flush(); !st) return fail(st.error());
                                      if (check_length) return file.size();
                                      if (mtime) (void)file.set_modified_unix(*mtime);
                                      file.close();
                                      return 0;
                                  });
    if (!ended) co_return fail(ended.error());
    meter.report(*got, true);
    if (!check_length) co_return RunOutcome::Finished;

    // A resumed file must end as long as its source, or it holds a hole or a stale tail.
    auto remote = co_await session.stat(ctx.job.remote);
    if (!remote) co_return fail(remote.error());
    if (remote->size && *remote->size != *ended) co_return fail(size_mismatch(*ended, *remote->size));
    if (mtime) {
        const auto secs = *mtime;
        (void)co_await on_pool(ctx.config.blocking, "setting the time", [&file, secs] { return file.set_modified_unix(secs); });
    }
    co_return RunOutcome::Finished;
}

// move_download, and once more from the start when the server would not continue the file.
Task<RunResult> move_download_or_start_over(RunContext& ctx, Session& session, const Entry& source, OpenedTarget& t) {
    auto r = co_await move_download(ctx, session, source, t);
    if (!may_start_over(ctx, t.offset, r)) co_return r;
    note_start_over(ctx, session, r.error(), t.path.string());
    const auto pool = ctx.config.blocking;
    auto reopened = co_await on_pool(pool, "opening " + t.path.string(), [&t, pool]() -> Status {
        t.file->close();
        auto f = LocalFile::open(t.path, LocalFile::Mode::WriteTruncate, pool);
        if (!f) return fail(f.error());
        *t.file = std::move(*f);
        return {};
    });
    if (!reopened) co_return fail(reopened.error());
    t.offset = 0;
    co_return co_await move_download(ctx, session, source, t);
}

// Opens a download's target under the collision policy and records what a retry needs: the
// chosen name, the claim on the target, a file this run created. No file: the policy skip.
Task<Result<OpenedTarget>> open_target(RunContext& ctx, const Entry& source) {
    auto opened = co_await on_pool(ctx.config.blocking, "opening " + ctx.job.local.string(),
                                   [&ctx, &source] { return open_download_target(ctx, source); });
    if (!opened) co_return fail(opened.error());
    OpenedTarget& t = *opened;
    if (!t.file) co_return std::move(t);

    if (t.renamed) {
        const fs::path chosen = t.path;
        ctx.job.local = chosen;
        ctx.queue.update(ctx.id, [&chosen](TransferItem& item, Job& job) {
            job.local = chosen;
            item.local = utf8::repair(chosen.string());
        });
    }
    // A small file's data waits in memory and goes to the disk with its time and its close.
    if (source.size && *source.size >= t.offset && *source.size - t.offset <= kept_download_limit)
        t.file->keep_writes(kept_download_limit);
    // From here a retry or a resume continues this file instead of deciding again.
    ctx.queue.claim_target(ctx.id);
    if (t.created) ctx.queue.note_created(ctx.id, t.path);
    const auto offset = t.offset;
    ctx.queue.update(ctx.id, [&source, offset](TransferItem& item, Job&) {
        item.total_bytes = source.size;
        item.done_bytes = offset;
    });
    co_return std::move(t);
}

// The run's end with an open target, whatever happened: the file is closed on the pool, and the
// claim on its path goes to the worker.
Task<RunResult> end_download(RunContext& ctx, OpenedTarget& t, RunResult r) {
    if (t.file->is_open()) co_await close_on_pool(ctx.config, *t.file);
    if (ctx.held_claim) *ctx.held_claim = std::move(t.claim);
    co_return r;
}

Task<RunResult> download_file(RunContext& ctx, Session& session, const Entry& source) {
    auto opened = co_await open_target(ctx, source);
    if (!opened) co_return fail(opened.error());
    if (!opened->file) co_return RunOutcome::Skipped;
    auto r = co_await move_download_or_start_over(ctx, session, source, *opened);
    co_return co_await end_download(ctx, *opened, std::move(r));
}

// A child's first run: its folder's listing, read moments ago, says it is a file and gives its
// size. Only a time the listing rounded is asked for, while the local target is opened.
Task<RunResult> download_listed(RunContext& ctx, Session& session) {
    Entry source = *ctx.job.hint.listed;
    if (ctx.job.hint.exact_time) co_return co_await download_file(ctx, session, source);
    using namespace asio::experimental::awaitable_operators;
    auto [modified, opened] = co_await (session.modified_time(ctx.job.remote) && open_target(ctx, source));
    if (!modified) {
        // A lost connection is retried; the target, if opened, is continued then.
        if (opened && opened->file) co_return co_await end_download(ctx, *opened, fail(modified.error()));
        co_return fail(modified.error());
    }
    if (!opened) co_return fail(opened.error());
    if (!opened->file) co_return RunOutcome::Skipped;
    source.modified = *modified;
    auto r = co_await move_download_or_start_over(ctx, session, source, *opened);
    co_return co_await end_download(ctx, *opened, std::move(r));
}

Task<RunResult> run_download(RunContext& ctx) {
    if (auto ok = check_remote_path(ctx.job.options, ctx.job.remote); !ok) co_return fail(ok.error());
    auto session = co_await ensure_session(ctx.config, ctx.cache, ctx.job);
    if (!session) co_return fail(session.error());
    const auto& listed = ctx.job.hint.listed;
    if (!ctx.resumed && listed && listed->kind == EntryKind::File) co_return co_await download_listed(ctx, **session);
    auto source = co_await (*session)->stat(ctx.job.remote);
    if (!source) co_return fail(source.error());
    if (source->kind == EntryKind::Dir) co_return co_await walk_download(ctx, **session);
    co_return co_await download_file(ctx, **session, *source);
}

// ---- upload ----

struct UploadPlan {
    bool skip = false;
    std::uint64_t offset = 0;
    bool renamed = false;
};

Task<Result<UploadPlan>> plan_upload(RunContext& ctx, Session& session, std::uint64_t local_len) {
    // Whatever is there, a first run under overwrite starts at 0, and a target in a folder the
    // walk made cannot exist yet: no need to ask.
    if (!ctx.resumed && (ctx.job.collision == Collision::Overwrite || ctx.job.hint.target_absent)) co_return UploadPlan{};
    auto existing = co_await session.stat(ctx.job.remote);
    if (!existing) {
        if (existing.error().kind == ErrorKind::NotFound) co_return UploadPlan{};
        co_return fail(existing.error());
    }
    const std::uint64_t remote_len = existing->size.value_or(0);
    const auto resume_offset = remote_len < local_len ? remote_len : 0;
    if (ctx.resumed) co_return UploadPlan{false, resume_offset, false};
    switch (ctx.job.collision) {
    case Collision::Overwrite: co_return UploadPlan{};
    case Collision::Resume: co_return UploadPlan{false, resume_offset, false};
    case Collision::Skip: co_return UploadPlan{true, 0, false};
    case Collision::Rename: break;
    }
    const std::string folder = parent(ctx.job.remote);
    const std::string base = file_name(ctx.job.remote);
    for (std::uint32_t n = 1; n <= max_numbered; ++n) {
        const std::string candidate = join(folder, numbered(base, n));
        auto taken = co_await session.stat(candidate);
        if (taken) continue;
        if (taken.error().kind != ErrorKind::NotFound) co_return fail(taken.error());
        ctx.job.remote = candidate;
        ctx.queue.update(ctx.id, [&candidate](TransferItem& item, Job& job) {
            job.remote = candidate;
            item.remote = candidate;
        });
        co_return UploadPlan{false, 0, true};
    }
    co_return fail(no_free_name(ctx.job.remote));
}

Task<RunResult> move_upload(RunContext& ctx, Session& session, LocalFile& file, std::uint64_t offset,
                            std::uint64_t local_len) {
    ctx.queue.update(ctx.id, [local_len, offset](TransferItem& item, Job&) {
        item.total_bytes = local_len;
        item.done_bytes = offset;
    });
    // From here a retry or a resume continues the remote file instead of deciding again.
    ctx.queue.claim_target(ctx.id);
    Meter meter(ctx.queue, ctx.id, offset);
    Progress progress{[&meter](std::uint64_t n) { meter.report(n, false); }, ctx.cancel};
    // A file held in memory has its time at hand: the session may send it right behind the data.
    std::optional<std::int64_t> held_time;
    if (file.held() && offset == 0)
        if (auto t = file.modified_unix(); t && *t >= 0) held_time = *t;
    // Two statements, not a conditional: g++ 12 mishandles co_await inside ?:.
    Result<std::uint64_t> sent = 0;
    if (held_time) sent = co_await session.upload_then_set_mtime(ctx.job.remote, file, progress, offset, *held_time);
    else sent = co_await session.upload(ctx.job.remote, file, progress, offset);
    if (!sent) co_return fail(sent.error());
    meter.report(*sent, true);
    if (held_time) {
        file.close();
        co_return RunOutcome::Finished;
    }

    if (offset > 0) {
        // A server that took the data at another offset leaves a hole or a stale tail.
        auto remote = co_await session.stat(ctx.job.remote);
        if (!remote) co_return fail(remote.error());
        if (remote->size && *remote->size != local_len) co_return fail(size_mismatch(*remote->size, local_len));
    }

    // The time is read from the open file, which is closed in the same trip to the pool; a file
    // held in memory has both at hand.
    auto read_time = [&file] {
        auto t = file.modified_unix();
        file.close();
        return t;
    };
    Result<std::int64_t> mtime = 0;
    if (file.held()) mtime = read_time();
    else mtime = co_await on_pool(ctx.config.blocking, "reading", read_time);
    if (mtime && *mtime >= 0) (void)co_await session.set_mtime(ctx.job.remote, *mtime);
    co_return RunOutcome::Finished;
}

// An upload's local side: its metadata, and for anything but a folder the file opened for
// reading in the same trip to the blocking pool. A failed open is reported where the file is
// needed, after the remote side is settled.
struct LocalSource {
    struct stat meta {};
    std::optional<Result<LocalFile>> file;
};

Task<RunResult> run_upload(RunContext& ctx) {
    const fs::path local = ctx.job.local;
    const auto pool = ctx.config.blocking;
    auto read_local = [&local, pool]() -> Result<LocalSource> {
        LocalSource src;
        if (::stat(local.c_str(), &src.meta) != 0) return fail(Error::io_errno("reading " + local.string(), errno));
        if (S_ISDIR(src.meta.st_mode)) return src;
        src.file.emplace(LocalFile::open(local, LocalFile::Mode::Read, pool));
        // A small file is read whole now, so this is its one trip to the disk. A failed read
        // is reported where a failed open is.
        if (*src.file && static_cast<std::uint64_t>(src.meta.st_size) <= held_upload_limit) {
            if (auto held = (*src.file)->hold(held_upload_limit); !held) src.file.emplace(fail(std::move(held.error())));
        }
        return src;
    };
    auto source = co_await on_pool(pool, "reading " + local.string(), read_local);
    if (!source) co_return fail(source.error());
    const struct stat* meta = &source->meta;
    if (auto ok = check_remote_path(ctx.job.options, ctx.job.remote); !ok) co_return fail(ok.error());
    auto session = co_await ensure_session(ctx.config, ctx.cache, ctx.job);
    if (!session) co_return fail(session.error());
    if (S_ISDIR(meta->st_mode)) co_return co_await walk_upload(ctx, **session);

    const auto local_len = static_cast<std::uint64_t>(meta->st_size);
    auto plan = co_await plan_upload(ctx, **session, local_len);
    if (!plan) co_return fail(plan.error());
    if (plan->skip) co_return RunOutcome::Skipped;
    if (auto ok = check_remote_path(ctx.job.options, ctx.job.remote); !ok) co_return fail(ok.error());

    const auto offset = plan->offset;
    auto& file = *source->file;
    if (!file) co_return fail(file.error());
    if (offset > 0) {
        auto sought = co_await on_pool(pool, "seeking " + local.string(), [&file, offset] { return file->seek(offset); });
        if (!sought) co_return fail(sought.error());
    }
    auto r = co_await move_upload(ctx, **session, *file, offset, local_len);
    if (may_start_over(ctx, offset, r)) {
        note_start_over(ctx, **session, r.error(), ctx.job.remote);
        auto sought = co_await on_pool(pool, "seeking " + local.string(), [&file] { return file->seek(0); });
        if (sought) r = co_await move_upload(ctx, **session, *file, 0, local_len);
        else r = fail(sought.error());
    }
    if (file->held()) file->close();
    if (file->is_open()) co_await close_on_pool(ctx.config, *file);
    co_return r;
}

}  // namespace

Status check_remote_path(const ConnectOptions& options, std::string_view path) {
    // Before the session, so that a refused download leaves no local file behind.
    if (auto ok = check_sendable_path(path); !ok) return ok;
    if (options.protocol == Protocol::Sftp) return {};
    if (path.find_first_of("\r\n") != std::string_view::npos)
        return fail(ErrorKind::InvalidPath, "an FTP path cannot hold a line break");
    return {};
}

Task<Result<Session*>> ensure_session(const EngineConfig& config, std::optional<CachedSession>& cache,
                                      const Job& job) {
    if (cache && cache->session && cache->site_id == job.site_id && cache->options == job.options)
        co_return cache->session.get();
    if (cache) {
        auto old = std::move(cache->session);
        cache.reset();
        if (old) co_await old->close();
    }
    // A transcript of its own, which nobody reads: transfers never share a browsing connection.
    Transcript transcript;
    auto made = co_await config.connector(job.options, transcript);
    if (!made) co_return fail(made.error());
    if (!*made) co_return fail(ErrorKind::Internal, "the connector gave no session");
    cache.emplace(CachedSession{job.site_id, job.options, std::move(*made)});
    co_return cache->session.get();
}

Task<RunResult> run_item(RunContext ctx) {
    if (ctx.job.direction == TransferDirection::Download) co_return co_await run_download(ctx);
    co_return co_await run_upload(ctx);
}

}  // namespace olvex::transfer
