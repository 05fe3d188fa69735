#pragma once

#include <QString>

#include <map>
#include <mutex>
#include <optional>

namespace olvex::app {

// Where the sites' passwords, private keys and passphrases live. One store is shared by the
// application model and the Core, and is called from any thread. No operation reports a failure:
// a store that cannot keep a value somewhere durable keeps it in memory instead.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    [[nodiscard]] virtual std::optional<QString> read(const QString& key) = 0;
    virtual void write(const QString& key, const QString& value) = 0;
    // Removing a key that is stored nowhere is no error.
    virtual void remove(const QString& key) = 0;
};

// Everything in memory, for the run only (UI tests, and the stand-in when there is no keyring).
class MemorySecretStore final : public SecretStore {
public:
    [[nodiscard]] std::optional<QString> read(const QString& key) override {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void write(const QString& key, const QString& value) override {
        std::lock_guard lock(mutex_);
        values_[key] = value;
    }
    void remove(const QString& key) override {
        std::lock_guard lock(mutex_);
        values_.erase(key);
    }

private:
    std::mutex mutex_;
    std::map<QString, QString> values_;
};

}  // namespace olvex::app
