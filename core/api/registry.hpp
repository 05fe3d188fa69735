#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/api/api.hpp"
#include "core/service/connection.hpp"
#include "core/service/core.hpp"

namespace olvex::api {

// The door speaks in the service's terms throughout.
using namespace olvex::service;

// The registry entry of one core: the core and its connection table.
struct Open {
    std::shared_ptr<Core> core;
    std::mutex table_mutex;
    std::map<std::uint64_t, std::shared_ptr<Connection>> table;

    explicit Open(std::shared_ptr<Core> c) : core(std::move(c)) {}
    // Connections go before their core: their sessions live on its runtime.
    ~Open();
};

// One per process. Handles of cores and connections come from one counter that starts at 1 and
// never repeats.
class Registry {
public:
    static Registry& instance();

    [[nodiscard]] std::uint64_t next_handle() { return counter_.fetch_add(1); }
    std::uint64_t add_core(std::shared_ptr<Core> core);
    [[nodiscard]] std::shared_ptr<Open> find_core(std::uint64_t handle);
    // Removes the core and closes its feed; its last reference goes after the lock is released.
    void close_core(std::uint64_t handle);

    std::uint64_t add_connection(Open& open, std::shared_ptr<Connection> conn);
    [[nodiscard]] static std::shared_ptr<Connection> find_connection(Open& open, std::uint64_t handle);
    static void release_connection(Open& open, std::uint64_t handle);

private:
    std::atomic<std::uint64_t> counter_{1};
    std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Open>> cores_;
};

}  // namespace olvex::api
