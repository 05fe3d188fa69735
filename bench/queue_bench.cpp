// queue_bench: the transfer queue's own cost for one big folder, with no network or disk. One
// folder item gets N children (a walk of N files); the folder is paused and resumed once; then each
// child is taken, reported a few times and finished, the way a worker drives it; last the finished
// items are cleared. Prints the time of each phase.
//
//   queue_bench [N]        N children, 100000 when not given
//
// Built with -DOLVEX_BENCH=ON (use a Release build for numbers): build/bench/queue_bench

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "core/transfer/queue.hpp"

namespace {

using namespace olvex;
using namespace olvex::transfer;
using SteadyClock = std::chrono::steady_clock;

// Stands in for the core's observer: it sees every snapshot but keeps none.
class CountingObserver : public TransferObserver {
public:
    void on_change(const ItemSnapshot& s) override { seq_sum_ += s.seq; ++count_; }
    std::uint64_t count() const { return count_; }

private:
    std::uint64_t seq_sum_ = 0;
    std::uint64_t count_ = 0;
};

Job job(std::string remote, std::string local) {
    Job j;
    j.site_id = "0123456789abcdef";
    j.options = ConnectOptions::make(Protocol::Sftp, "127.0.0.1", "bench", Auth::password("bench"));
    j.remote = std::move(remote);
    j.local = std::move(local);
    j.direction = TransferDirection::Download;
    j.collision = Collision::Overwrite;
    return j;
}

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
    if (n <= 0) {
        std::fprintf(stderr, "usage: queue_bench [N]\n");
        return 2;
    }
    constexpr std::uint64_t file_size = 4096;
    constexpr int reports = 4;

    Runtime rt(1, 1);
    auto observer = std::make_shared<CountingObserver>();
    auto q = TransferQueue::create(rt.executor(), observer);
    const auto all = SteadyClock::now();

    auto folder = q.enqueue(job("/big", "/tmp/queue-bench/big"));
    (void)q.take();
    q.update(folder, [](TransferItem& i, Job&) { i.is_folder = true; });

    // The walk's own work (building each child's job) is not the queue's: done before the clock.
    std::vector<Job> jobs;
    jobs.reserve(std::size_t(n));
    for (long c = 0; c < n; ++c) {
        auto name = "/f" + std::to_string(c);
        jobs.push_back(job("/big" + name, "/tmp/queue-bench/big" + name));
    }
    auto t = SteadyClock::now();
    for (auto& j : jobs) q.add(std::move(j), folder, file_size);
    (void)q.finish(folder, RunOutcome::FolderWalked);
    const double add_s = seconds_since(t);

    t = SteadyClock::now();
    q.pause(folder);
    q.resume(folder);
    const double pause_resume_s = seconds_since(t);

    t = SteadyClock::now();
    long ran = 0;
    while (auto taken = q.take()) {
        for (int r = 1; r <= reports; ++r)
            q.update(taken->id, [r](TransferItem& i, Job&) {
                i.done_bytes = file_size * r / reports;
                i.bytes_per_second = 1000000;
            });
        (void)q.finish(taken->id, RunOutcome::Finished);
        ++ran;
    }
    const double run_s = seconds_since(t);

    std::string folder_state;
    for (const auto& i : q.items())
        if (i.id == folder) folder_state = std::string(i.state.type_name());

    t = SteadyClock::now();
    q.clear_finished();
    const double clear_s = seconds_since(t);
    const auto left = q.items().size();

    std::printf("children            %ld\n", n);
    std::printf("add (walk)          %.3f s\n", add_s);
    std::printf("pause+resume folder %.3f s\n", pause_resume_s);
    std::printf("take/%d updates/finish %.3f s (%ld runs)\n", reports, run_s, ran);
    std::printf("clear_finished      %.3f s (%zu left)\n", clear_s, left);
    std::printf("total               %.3f s, %llu reports, folder %s\n", seconds_since(all),
                static_cast<unsigned long long>(observer->count()), folder_state.c_str());
    return ran == n && folder_state == "done" && left == 0 ? 0 : 1;
}
