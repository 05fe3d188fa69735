#include "core/transfer/queue.hpp"

#include <boost/asio/strand.hpp>

#include <deque>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/base/utf8.hpp"
#include "core/runtime/notify.hpp"

namespace olvex::transfer {

namespace {

struct Slot {
    TransferItem item;
    Job job;
    CancelFlag cancel_flag;
    bool pause_requested = false;
    // A cancel asked for during the run; a later pause does not turn it back into a pause.
    bool cancel_requested = false;
    bool resumed = false;
    // A run opened this item's target for writing, so the target holds this item's own bytes.
    bool target_claimed = false;
    // The local file a run created for this item (see note_created).
    std::optional<std::filesystem::path> created_file;
    // The folder walk ran to its end. Until then the folder's children do not decide its state,
    // and a resume walks it again.
    bool walked = false;
    // The paths the item was added with (a rename changes the job's), to recognise a child that a
    // second walk of its folder finds again.
    std::string origin_remote;
    std::filesystem::path origin_local;
    std::uint64_t seq = 0;
};

CancelFlag fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string normal_key(const std::filesystem::path& p) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    auto n = (ec ? p : abs).lexically_normal();
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n.string();
}

// What one child adds to its folder's roll-up. Byte sums are kept exact in 128 bits, so a child
// can leave a sum again after it passed 2^64; the folder shows them saturated.
__extension__ typedef unsigned __int128 WideSum;

std::uint64_t saturated(WideSum v) {
    return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : std::uint64_t(v);
}

struct ChildCounts {
    std::uint64_t count = 0, finished = 0, failed = 0, cancelled = 0;
    std::uint64_t total = 0, done = 0, bps = 0;  // saturated
};

// A folder's children as the queue keeps them, kept up to date on every change of a child, so a
// roll-up costs the same for a folder of ten files as for one of a hundred thousand.
struct Family {
    // The paths a child was added with: what recognises it when a second walk finds it again.
    using Origin = std::pair<std::string, std::filesystem::path>;
    // Looks an origin up without copying the paths.
    struct OriginRef {
        const std::string& remote;
        const std::filesystem::path& local;
    };
    struct OriginLess {
        using is_transparent = void;
        static bool less(const std::string& ar, const std::filesystem::path& al, const std::string& br,
                         const std::filesystem::path& bl) {
            if (int c = ar.compare(br); c != 0) return c < 0;
            return al.compare(bl) < 0;  // the same equality as path's operator==
        }
        bool operator()(const Origin& a, const Origin& b) const {
            return less(a.first, a.second, b.first, b.second);
        }
        bool operator()(const Origin& a, const OriginRef& b) const {
            return less(a.first, a.second, b.remote, b.local);
        }
        bool operator()(const OriginRef& a, const Origin& b) const {
            return less(a.remote, a.local, b.first, b.second);
        }
    };

    std::vector<ItemId> children;  // in queue order
    std::map<Origin, ItemId, OriginLess> origins;
    std::uint64_t count = 0, finished = 0, failed = 0, cancelled = 0;
    WideSum total = 0, done = 0, bps = 0;

    // Adds (`sign` 1) or takes away (`sign` -1) what `i` contributes.
    void tally(const TransferItem& i, int sign) {
        auto step = [sign](auto& n, auto v) { n = sign > 0 ? n + v : n - v; };
        step(count, std::uint64_t(1));
        step(finished, std::uint64_t(i.state.is_finished()));
        step(failed, std::uint64_t(i.state.kind == TransferState::Kind::Failed));
        step(cancelled, std::uint64_t(i.state.kind == TransferState::Kind::Cancelled));
        step(total, WideSum(i.total_bytes.value_or(0)));
        step(done, WideSum(i.done_bytes));
        step(bps, WideSum(i.bytes_per_second));
    }

    [[nodiscard]] ChildCounts counts() const {
        return {count, finished, failed, cancelled, saturated(total), saturated(done), saturated(bps)};
    }
};

}  // namespace

class PathSet {
public:
    bool insert(const std::string& key) {
        std::lock_guard lock(mutex_);
        return paths_.insert(key).second;
    }
    void erase(const std::string& key) {
        std::lock_guard lock(mutex_);
        paths_.erase(key);
    }
    bool contains(const std::string& key) {
        std::lock_guard lock(mutex_);
        return paths_.count(key) != 0;
    }

private:
    std::mutex mutex_;
    std::set<std::string> paths_;
};

struct TransferQueue::Inner {
    Inner(asio::any_io_executor ex, std::shared_ptr<TransferObserver> obs, QueueTimings t)
        : executor(ex), observer(std::move(obs)), timings(std::move(t)), wake(ex) {}

    asio::any_io_executor executor;
    std::shared_ptr<TransferObserver> observer;
    QueueTimings timings;

    std::mutex slots_mutex;
    // Everything below up to `seq` is behind slots_mutex.
    std::deque<Slot> slots;  // in the order the items were added; never moved as it grows
    std::unordered_map<ItemId, std::size_t> index;  // id -> position in slots
    // By parent id; also for a parent that is gone (cleared) while some of its children stay.
    std::unordered_map<ItemId, Family> families;
    std::uint64_t seq = 0;

    std::mutex queued_mutex;
    std::deque<ItemId> queued;

    std::mutex id_mutex;
    ItemId next_id = 1;

    Notify wake;
    std::function<void(std::filesystem::path)> remover;  // behind slots_mutex
    std::shared_ptr<PathSet> paths = std::make_shared<PathSet>();

    // ---- helpers for callers that hold slots_mutex ----

    Slot* find(ItemId id) {
        auto it = index.find(id);
        return it == index.end() ? nullptr : &slots[it->second];
    }

    const Family* family(ItemId parent) const {
        auto it = families.find(parent);
        return it == families.end() ? nullptr : &it->second;
    }

    ItemSnapshot stamp(Slot& s) {
        s.seq = ++seq;
        return {s.item, s.seq};
    }

    // Every change of an item goes through here, so its folder's sums never drift from its
    // children: the item's old part is taken out before `change` and its new part put back after,
    // also when `change` throws.
    template <typename F>
    void edit(Slot& s, F&& change) {
        if (s.item.parent_id) families[*s.item.parent_id].tally(s.item, -1);
        struct PutBack {
            Inner& in;
            Slot& s;
            ~PutBack() {
                if (s.item.parent_id) in.families[*s.item.parent_id].tally(s.item, +1);
            }
        } put_back{*this, s};
        change();
    }

    // Appends a new item and enters it in the index and its folder.
    Slot& append(Slot s) {
        const ItemId id = s.item.id;
        index.emplace(id, slots.size());
        slots.push_back(std::move(s));
        Slot& added = slots.back();
        if (added.item.parent_id) {
            auto& f = families[*added.item.parent_id];
            f.children.push_back(id);
            f.origins.emplace(std::pair(added.origin_remote, added.origin_local), id);
            f.tally(added.item, +1);
        }
        return added;
    }

    // The child of `parent` that was added with these paths.
    std::optional<ItemId> duplicate_of(ItemId parent, const Job& j) const {
        const Family* f = family(parent);
        if (!f) return std::nullopt;
        auto it = f->origins.find(Family::OriginRef{j.remote, j.local});
        if (it == f->origins.end()) return std::nullopt;
        return it->second;
    }

    ChildCounts count_children(ItemId parent) const {
        const Family* f = family(parent);
        return f ? f->counts() : ChildCounts{};
    }

    // The state of a folder whose children have all finished.
    static TransferState settled_state(const ChildCounts& c) {
        if (c.failed > 0)
            return TransferState::failed("partial", std::to_string(c.failed) + " of " + std::to_string(c.count) +
                                                        " files failed");
        if (c.cancelled == c.count) return TransferState::cancelled();
        return TransferState::done();
    }

    // Sums a folder over its children and, once its walk is over and every child has finished,
    // settles a running folder. A folder still being walked may get more children, so it stays
    // running (and can still be paused or cancelled) until its run records the end of the walk.
    std::optional<ItemSnapshot> roll_up(ItemId parent) {
        const auto c = count_children(parent);
        Slot* p = find(parent);
        if (!p) return std::nullopt;
        edit(*p, [&] {
            p->item.total_bytes = c.total;
            p->item.done_bytes = c.done;
            p->item.bytes_per_second = c.bps;
            if (c.count > 0 && c.finished == c.count && p->walked &&
                p->item.state.kind == TransferState::Kind::Running) {
                p->item.state = settled_state(c);
                p->item.bytes_per_second = 0;
            }
        });
        return stamp(*p);
    }

    // The state of an expanded folder, from its children.
    TransferState folder_state(ItemId id) const {
        auto c = count_children(id);
        if (c.count == 0) return TransferState::done();
        if (c.finished < c.count) return TransferState::running();
        return settled_state(c);
    }

    std::optional<ItemSnapshot> roll_up_parent_of(const Slot& s) {
        if (!s.item.parent_id) return std::nullopt;
        return roll_up(*s.item.parent_id);
    }

    // ---- without any lock held ----

    void tell(const std::vector<ItemSnapshot>& changes) const {
        if (!observer) return;
        for (const auto& c : changes) observer->on_change(c);
    }

    void push_queued(ItemId id) {
        {
            std::lock_guard lock(queued_mutex);
            queued.push_back(id);
        }
        wake.notify();
    }
};

namespace {

// Holds the queue for as long as it waits on the queue's notification.
Task<bool> wait_wake(std::shared_ptr<TransferQueue::Inner> inner, Clock::duration idle) {
    co_return co_await inner->wake.wait_for(idle);
}

}  // namespace

// ---- PathClaim ----

PathClaim::PathClaim(std::shared_ptr<PathSet> set, std::filesystem::path path)
    : set_(std::move(set)), path_(std::move(path)) {}

PathClaim::PathClaim(PathClaim&& o) noexcept : set_(std::move(o.set_)), path_(std::move(o.path_)) {}

PathClaim& PathClaim::operator=(PathClaim&& o) noexcept {
    if (this != &o) {
        release();
        set_ = std::move(o.set_);
        path_ = std::move(o.path_);
    }
    return *this;
}

PathClaim::~PathClaim() { release(); }

void PathClaim::release() {
    if (!set_) return;
    set_->erase(normal_key(path_));
    set_.reset();
}

// ---- TransferQueue ----

TransferQueue TransferQueue::create(asio::any_io_executor executor, std::shared_ptr<TransferObserver> observer,
                                    QueueTimings timings) {
    return TransferQueue(std::make_shared<Inner>(executor, std::move(observer), std::move(timings)));
}

void TransferQueue::spawn_workers(int count, std::function<Task<void>(TransferQueue)> body,
                                  const std::vector<asio::any_io_executor>& lanes) const {
    // Each worker on a strand of its own: the waits a worker races against each other (a transfer
    // and its deadline) must never run their handlers on two threads at once.
    for (int i = 0; i < std::max(count, 1); ++i) {
        const auto& ex = lanes.empty() ? inner_->executor : lanes[static_cast<std::size_t>(i) % lanes.size()];
        asio::co_spawn(asio::make_strand(ex), body(*this), asio::detached);
    }
}

ItemId TransferQueue::add(Job job, std::optional<ItemId> parent, std::optional<std::uint64_t> total_bytes) const {
    auto& in = *inner_;
    if (parent) {
        std::lock_guard lock(in.slots_mutex);
        if (auto id = in.duplicate_of(*parent, job)) return *id;
    }

    ItemId id;
    {
        std::lock_guard lock(in.id_mutex);
        id = in.next_id++;
    }

    TransferItem item;
    item.id = id;
    item.site_id = job.site_id;
    item.direction = job.direction;
    item.remote = job.remote;
    item.local = utf8::repair(job.local.string());
    if (job.name)
        item.name = *job.name;
    else
        item.name = job.direction == TransferDirection::Download ? file_name(job.remote) : file_name(item.local);
    item.total_bytes = total_bytes;
    item.state = TransferState::queued();
    item.parent_id = parent;

    ItemSnapshot snap;
    {
        std::lock_guard lock(in.slots_mutex);
        // Only the walk of the parent adds its children, so a duplicate here means two walks of one
        // folder at once; keep the first.
        if (parent)
            if (auto existing = in.duplicate_of(*parent, job)) return *existing;
        // A child found while its folder is being paused or cancelled joins that state at once, so
        // nothing the walk finds after the command starts running.
        if (const Slot* p = parent ? in.find(*parent) : nullptr;
            p && p->item.state.kind == TransferState::Kind::Running) {
            if (p->cancel_requested)
                item.state = TransferState::cancelled();
            else if (p->pause_requested)
                item.state = TransferState::paused();
        }
        Slot s;
        s.item = std::move(item);
        s.cancel_flag = fresh_flag();
        s.resumed = job.collision == Collision::Resume;
        s.origin_remote = job.remote;
        s.origin_local = job.local;
        s.job = std::move(job);
        snap = in.stamp(in.append(std::move(s)));
    }
    in.tell({snap});
    if (snap.item.state.kind == TransferState::Kind::Queued) in.push_queued(id);
    return id;
}

std::vector<TransferItem> TransferQueue::items() const {
    std::lock_guard lock(inner_->slots_mutex);
    std::vector<TransferItem> out;
    out.reserve(inner_->slots.size());
    for (const auto& s : inner_->slots) out.push_back(s.item);
    return out;
}

std::vector<ItemSnapshot> TransferQueue::snapshots() const {
    std::lock_guard lock(inner_->slots_mutex);
    std::vector<ItemSnapshot> out;
    out.reserve(inner_->slots.size());
    for (const auto& s : inner_->slots) out.push_back({s.item, s.seq});
    return out;
}

std::vector<ItemId> TransferQueue::children(ItemId id) const {
    std::lock_guard lock(inner_->slots_mutex);
    const Family* f = inner_->family(id);
    return f ? f->children : std::vector<ItemId>{};
}

void TransferQueue::pause(ItemId id) const {
    for (auto child : children(id)) pause(child);
    auto& in = *inner_;
    std::vector<ItemSnapshot> told;
    bool running = false;
    {
        std::lock_guard lock(in.slots_mutex);
        Slot* s = in.find(id);
        if (!s) return;
        switch (s->item.state.kind) {
        case TransferState::Kind::Queued:
            in.edit(*s, [&] { s->item.state = TransferState::paused(); });
            told.push_back(in.stamp(*s));
            break;
        case TransferState::Kind::Running:
            // The run ends paused (or cancelled, when a cancel came first).
            if (!s->cancel_requested) s->pause_requested = true;
            s->cancel_flag->store(true);
            running = true;
            break;
        default: break;
        }
    }
    in.tell(told);
    // Children a running walk added since the first pass (see `cancel`).
    if (running)
        for (auto child : children(id)) pause(child);
}

void TransferQueue::cancel(ItemId id) const {
    for (auto child : children(id)) cancel(child);
    auto& in = *inner_;
    std::vector<ItemSnapshot> told;
    std::optional<std::filesystem::path> created;
    std::function<void(std::filesystem::path)> remover;
    bool running = false;
    {
        std::lock_guard lock(in.slots_mutex);
        Slot* s = in.find(id);
        if (!s) return;
        switch (s->item.state.kind) {
        case TransferState::Kind::Queued:
        case TransferState::Kind::Paused:
            in.edit(*s, [&] {
                s->item.state = TransferState::cancelled();
                s->item.bytes_per_second = 0;
            });
            // A partial file that this item created goes with it; no run is there to remove it.
            if (s->created_file && in.remover) {
                created = std::exchange(s->created_file, std::nullopt);
                s->target_claimed = false;
                remover = in.remover;
            }
            told.push_back(in.stamp(*s));
            if (auto p = in.roll_up_parent_of(*s)) told.push_back(*p);
            break;
        case TransferState::Kind::Running:
            s->pause_requested = false;
            s->cancel_requested = true;
            s->cancel_flag->store(true);
            running = true;
            break;
        default: break;
        }
    }
    if (created) remover(std::move(*created));
    in.tell(told);
    // A folder's walk that is still running may have added children after the first pass and
    // before the flag above; from the flag on they join the cancel as they are added, and this
    // pass takes the ones in between, which would otherwise run after their folder was cancelled.
    if (running)
        for (auto child : children(id)) cancel(child);
}

void TransferQueue::resume(ItemId id) const {
    auto kids = children(id);
    for (auto child : kids) resume(child);
    auto& in = *inner_;
    std::vector<ItemSnapshot> told;
    bool requeue = false;
    {
        std::lock_guard lock(in.slots_mutex);
        Slot* s = in.find(id);
        if (!s) return;
        const auto kind = s->item.state.kind;
        if (!kids.empty() && s->walked) {
            // An expanded folder is not run again: its children were resumed above, and it takes
            // their state (running while any is active, its settled state when none is).
            in.edit(*s, [&] {
                s->item.state = in.folder_state(id);
                if (s->item.state.is_finished()) s->item.bytes_per_second = 0;
            });
            s->pause_requested = false;
            s->cancel_requested = false;
            told.push_back(in.stamp(*s));
        } else if (kind == TransferState::Kind::Paused || kind == TransferState::Kind::Cancelled ||
                   kind == TransferState::Kind::Failed) {
            // A file, or a folder whose walk did not end: run it again. Only a target that this
            // item itself wrote is continued; otherwise the collision policy decides afresh.
            in.edit(*s, [&] {
                s->item.state = TransferState::queued();
                s->item.bytes_per_second = 0;
            });
            s->cancel_flag = fresh_flag();
            s->pause_requested = false;
            s->cancel_requested = false;
            s->resumed = s->job.collision == Collision::Resume || s->target_claimed;
            told.push_back(in.stamp(*s));
            requeue = true;
            // A settled folder whose child runs again follows that child again.
            if (s->item.parent_id) {
                Slot* p = in.find(*s->item.parent_id);
                if (p && p->walked && p->item.state.is_finished()) {
                    in.edit(*p, [&] { p->item.state = TransferState::running(); });
                    told.push_back(in.stamp(*p));
                }
            }
        }
    }
    in.tell(told);
    if (requeue) in.push_queued(id);
}

void TransferQueue::clear_finished() const {
    auto& in = *inner_;
    std::lock_guard lock(in.slots_mutex);
    auto has_active_child = [&](ItemId id) {
        const Family* f = in.family(id);
        return f && f->finished < f->count;
    };
    // A finished child of a folder that stays is kept, so the folder's roll-up still counts it (a
    // cleared failed child would otherwise let the folder end done).
    auto removable = [&](const Slot& s) {
        const Slot* cur = &s;
        for (int depth = 0; cur && depth < 64; ++depth) {
            if (!cur->item.state.is_finished() || has_active_child(cur->item.id)) return false;
            if (!cur->item.parent_id) return true;
            cur = in.find(*cur->item.parent_id);
        }
        return true;
    };
    std::vector<bool> remove(in.slots.size());
    for (std::size_t i = 0; i < in.slots.size(); ++i) remove[i] = removable(in.slots[i]);

    // What goes leaves the index and its folder's sums, origins and child list.
    std::unordered_set<ItemId> gone;
    std::unordered_set<ItemId> parents;
    for (std::size_t i = 0; i < in.slots.size(); ++i) {
        if (!remove[i]) continue;
        const Slot& s = in.slots[i];
        gone.insert(s.item.id);
        in.index.erase(s.item.id);
        if (!s.item.parent_id) continue;
        auto& f = in.families[*s.item.parent_id];
        f.tally(s.item, -1);
        if (auto o = f.origins.find(Family::OriginRef{s.origin_remote, s.origin_local});
            o != f.origins.end() && o->second == s.item.id)
            f.origins.erase(o);
        parents.insert(*s.item.parent_id);
    }
    for (auto parent : parents) {
        auto f = in.families.find(parent);
        if (f->second.count == 0)
            in.families.erase(f);
        else
            std::erase_if(f->second.children, [&](ItemId c) { return gone.count(c) != 0; });
    }

    std::size_t w = 0;
    for (std::size_t i = 0; i < in.slots.size(); ++i)
        if (!remove[i]) {
            if (w != i) {
                in.slots[w] = std::move(in.slots[i]);
                in.index[in.slots[w].item.id] = w;
            }
            ++w;
        }
    in.slots.resize(w);
}

std::optional<Taken> TransferQueue::take() const {
    auto& in = *inner_;
    for (;;) {
        ItemId id;
        {
            std::lock_guard lock(in.queued_mutex);
            if (in.queued.empty()) return std::nullopt;
            id = in.queued.front();
            in.queued.pop_front();
        }
        std::optional<Taken> taken;
        ItemSnapshot snap;
        {
            std::lock_guard lock(in.slots_mutex);
            Slot* s = in.find(id);
            // Ids of items paused, cancelled or already taken since they were queued are dropped.
            if (!s || s->item.state.kind != TransferState::Kind::Queued) continue;
            in.edit(*s, [&] {
                s->item.state = TransferState::running();
                s->item.bytes_per_second = 0;
            });
            taken = Taken{s->job, s->cancel_flag, id, s->resumed};
            snap = in.stamp(*s);
        }
        in.tell({snap});
        return taken;
    }
}

Task<bool> TransferQueue::wait_for_work(Clock::duration idle) const { return wait_wake(inner_, idle); }

void TransferQueue::wake_one() const { inner_->wake.notify(); }

bool TransferQueue::update(ItemId id, const std::function<void(TransferItem&, Job&)>& change) const {
    auto& in = *inner_;
    std::vector<ItemSnapshot> told;
    {
        std::lock_guard lock(in.slots_mutex);
        Slot* s = in.find(id);
        if (!s) return false;
        const auto parent = s->item.parent_id;
        in.edit(*s, [&] {
            change(s->item, s->job);
            s->item.id = id;  // identity and tree are the queue's
            s->item.parent_id = parent;
        });
        told.push_back(in.stamp(*s));
        if (auto p = in.roll_up_parent_of(*s)) told.push_back(*p);
    }
    in.tell(told);
    return true;
}

std::optional<TransferState> TransferQueue::finish(ItemId id, const RunResult& result) const {
    auto& in = *inner_;
    std::vector<ItemSnapshot> told;
    TransferState state;
    {
        std::lock_guard lock(in.slots_mutex);
        Slot* s = in.find(id);
        if (!s) return std::nullopt;
        in.edit(*s, [&] {
            if (result) {
                switch (*result) {
                case RunOutcome::Finished: state = TransferState::done(); break;
                case RunOutcome::Skipped: state = TransferState::skipped(); break;
                case RunOutcome::FolderWalked:
                    // Decided under this lock hold: a child finishing now is either counted here or
                    // settles the folder itself through its own roll-up afterwards.
                    s->walked = true;
                    state = in.folder_state(id);
                    if (auto c = in.count_children(id); c.count > 0) {
                        s->item.total_bytes = c.total;
                        s->item.done_bytes = c.done;
                    }
                    break;
                }
            } else if (result.error().kind == ErrorKind::Cancelled) {
                state = s->pause_requested && !s->cancel_requested ? TransferState::paused()
                                                                   : TransferState::cancelled();
            } else {
                state = TransferState::failed(std::string(result.error().code()), result.error().message);
            }
            s->item.state = state;
            s->item.bytes_per_second = 0;
        });
        s->pause_requested = false;
        s->cancel_requested = false;
        told.push_back(in.stamp(*s));
        if (auto p = in.roll_up_parent_of(*s)) told.push_back(*p);
    }
    in.tell(told);
    return state;
}

bool TransferQueue::pause_requested(ItemId id) const {
    std::lock_guard lock(inner_->slots_mutex);
    Slot* s = inner_->find(id);
    return s && s->pause_requested && !s->cancel_requested;
}

void TransferQueue::claim_target(ItemId id) const {
    std::lock_guard lock(inner_->slots_mutex);
    if (Slot* s = inner_->find(id)) s->target_claimed = true;
}

bool TransferQueue::target_claimed(ItemId id) const {
    std::lock_guard lock(inner_->slots_mutex);
    Slot* s = inner_->find(id);
    return s && s->target_claimed;
}

void TransferQueue::note_created(ItemId id, std::filesystem::path path) const {
    std::lock_guard lock(inner_->slots_mutex);
    if (Slot* s = inner_->find(id)) s->created_file = std::move(path);
}

std::optional<std::filesystem::path> TransferQueue::forget_created(ItemId id) const {
    std::lock_guard lock(inner_->slots_mutex);
    Slot* s = inner_->find(id);
    if (!s || !s->created_file) return std::nullopt;
    s->target_claimed = false;
    return std::exchange(s->created_file, std::nullopt);
}

void TransferQueue::set_file_remover(std::function<void(std::filesystem::path)> remover) const {
    std::lock_guard lock(inner_->slots_mutex);
    inner_->remover = std::move(remover);
}

std::optional<PathClaim> TransferQueue::claim_path(const std::filesystem::path& path) const {
    if (!inner_->paths->insert(normal_key(path))) return std::nullopt;
    return PathClaim(inner_->paths, path);
}

bool TransferQueue::path_in_use(const std::filesystem::path& path) const {
    return inner_->paths->contains(normal_key(path));
}

const QueueTimings& TransferQueue::timings() const { return inner_->timings; }

Clock::time_point TransferQueue::now() const {
    return inner_->timings.clock ? inner_->timings.clock() : Clock::now();
}

// ---- Meter ----

Meter::Meter(TransferQueue queue, ItemId id, std::uint64_t base)
    : queue_(std::move(queue)), id_(id), base_(base) {
    last_report_ = window_start_ = queue_.now();
}

void Meter::report(std::uint64_t done, bool force) {
    const auto now = queue_.now();
    const auto& t = queue_.timings();
    std::uint64_t speed = 0;
    {
        std::lock_guard lock(mutex_);
        if (!force && now - last_report_ < t.report_interval) return;
        const double secs = std::chrono::duration<double>(now - window_start_).count();
        if (secs > 0) {
            const double moved = done > window_bytes_ ? double(done - window_bytes_) : 0.0;
            const double v = moved / secs;
            speed = v >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(v);
        }
        if (now - window_start_ > t.speed_window) {
            window_start_ = now;
            window_bytes_ = done;
        }
        last_report_ = now;
    }
    auto& in = *queue_.inner_;
    std::vector<ItemSnapshot> told;
    {
        std::lock_guard lock(in.slots_mutex);
        Slot* s = in.find(id_);
        // A report that comes after the run was recorded must not bring back a speed.
        if (!s || s->item.state.kind != TransferState::Kind::Running) return;
        in.edit(*s, [&] {
            s->item.done_bytes = add_saturating(base_, done);
            if (speed != 0) s->item.bytes_per_second = speed;
        });
        told.push_back(in.stamp(*s));
        if (auto p = in.roll_up_parent_of(*s)) told.push_back(*p);
    }
    in.tell(told);
}

}  // namespace olvex::transfer
