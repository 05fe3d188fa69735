#pragma once

#include "bridge/secret_store.hpp"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace olvex::app {

// How one call to the desktop keyring ended. The store treats "not found" and "failed" alike; the
// backend still tells them apart so that its callers and tests can.
enum class KeyringStatus { ok, notFound, failed };

struct KeyringRead {
    KeyringStatus status = KeyringStatus::failed;
    QByteArray data;  // the item's bytes, meaningful only when status is ok
};

// The durable store under KeychainSecretStore: items by account name within one service, each
// holding bytes. Calls block until the keyring answers or gives up, and may come from any thread at
// once. A backend never logs or reports the data it is handed.
class KeyringBackend {
public:
    virtual ~KeyringBackend() = default;
    [[nodiscard]] virtual KeyringRead read(const QString& account) = 0;
    // Creates the item or replaces its data.
    [[nodiscard]] virtual KeyringStatus write(const QString& account, const QByteArray& data) = 0;
    [[nodiscard]] virtual KeyringStatus remove(const QString& account) = 0;
};

// The store of a normal run: each secret is a keyring item (account = the key, data = the value's
// UTF-8 bytes). Whatever the keyring refuses to keep, or to delete, is remembered in memory for the
// rest of the run, so a user without a working keyring loses secrets only at quit, and what the user
// last saved or removed is what the next connect sends, even over an older item the keyring kept:
// - read: the memory copy of a value written in this run; else absent for a key removed in this run;
//   else the keyring's item when there is one and its bytes are UTF-8; else absent;
// - write: one upsert; a success drops the key's memory copy and removed mark, a failure stores the
//   value in memory (and drops the mark);
// - remove: deletes the item and always drops the memory copy; a success (or no item) drops the
//   removed mark, a failure sets it.
// The mutex guards the memory copy and the marks only: keyring calls run outside it, so two calls
// on the same key may reach the keyring in either order.
class KeychainSecretStore final : public SecretStore {
public:
    explicit KeychainSecretStore(std::unique_ptr<KeyringBackend> backend);

    [[nodiscard]] std::optional<QString> read(const QString& key) override;
    void write(const QString& key, const QString& value) override;
    void remove(const QString& key) override;

private:
    std::unique_ptr<KeyringBackend> backend_;
    std::mutex mutex_;
    std::map<QString, QString> fallback_;
    std::set<QString> removed_;
};

// The text of bytes that are well-formed UTF-8 from the first byte to the last; nothing otherwise
// (a stray byte, a truncated or overlong sequence, an encoded surrogate). A leading byte-order mark
// is kept as U+FEFF: it is part of the stored value.
[[nodiscard]] std::optional<QString> decodeUtf8Exactly(const QByteArray& bytes);

}  // namespace olvex::app
