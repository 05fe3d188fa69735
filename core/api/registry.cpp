#include "core/api/registry.hpp"

namespace olvex::api {

Open::~Open() {
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(table_mutex);
        connections.swap(table);
    }
    connections.clear();
    core.reset();
}

Registry& Registry::instance() {
    // Never destroyed: the UI never closes its core, and tearing cores down inside exit() would
    // join runtime threads in the middle of their work.
    static auto* registry = new Registry;
    return *registry;
}

std::uint64_t Registry::add_core(std::shared_ptr<Core> core) {
    auto open = std::make_shared<Open>(std::move(core));
    std::uint64_t handle = next_handle();
    std::lock_guard lock(mutex_);
    cores_.emplace(handle, std::move(open));
    return handle;
}

std::shared_ptr<Open> Registry::find_core(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = cores_.find(handle);
    return it == cores_.end() ? nullptr : it->second;
}

void Registry::close_core(std::uint64_t handle) {
    std::shared_ptr<Open> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = cores_.find(handle);
        if (it == cores_.end()) return;
        removed = std::move(it->second);
        cores_.erase(it);
        removed->core->close();
    }
    // Dropped here, outside the registry lock: ending a core's sessions and threads can take a
    // while, and must not stall the calls of every other core.
    removed.reset();
}

std::uint64_t Registry::add_connection(Open& open, std::shared_ptr<Connection> conn) {
    std::uint64_t handle = next_handle();
    std::lock_guard lock(open.table_mutex);
    open.table.emplace(handle, std::move(conn));
    return handle;
}

std::shared_ptr<Connection> Registry::find_connection(Open& open, std::uint64_t handle) {
    std::lock_guard lock(open.table_mutex);
    auto it = open.table.find(handle);
    return it == open.table.end() ? nullptr : it->second;
}

void Registry::release_connection(Open& open, std::uint64_t handle) {
    std::shared_ptr<Connection> removed;
    {
        std::lock_guard lock(open.table_mutex);
        auto it = open.table.find(handle);
        if (it == open.table.end()) return;
        removed = std::move(it->second);
        open.table.erase(it);
    }
}

}  // namespace olvex::api
