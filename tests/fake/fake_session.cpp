/*
 * Plays a remote server in memory: the sessions made by one connector read and change a single map
 * from path to node, and a test steers and inspects them through the object that owns the map. An
 * operation first suspends once, then fails if its session is dead, then has its call counted and
 * meets the injected failures, and then works on the tree. Transfers go on from there in paced
 * chunks, checking for a cut at each one. One mutex guards the shared state; it is not recursive,
 * so helpers that lock it must be called without it, and it is never held across a suspension.
 */
#include "tests/fake/fake_session.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace olvex::test {

namespace {

Error lost() { return Error(ErrorKind::Network, "connection lost"); }

Error resume_refused() {
    return Error(ErrorKind::Unsupported, "the server does not allow resuming: 451 Append/Restart not permitted");
}

// Suspends at least once even with no delay, because the post sends the coroutine back through its
// executor. That lets other coroutines run between operations and between chunks. The outcome of
// the timer wait is not looked at.
Task<void> step(Clock::duration delay) {
    auto ex = co_await asio::this_coro::executor;
    if (delay > Clock::duration::zero()) {
        asio::steady_timer t(ex, delay);
        co_await t.async_wait(use_nothrow);
    } else {
        co_await asio::post(ex, asio::use_awaitable);
    }
}

// "/a/b.txt" gives "b.txt", a path without a slash comes back whole, and "/" gives an empty name.
std::string name_of(const std::string& path) {
    auto cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

class FakeSession : public Session {
public:
    FakeSession(std::shared_ptr<FakeRemote> remote, ConnectOptions options)
        : remote_(std::move(remote)), options_(std::move(options)) {}

    Protocol protocol() const override { return options_.protocol; }
    Transcript transcript() const override { return transcript_; }

    Task<Result<std::string>> home() override {
        if (auto s = co_await enter("home"); !s) co_return fail(s.error());
        co_return std::string("/");
    }

    Task<Result<std::vector<Entry>>> list(std::string path) override {
        if (auto s = co_await enter("list"); !s) co_return fail(s.error());
        std::lock_guard lock(remote_->mutex_);
        // Tested on the path as given, before links are followed and before the tree is consulted,
        // so these folders need no nodes. The added slash keeps "/loop" from matching "/loopy".
        if (const auto& root = remote_->endless_root_;
            !root.empty() && (path == root || path.rfind(root + "/", 0) == 0)) {
            std::vector<Entry> out;
            // The counter goes up before the comparison, so listing 1000 is still full and listing
            // 1001 is the first empty one.
            const std::size_t n = ++remote_->endless_listings_ > 1000 ? 0 : remote_->endless_per_listing_;
            for (std::size_t i = 0; i < n; ++i)
                out.push_back(Entry{remote_->endless_prefix_ + std::to_string(i), EntryKind::Dir, std::nullopt,
                                    std::nullopt, std::nullopt});
            co_return out;
        }
        // Listings follow folder links here; stat(), modified_time() and the transfers look up the
        // path exactly as given.
        path = remote_->resolve(std::move(path));
        auto dir = remote_->nodes_.find(path);
        if (dir == remote_->nodes_.end() || dir->second.kind != EntryKind::Dir)
            co_return fail(ErrorKind::NotFound, "no such folder: " + path);
        std::vector<Entry> out;
        // The map is flat, so direct children are found by scanning all nodes for those whose
        // parent is this path. Deeper descendants fail that test, and the root is skipped by name
        // so that it cannot appear as its own child.
        for (const auto& [p, n] : remote_->nodes_)
            if (p != "/" && p != path && parent(p) == path) {
                out.push_back(entry_of(p, n));
                // A time of 125 becomes 120. This changes the copy in the listing, so
                // modified_time() and stat() still give the exact seconds.
                if (remote_->rounded_times_ && out.back().modified) *out.back().modified -= *out.back().modified % 60;
            }
        // Extra entries have no node behind them: they go out as the test made them, after the
        // real children and without rounding.
        if (auto extra = remote_->extra_entries_.find(path); extra != remote_->extra_entries_.end())
            out.insert(out.end(), extra->second.begin(), extra->second.end());
        co_return out;
    }

    // Built on list(), so it is counted as "list" and meets the rules for that name. The mutex is
    // taken after list() has finished and let go of it.
    Task<Result<std::vector<TreeEntry>>> list_tree(std::string path) override {
        auto entries = co_await list(path);
        if (!entries) co_return fail(std::move(entries.error()));
        std::vector<TreeEntry> out;
        std::lock_guard lock(remote_->mutex_);
        for (auto& e : *entries) {
            std::optional<std::string> identity;
            // With a link "/l" to "/b", both "/l" and "/b" get "id:/b", which lets a client see
            // that they are one folder.
            if (e.kind == EntryKind::Dir) identity = "id:" + remote_->resolve(join(path, e.name));
            out.push_back(TreeEntry{std::move(e), std::move(identity), std::nullopt});
        }
        co_return out;
    }

    Task<Result<Entry>> stat(std::string path) override {
        if (auto s = co_await enter("stat"); !s) co_return fail(s.error());
        std::lock_guard lock(remote_->mutex_);
        auto it = remote_->nodes_.find(path);
        if (it == remote_->nodes_.end()) co_return fail(ErrorKind::NotFound, "no such file: " + path);
        co_return entry_of(path, it->second);
    }

    Task<Result<std::optional<std::int64_t>>> modified_time(std::string path) override {
        if (auto s = co_await enter("modified_time"); !s) co_return fail(s.error());
        std::lock_guard lock(remote_->mutex_);
        auto it = remote_->nodes_.find(path);
        if (it == remote_->nodes_.end()) co_return std::nullopt;
        co_return it->second.mtime;
    }

    bool listed_times_exact() const override {
        std::lock_guard lock(remote_->mutex_);
        return !remote_->rounded_times_;
    }

    // Unlike add_dir(), this makes no missing parents: the parent must already be a folder.
    Task<Status> mkdir(std::string path) override {
        if (auto s = co_await enter("mkdir"); !s) co_return fail(s.error());
        std::lock_guard lock(remote_->mutex_);
        if (remote_->nodes_.count(path)) co_return fail(ErrorKind::AlreadyExists, "exists: " + path);
        auto up = remote_->nodes_.find(parent(path));
        if (up == remote_->nodes_.end() || up->second.kind != EntryKind::Dir)
            co_return fail(ErrorKind::NotFound, "no parent folder: " + path);
        remote_->nodes_[path] = FakeRemote::Node{EntryKind::Dir, {}, {}};
        co_return Status{};
    }

    Task<Status> rmdir(std::string path) override { co_return co_await remove_node("rmdir", path); }
    Task<Status> remove_file(std::string path) override { co_return co_await remove_node("remove", path); }

    Task<Status> rename(std::string from, std::string to) override {
        if (auto s = co_await enter("rename"); !s) co_return fail(s.error());
        std::lock_guard lock(remote_->mutex_);
        auto it = remote_->nodes_.find(from);
        if (it == remote_->nodes_.end()) co_return fail(ErrorKind::NotFound, "no such file: " + from);
        // The node is copied out first because the erase invalidates `it`. Whatever was at `to` is
        // replaced.
        auto node = it->second;
        remote_->nodes_.erase(it);
        remote_->nodes_[to] = std::move(node);
        co_return Status{};
    }

    Task<Status> set_mtime(std::string path, std::int64_t unix_seconds) override {
        if (auto s = co_await enter("set_mtime"); !s) co_return fail(s.error());
        std::lock_guard lock(remote_->mutex_);
        // Recorded before the lookup, so mtimes_set() also shows requests for paths that do not
        // exist.
        remote_->mtimes_.emplace_back(path, unix_seconds);
        auto it = remote_->nodes_.find(path);
        if (it == remote_->nodes_.end()) co_return fail(ErrorKind::NotFound, "no such file: " + path);
        it->second.mtime = unix_seconds;
        co_return Status{};
    }

    Task<Result<std::uint64_t>> upload(std::string remote, LocalFile& file, Progress& progress,
                                       std::uint64_t offset) override {
        if (auto s = co_await enter("upload"); !s) co_return fail(s.error());
        // Comes after enter(), so an injected failure leaves no transfer record, but before the
        // resume check, so a refused resume does leave one.
        Active active(*remote_, "upload", remote, offset);
        if (offset > 0 && refusing_resume()) co_return fail(resume_refused());
        {
            std::lock_guard lock(remote_->mutex_);
            auto up = remote_->nodes_.find(parent(remote));
            if (up == remote_->nodes_.end() || up->second.kind != EntryKind::Dir)
                co_return fail(ErrorKind::NotFound, "no parent folder: " + remote);
            // A missing path gets a default node here, whose kind is File, so a new upload passes
            // the folder test below. The file exists from this point on, even if no bytes follow.
            auto& n = remote_->nodes_[remote];
            if (n.kind == EntryKind::Dir) co_return fail(ErrorKind::PermissionDenied, "a folder: " + remote);
            // Like an SFTP open: a write from 0 truncates, a write at an offset keeps the rest.
            if (offset == 0) n.data.clear();
            // Resuming at 10 on a file of 4 bytes pads it with 6 zero bytes, so the later writes
            // land at the right place.
            if (n.data.size() < offset) n.data.resize(offset, '\0');
        }
        // A size that cannot be read counts as 0, so nothing moves and the upload returns 0.
        const auto local_size = file.size().value_or(0);
        const auto to_move = local_size > offset ? local_size - offset : 0;
        // With 100 local bytes, an offset of 30 and a tail of 10, 70 are left to move and the
        // limit is 60. The inner min keeps the unsigned subtraction from wrapping when the tail is
        // longer than what is left.
        const auto limit = to_move - std::min(to_move, drop_tail());
        std::uint64_t moved = 0;
        std::string buf;
        while (moved < limit) {
            co_await step(pace_delay());
            // Checked after the wait, so a stop asked for during the delay takes effect before
            // another chunk moves. The session stays usable, and the bytes already stored remain.
            if (auto c = progress.check(); !c) co_return fail(c.error());
            buf.resize(std::min<std::uint64_t>(chunk(), limit - moved));
            // `offset` is never passed to `file`, so for a resume the caller must have placed it
            // at the right position beforehand.
            auto n = co_await file.read_full(buf);
            if (!n) co_return fail(n.error());
            // The local file turned out shorter than its measured size; the upload ends as a
            // success with the smaller count.
            if (*n == 0) break;
            buf.resize(*n);
            // Must come before the store, since it may shorten `buf`: the bytes up to the cut
            // still reach the tree, as a resume test needs, and then the session dies without
            // reporting that chunk.
            const bool cut = take_cut(moved, buf);
            {
                std::lock_guard lock(remote_->mutex_);
                // Looked up again for each chunk, because the lock was released in between and
                // another session may have removed or renamed the node.
                auto& data = remote_->nodes_[remote].data;
                const auto at = offset + moved;
                if (data.size() < at + buf.size()) data.resize(at + buf.size());
                std::copy(buf.begin(), buf.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
            }
            moved += buf.size();
            if (cut) co_return fail(die());
            if (progress.report) progress.report(moved);
        }
        co_return moved;
    }

    Task<Result<std::uint64_t>> download(std::string remote, LocalFile& file, Progress& progress,
                                         std::uint64_t offset) override {
        if (auto s = co_await enter("download"); !s) co_return fail(s.error());
        Active active(*remote_, "download", remote, offset);
        if (offset > 0 && refusing_resume()) co_return fail(resume_refused());
        std::string data;
        {
            std::lock_guard lock(remote_->mutex_);
            auto it = remote_->nodes_.find(remote);
            if (it == remote_->nodes_.end() || it->second.kind == EntryKind::Dir)
                co_return fail(ErrorKind::NotFound, "no such file: " + remote);
            // Works on a copy taken at the start, so changes to the tree during the transfer do
            // not show in it.
            data = it->second.data;
        }
        // An offset past the end is clamped: 80 on a file of 50 bytes gives a limit of 0 and a
        // success with 0 bytes moved.
        const auto from = std::min<std::uint64_t>(offset, data.size());
        const auto limit = (data.size() - from) - std::min<std::uint64_t>(data.size() - from, drop_tail());
        std::uint64_t moved = 0;
        while (moved < limit) {
            co_await step(pace_delay());
            if (auto c = progress.check(); !c) co_return fail(c.error());
            std::string buf = data.substr(from + moved, std::min<std::uint64_t>(chunk(), limit - moved));
            const bool cut = take_cut(moved, buf);
            if (auto w = co_await file.write_all(buf); !w) co_return fail(w.error());
            moved += buf.size();
            if (cut) co_return fail(die());
            if (progress.report) progress.report(moved);
        }
        co_return moved;
    }

    // Does not pass through enter(), so no rule can make it fail and it also works on a dead
    // session. Repeated calls are each counted.
    Task<void> close() override {
        std::lock_guard lock(remote_->mutex_);
        ++remote_->closes_;
        dead_ = true;
        co_return;
    }

private:
    // Marks one running transfer of a path, to notice two at once.
    struct Active {
        // The overlap test must come before the insert, or a transfer would find its own path and
        // report itself. An upload and a download of one path count as overlapping too.
        Active(FakeRemote& r, std::string op, std::string path, std::uint64_t offset) : r_(r), path_(path) {
            std::lock_guard lock(r_.mutex_);
            if (r_.active_.count(path_)) r_.overlapped_ = true;
            r_.active_.insert(path_);
            r_.max_parallel_ = std::max(r_.max_parallel_, ++r_.parallel_);
            r_.transfers_.push_back({std::move(op), std::move(path), offset});
        }
        ~Active() {
            std::lock_guard lock(r_.mutex_);
            // Erases through an iterator to remove one copy; erasing by value would also drop the
            // mark of another transfer still running on the same path.
            r_.active_.erase(r_.active_.find(path_));
            --r_.parallel_;
        }
        FakeRemote& r_;
        std::string path_;
    };

    // The dead check comes first, so calls on a dead session are neither counted nor use up a
    // rule. `op` is a reference held across a suspension, so callers await this in the same
    // expression that makes the string.
    Task<Status> enter(const std::string& op) {
        co_await step(Clock::duration::zero());
        if (dead_) co_return fail(lost());
        co_return remote_->enter(op);
    }

    // `op` picks the counter and the rules to apply; the erase itself is the same for rmdir() and
    // remove_file().
    Task<Status> remove_node(const std::string& op, const std::string& path) {
        if (auto s = co_await enter(op); !s) co_return fail(s.error());
        std::lock_guard lock(remote_->mutex_);
        if (!remote_->nodes_.erase(path)) co_return fail(ErrorKind::NotFound, "no such file: " + path);
        co_return Status{};
    }

    static Entry entry_of(const std::string& path, const FakeRemote::Node& n) {
        Entry e;
        e.name = name_of(path);
        e.kind = n.kind;
        if (n.kind == EntryKind::File) e.size = n.data.size();
        e.modified = n.mtime;
        return e;
    }

    // Shortens `buf` at the cut point when this transfer is to be cut there.
    bool take_cut(std::uint64_t moved, std::string& buf) {
        std::lock_guard lock(remote_->mutex_);
        // `moved` counts from the transfer's offset, not from the start of the file. With a cut at
        // 20000 and chunks of 16384, the first chunk passes and the second is shortened to 3616. A
        // transfer that ends before the cut point does not use up a cut.
        if (remote_->cut_times_ == 0 || moved + buf.size() < remote_->cut_bytes_) return false;
        --remote_->cut_times_;
        buf.resize(remote_->cut_bytes_ > moved ? remote_->cut_bytes_ - moved : 0);
        return true;
    }

    // Later operations on this session fail as lost too; a client has to connect again, and the
    // new session sees the tree with the partial data.
    Error die() {
        dead_ = true;
        return lost();
    }

    bool refusing_resume() const {
        std::lock_guard lock(remote_->mutex_);
        return remote_->refuse_resume_;
    }
    std::uint64_t drop_tail() const {
        std::lock_guard lock(remote_->mutex_);
        return remote_->drop_tail_;
    }
    std::size_t chunk() const {
        std::lock_guard lock(remote_->mutex_);
        // At least 1, because with an empty chunk the download loop would never advance. It is
        // read anew at each step, so pace() also affects a running transfer.
        return std::max<std::size_t>(remote_->chunk_, 1);
    }
    Clock::duration pace_delay() const {
        std::lock_guard lock(remote_->mutex_);
        return remote_->delay_;
    }

    std::shared_ptr<FakeRemote> remote_;
    ConnectOptions options_;
    Transcript transcript_;
    bool dead_ = false;
};

// The root has to be made here, since add_dir() returns early for "/" and mkdir() needs an
// existing parent.
FakeRemote::FakeRemote() { nodes_["/"] = Node{EntryKind::Dir, {}, {}}; }

void FakeRemote::add_dir(const std::string& path) {
    if (path.empty() || path == "/") return;
    // Parents come first and before the lock, as the recursive call takes the mutex itself.
    // Folders already there get a fresh node, which clears their mtime; their children are
    // separate map entries and stay.
    add_dir(parent(path));
    std::lock_guard lock(mutex_);
    nodes_[path] = Node{EntryKind::Dir, {}, {}};
}

void FakeRemote::add_file(const std::string& path, std::string data, std::optional<std::int64_t> mtime) {
    add_node(path, Node{EntryKind::File, std::move(data), mtime});
}

void FakeRemote::add_node(const std::string& path, Node node) {
    add_dir(parent(path));
    std::lock_guard lock(mutex_);
    nodes_[path] = std::move(node);
}

void FakeRemote::add_folder_link(const std::string& path, std::string target) {
    // The link needs a folder node of its own to show up in its parent's listing. The target is
    // not created or checked.
    add_dir(path);
    std::lock_guard lock(mutex_);
    folder_links_[path] = std::move(target);
}

// Takes no lock: the caller must hold the mutex, as list() and list_tree() do.
std::string FakeRemote::resolve(std::string path) const {
    // A few rounds are enough for the links of a test; a loop of links stops there.
    for (int round = 0; round < 8; ++round) {
        bool changed = false;
        for (const auto& [link, target] : folder_links_) {
            // A link "/a/l" to "/b" turns "/a/l/x" into "/b/x" but leaves "/a/lx" alone. After a
            // replacement the scan starts over, because the new path may lead through another
            // link.
            if (path == link || (path.size() > link.size() && path.compare(0, link.size(), link) == 0 &&
                                 path[link.size()] == '/')) {
                path = target + path.substr(link.size());
                changed = true;
                break;
            }
        }
        if (!changed) break;
    }
    return path;
}

void FakeRemote::add_listing_entry(const std::string& folder, Entry entry) {
    std::lock_guard lock(mutex_);
    // list() looks these up by the resolved path, so entries for a linked folder belong under its
    // target.
    extra_entries_[folder].push_back(std::move(entry));
}

std::optional<FakeRemote::Node> FakeRemote::node(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> FakeRemote::paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [p, n] : nodes_) out.push_back(p);
    return out;
}

void FakeRemote::fail(const std::string& op, ErrorKind kind, int skip, int times) {
    std::lock_guard lock(mutex_);
    // Rules queue up in the order they were added. With a skip of 2 and times 1, calls one and two
    // pass, the third fails and the fourth passes again.
    rules_.push_back(Rule{op, kind, skip, times, std::nullopt});
}

void FakeRemote::throw_on(const std::string& op, std::string what, int times) {
    std::lock_guard lock(mutex_);
    // The error kind is a filler here: enter() throws when `throw_what` is set and does not use
    // the kind.
    rules_.push_back(Rule{op, ErrorKind::Internal, 0, times, std::move(what)});
}

void FakeRemote::cut_transfers_after(std::uint64_t bytes, int times) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier setting instead of adding to it. The count is shared by all sessions of
    // this remote.
    cut_bytes_ = bytes;
    cut_times_ = times;
}

void FakeRemote::refuse_resume(bool on) {
    std::lock_guard lock(mutex_);
    refuse_resume_ = on;
}

void FakeRemote::drop_tail(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    drop_tail_ = bytes;
}

void FakeRemote::pace(std::size_t chunk, Clock::duration delay) {
    std::lock_guard lock(mutex_);
    chunk_ = chunk;
    delay_ = delay;
}

void FakeRemote::endless_tree(const std::string& root, std::size_t per_listing, std::string prefix) {
    std::lock_guard lock(mutex_);
    endless_root_ = root;
    endless_per_listing_ = per_listing;
    // Starts the allowance of 1000 full listings afresh. An empty root switches the endless tree
    // off.
    endless_listings_ = 0;
    endless_prefix_ = std::move(prefix);
}

void FakeRemote::round_listed_times(bool on) {
    std::lock_guard lock(mutex_);
    rounded_times_ = on;
}

int FakeRemote::connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

int FakeRemote::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}

// Includes calls that an injected rule then made fail or throw.
int FakeRemote::calls(const std::string& op) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
}

std::vector<FakeRemote::TransferRecord> FakeRemote::transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}

std::vector<std::pair<std::string, std::int64_t>> FakeRemote::mtimes_set() const {
    std::lock_guard lock(mutex_);
    return mtimes_;
}

bool FakeRemote::overlapped() const {
    std::lock_guard lock(mutex_);
    return overlapped_;
}

int FakeRemote::max_parallel_transfers() const {
    std::lock_guard lock(mutex_);
    return max_parallel_;
}

Status FakeRemote::enter(const std::string& op) {
    std::optional<std::string> throw_what;
    {
        std::lock_guard lock(mutex_);
        ++calls_[op];
        for (auto it = rules_.begin(); it != rules_.end(); ++it) {
            if (it->op != op) continue;
            if (it->skip > 0) {
                --it->skip;
                // A rule that is still skipping also holds back later rules for the same
                // operation. If the first skips one call and a second has no skip, call one
                // passes, call two meets the first rule and call three the second.
                break;
            }
            // Copied because the erase below may destroy the rule. A rule whose `times` is not
            // above 0 is not counted down and stays in force.
            Rule r = *it;
            if (it->times > 0 && --it->times == 0) rules_.erase(it);
            // Qualified because the member fail(), which adds a rule, hides the free function that
            // makes an error.
            if (!r.throw_what) return olvex::fail(r.kind, "injected " + std::string(error_code(r.kind)) + " on " + op);
            throw_what = r.throw_what;
            break;
        }
    }
    if (throw_what) throw std::runtime_error(*throw_what);
    return {};
}

// Takes `self` by value so that the coroutine keeps the remote alive while suspended.
Task<Result<SessionPtr>> FakeRemote::connect(std::shared_ptr<FakeRemote> self, ConnectOptions options) {
    co_await step(Clock::duration::zero());
    {
        std::lock_guard lock(self->mutex_);
        // Counted before the rules apply, so connects() includes refused attempts. The block ends
        // the lock before enter() takes it again.
        ++self->connects_;
    }
    if (auto s = self->enter("connect"); !s) co_return olvex::fail(s.error());
    co_return SessionPtr(std::make_unique<FakeSession>(self, std::move(options)));
}

Connector FakeRemote::connector() {
    // The remote must already be owned by a shared_ptr, or this throws. The connector then shares
    // that ownership, so the tree outlives the test's own pointer.
    auto self = shared_from_this();
    return [self](ConnectOptions options, Transcript) { return connect(self, std::move(options)); };
}

}  // namespace olvex::test
