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
    KeyringRead item = backend_->read(key);
    if (item.status == KeyringStatus::ok) {
        auto text = decodeUtf8Exactly(item.data);
        wipe(item.data);
        if (text) return text;
    }
    std::lock_guard lock(mutex_);
    const auto it = fallback_.find(key);
    if (it == fallback_.end()) return std::nullopt;
    return it->second;
}

void KeychainSecretStore::write(const QString& key, const QString& value) {
    QByteArray bytes = value.toUtf8();
    const KeyringStatus status = backend_->write(key, bytes);
    wipe(bytes);
    if (status == KeyringStatus::ok) return;
    std::lock_guard lock(mutex_);
    fallback_[key] = value;
}

void KeychainSecretStore::remove(const QString& key) {
    // The item may be gone already or the keyring away: either way the key must not be readable
    // from memory afterwards.
    (void)backend_->remove(key);
    std::lock_guard lock(mutex_);
    fallback_.erase(key);
}

}  // namespace olvex::app
