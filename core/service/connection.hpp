#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/base/options.hpp"
#include "core/runtime/runtime.hpp"
#include "core/session/session.hpp"

namespace olvex::service {

// An entry with its full remote path, as the door reports it.
struct PathEntry {
    Entry entry;
    std::string path;
    friend bool operator==(const PathEntry&, const PathEntry&) = default;
};

// Folders first (a link is not a folder here), then by the full Unicode lower-case form of the
// name, compared as UTF-8 bytes; no natural ordering of digits.
[[nodiscard]] bool entry_order(const PathEntry& a, const PathEntry& b);
[[nodiscard]] std::string unicode_lower(std::string_view text);

// The core's side of one open browser connection: a session slot used by one operation at a time,
// in arrival order, with one reconnect after a lost connection. Every operation blocks its calling
// thread (never a runtime thread) while the work runs on the runtime.
class Connection {
public:
    // `strand` is where the connection's session was made (a strand of one lane); every later
    // operation runs there too. Without one, the connection takes a strand on the next lane.
    Connection(Runtime& runtime, ConnectOptions options, Transcript transcript, SessionPtr session,
               Connector connector, asio::any_io_executor strand = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] bool encrypted() const { return options_.protocol != Protocol::Ftp; }
    [[nodiscard]] const std::string& host() const { return options_.host; }

    [[nodiscard]] Result<std::string> home();
    [[nodiscard]] Result<std::vector<PathEntry>> list(const std::string& path);
    [[nodiscard]] Result<PathEntry> stat(const std::string& path);
    [[nodiscard]] Status mkdir(const std::string& path);
    [[nodiscard]] Status remove(const std::string& path);
    [[nodiscard]] Status rename(const std::string& from, const std::string& to);
    // Closes the session (QUIT or SSH disconnect); the next operation connects again. Never fails.
    void disconnect();
    [[nodiscard]] std::vector<LogLine> log() const { return transcript_.lines(); }

private:
    // Serves operations one at a time in the order they arrive.
    class FifoLock {
    public:
        void lock();
        void unlock();

    private:
        std::mutex mutex_;
        std::condition_variable turn_;
        std::uint64_t next_ = 0;
        std::uint64_t serving_ = 0;
    };

    template <class T, class Op>
    Result<T> with_session(Op op);

    Runtime& runtime_;
    // The one strand of the connection: its sockets belong to this lane, so its operations never
    // cross threads.
    asio::any_io_executor strand_;
    ConnectOptions options_;
    Transcript transcript_;
    Connector connector_;
    FifoLock lock_;
    SessionPtr session_;  // guarded by lock_
};

std::ostream& operator<<(std::ostream& os, const Connection& c);  // "Connection { host: ..., .. }"

}  // namespace olvex::service
