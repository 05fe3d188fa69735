#pragma once

// Helpers of the app's tests: readable QString failures, private temporary folders, a secret store
// that records what it was asked to change, and a look at the process's threads.

#include <QString>

#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <condition_variable>
#include <functional>

#include "bridge/core.hpp"
#include "bridge/secret_store.hpp"

// GoogleTest prints a QString as its text. Never compare a secret with EXPECT_EQ: a failure would
// print it; test for its absence with EXPECT_FALSE(text.contains(secret)) and a message of your own.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace olvex::app::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] QString qpath(const std::string& below = {}) const;

private:
    std::filesystem::path path_;
};

// A MemorySecretStore that records every write and remove, as "write KEY" and "remove KEY", in
// order. Values are not recorded: read them back with read().
class RecordingSecretStore final : public SecretStore {
public:
    [[nodiscard]] std::optional<QString> read(const QString& key) override;
    void write(const QString& key, const QString& value) override;
    void remove(const QString& key) override;

    [[nodiscard]] std::vector<QString> changes() const;
    void forgetChanges();

private:
    MemorySecretStore values_;
    mutable std::mutex mutex_;
    std::vector<QString> changes_;
};

// A listener that keeps every item it is handed, in order.
class RecordingListener final : public TransferListener {
public:
    void transferChanged(const TransferItem& item) override;
    [[nodiscard]] std::vector<TransferItem> items() const;
    // Waits (at most about a minute) until `done` holds for the items so far; gives whether it did.
    [[nodiscard]] bool waitFor(const std::function<bool(const std::vector<TransferItem>&)>& done) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<TransferItem> items_;
};

// Whether a thread of this process has the name `name` (/proc/self/task/*/comm).
[[nodiscard]] bool threadRunning(const std::string& name);

// Waits, a bounded number of short steps, until `name` is no thread of this process; gives whether
// it went.
[[nodiscard]] bool threadGone(const std::string& name);

// The whole file as bytes; empty when it cannot be read.
[[nodiscard]] std::string readFile(const std::filesystem::path& path);

}  // namespace olvex::app::test
