#include "bridge/keychain_secret_store.hpp"

#include <QStringDecoder>

#include <utility>

namespace olvex::app {

namespace {

// The copies of a secret that this file makes are overwritten before their memory is given back.
void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) bytes.fill('\0');
}

}  // namespace

std::optional<QString> decodeUtf8Exactly(const QByteArray& bytes) {
    // Stateless: a sequence cut off at the end is an error, not state kept for a next chunk that
    // never comes.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

KeychainSecretStore::KeychainSecretStore(std::unique_ptr<KeyringBackend> backend)
    : backend_(std::move(backend)) {}

std::optional<QString> KeychainSecretStore::read(const QString& key) {
    {
        // What this run wrote or removed, and the keyring could not take, comes first.
        std::lock_guard lock(mutex_);
        if (const auto it = fallback_.find(key); it != fallback_.end()) return it->second;
        if (removed_.contains(key)) return std::nullopt;
    }
    KeyringRead item = backend_->read(key);
    if (item.status != KeyringStatus::ok) return std::nullopt;
    auto text = decodeUtf8Exactly(item.data);
    wipe(item.data);
    return text;
}

void KeychainSecretStore::write(const QString& key, const QString& value) {
    QByteArray bytes = value.toUtf8();
    const KeyringStatus status = backend_->write(key, bytes);
    wipe(bytes);
    std::lock_guard lock(mutex_);
    removed_.erase(key);
    if (status == KeyringStatus::ok)
        fallback_.erase(key);
    else
        fallback_[key] = value;
}

void KeychainSecretStore::remove(const QString& key) {
    // The item may be gone already or the keyring away: either way the key must not be readable
    // afterwards, from memory or from an item the keyring failed to delete.
    const KeyringStatus status = backend_->remove(key);
    std::lock_guard lock(mutex_);
    fallback_.erase(key);
    if (status == KeyringStatus::failed)
        removed_.insert(key);
    else
        removed_.erase(key);
}

}  // namespace olvex::app
