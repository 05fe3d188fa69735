#include "core/runtime/runtime.hpp"

#include <pthread.h>

namespace olvex {

namespace {
thread_local bool runtime_thread = false;
}  // namespace

Runtime::Runtime(int threads, int blocking_threads, std::string name) {
    io_guard_.emplace(io_.get_executor());
    blocking_guard_.emplace(blocking_.get_executor());
    auto start = [&](asio::io_context& ctx) {
        threads_.emplace_back([&ctx, name] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            runtime_thread = true;
            ctx.run();
        });
    };
    for (int i = 0; i < threads; ++i) start(io_);
    for (int i = 0; i < blocking_threads; ++i) start(blocking_);
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::on_runtime_thread() { return runtime_thread; }

void Runtime::shutdown() {
    if (down_.exchange(true)) return;
    io_guard_.reset();
    blocking_guard_.reset();
    io_.stop();
    blocking_.stop();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    io_.drop_handlers();
    blocking_.drop_handlers();
}

}  // namespace olvex
