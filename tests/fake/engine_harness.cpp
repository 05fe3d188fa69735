#include "tests/fake/engine_harness.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/steady_timer.hpp>

namespace olvex::test {

using namespace transfer;

namespace {

constexpr int wait_steps = 10000;  // of 2 ms each: 20 s at most
constexpr auto wait_step = std::chrono::milliseconds(2);

}  // namespace

void RecordingObserver::on_change(const ItemSnapshot& s) {
    {
        std::lock_guard lock(mutex_);
        all_.push_back(s);
    }
    if (tap) tap(s);
}

std::vector<ItemSnapshot> RecordingObserver::all() const {
    std::lock_guard lock(mutex_);
    return all_;
}

std::vector<TransferItem> RecordingObserver::latest() const {
    std::map<ItemId, ItemSnapshot> newest;
    for (const auto& s : all()) {
        auto [it, inserted] = newest.try_emplace(s.item.id, s);
        if (!inserted && s.seq > it->second.seq) it->second = s;
    }
    std::vector<TransferItem> out;
    for (auto& [id, s] : newest) out.push_back(s.item);
    return out;
}

struct EngineHarness::Sleeps {
    std::mutex mutex;
    std::vector<Clock::duration> asked;
    std::atomic<bool> hold{false};
};

namespace {

Task<void> recorded_sleep(std::shared_ptr<EngineHarness::Sleeps> s, Clock::duration d);

}  // namespace

HarnessOptions real_sessions(Protocol protocol, std::chrono::seconds wait_limit) {
    HarnessOptions h;
    h.protocol = protocol;
    h.wait_limit = wait_limit;
    h.real = true;
    return h;
}

EngineHarness::EngineHarness(HarnessOptions o)
    : queue(TransferQueue::create(rt.executor(), observer, o.timings)),
      wait_steps_(static_cast<int>(std::chrono::milliseconds(o.wait_limit) / wait_step)),
      sleeps_(std::make_shared<Sleeps>()) {
    sleeps_->hold = o.hold_sleeps;
    options = ConnectOptions::make(o.protocol, "fake.test", "user", Auth::password("secret"));
    EngineConfig cfg;
    cfg.connector = o.real ? standard_connector(rt.blocking_executor()) : o.connector ? o.connector : remote->connector();
    cfg.blocking = rt.blocking_executor();
    cfg.idle_close = o.idle_close;
    cfg.waiting_folder_bytes = o.waiting_folder_bytes;
    cfg.sleep = [s = sleeps_](Clock::duration d) { return recorded_sleep(s, d); };
    start_workers(queue, std::move(cfg), o.workers);
}

EngineHarness::~EngineHarness() {
    release_sleeps();
    rt.shutdown();
}

Job EngineHarness::job(TransferDirection direction, std::string remote_path, std::filesystem::path local_path,
                       Collision collision) const {
    Job j;
    j.site_id = "site-1";
    j.options = options;
    j.remote = std::move(remote_path);
    j.local = std::move(local_path);
    j.direction = direction;
    j.collision = collision;
    return j;
}

ItemId EngineHarness::download(std::string remote_path, std::filesystem::path local_path, Collision collision) {
    return queue.enqueue(job(TransferDirection::Download, std::move(remote_path), std::move(local_path), collision));
}

ItemId EngineHarness::upload(std::filesystem::path local_path, std::string remote_path, Collision collision) {
    return queue.enqueue(job(TransferDirection::Upload, std::move(remote_path), std::move(local_path), collision));
}

std::optional<TransferItem> EngineHarness::item(ItemId id) const {
    for (auto& i : queue.items())
        if (i.id == id) return i;
    return std::nullopt;
}

TransferItem EngineHarness::wait_finished(ItemId id) {
    wait_until([&] {
        auto i = item(id);
        return !i || i->state.is_finished();
    });
    return item(id).value_or(TransferItem{});
}

bool EngineHarness::wait_until(const std::function<bool()>& pred) {
    for (int i = 0; i < wait_steps_; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(wait_step);
    }
    return pred();
}

bool EngineHarness::wait_all_finished() {
    return wait_until([&] {
        auto items = queue.items();
        return std::all_of(items.begin(), items.end(), [](auto& i) { return i.state.is_finished(); });
    });
}

std::vector<Clock::duration> EngineHarness::sleeps() const {
    std::lock_guard lock(sleeps_->mutex);
    return sleeps_->asked;
}

void EngineHarness::release_sleeps() { sleeps_->hold = false; }

namespace {

Task<void> recorded_sleep(std::shared_ptr<EngineHarness::Sleeps> s, Clock::duration d) {
    {
        std::lock_guard lock(s->mutex);
        s->asked.push_back(d);
    }
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < wait_steps && s->hold; ++i) {
        t.expires_after(wait_step);
        co_await t.async_wait(use_nothrow);
    }
}

}  // namespace

}  // namespace olvex::test
