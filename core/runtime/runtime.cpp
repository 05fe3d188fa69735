#include "core/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>

namespace olvex {

namespace {
thread_local bool runtime_thread = false;
}  // namespace

Runtime::Runtime(int threads, int blocking_threads, std::string name) {
    for (int i = 0; i < std::max(threads, 1); ++i) lanes_.push_back(std::make_unique<Context>());
    for (auto& lane : lanes_) guards_.emplace_back(lane->get_executor());
    // Each lane's reactor (its epoll, eventfd and timerfd descriptors) is made now rather than at
    // the lane's first socket or timer, so the runtime holds the same descriptors all its life.
    for (auto& lane : lanes_) asio::steady_timer made_now(*lane);
    guards_.emplace_back(blocking_.get_executor());
    auto start = [&](asio::io_context& ctx) {
        threads_.emplace_back([&ctx, name] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            runtime_thread = true;
            ctx.run();
        });
    };
    for (auto& lane : lanes_) start(*lane);
    for (int i = 0; i < blocking_threads; ++i) start(blocking_);
}

std::vector<asio::any_io_executor> Runtime::lane_executors() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& lane : lanes_) out.push_back(lane->get_executor());
    return out;
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::on_runtime_thread() { return runtime_thread; }

void Runtime::shutdown() {
    if (down_.exchange(true)) return;
    guards_.clear();
    for (auto& lane : lanes_) lane->stop();
    blocking_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    for (auto& lane : lanes_) lane->drop_handlers();
    blocking_.drop_handlers();
}

}  // namespace olvex
