#pragma once

// The records that cross the core's JSON door, as the UI holds them, and their JSON forms.
//
// Reading is strict: a required member must be there and not null, every number must fit its field
// exactly (64-bit values never pass through a double; a flag, a fraction or an exponent is never an
// integer), and an enum text or a union tag that names no case fails the whole value. A failure
// names the member path ("ok[2].state.type") and never the value of a text, which may be a secret.
// Writing leaves absent optional members out, except the last member of each TrustPrompt case.

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

// Texts go to JSON as UTF-8 strings. Reading never goes through this: it uses the checked readers.
template <>
struct nlohmann::adl_serializer<QString> {
    static void to_json(nlohmann::json& j, const QString& s) { j = s.toStdString(); }
};

namespace olvex::app {

using Json = nlohmann::json;

// ---- enumerations with fixed texts: each case's text is its name ----

enum class Protocol { sftp, ftpsExplicit, ftpsImplicit, ftp };
enum class AuthKind { password, key };
enum class EntryKind { file, dir, symlink, other };
enum class TransferDirection { upload, download };
enum class Collision { overwrite, resume, skip, rename };
enum class LogDirection { sent, received, info, error };

[[nodiscard]] QString rawValue(Protocol v);
[[nodiscard]] QString rawValue(AuthKind v);
[[nodiscard]] QString rawValue(EntryKind v);
[[nodiscard]] QString rawValue(TransferDirection v);
[[nodiscard]] QString rawValue(Collision v);
[[nodiscard]] QString rawValue(LogDirection v);

// The case whose text is exactly `text` (case-sensitive), or none.
template <class E>
[[nodiscard]] std::optional<E> fromRawValue(const QString& text);

// ---- records ----

// A saved server. Its identity in lists is `id`.
struct Site {
    QString id;  // empty until the core has stored the site
    QString name;
    Protocol protocol = Protocol::sftp;
    QString host;
    std::uint16_t port = 0;
    QString username;
    AuthKind auth = AuthKind::password;
    QString initialPath;  // empty: the home folder
    std::optional<QString> hostKeySha256;
    std::optional<QString> certificateSha256;
    bool pasvOnly = false;
    std::optional<std::int64_t> lastConnectedUnix;

    friend bool operator==(const Site&, const Site&) = default;
};

// The secrets of one connect or transfer. An empty text is present, not absent. Deliberately
// without a textual form: no operator<<, no QDebug streaming.
struct SiteSecrets {
    std::optional<QString> password;
    std::optional<QString> privateKey;
    std::optional<QString> passphrase;

    friend bool operator==(const SiteSecrets&, const SiteSecrets&) = default;
};

// One remote directory entry. Its identity in lists is its path.
struct Entry {
    QString name;
    QString path;
    EntryKind kind = EntryKind::file;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modifiedUnix;
    std::optional<std::uint32_t> permissions;

    [[nodiscard]] const QString& id() const { return path; }
    friend bool operator==(const Entry&, const Entry&) = default;
};

// The state of a transfer. Only `failed` carries a code and a message; they stay empty otherwise.
struct TransferState {
    enum class Type { queued, running, paused, done, skipped, cancelled, failed };
    Type type = Type::queued;
    QString code;
    QString message;

    [[nodiscard]] static TransferState failed(QString code, QString message) {
        return TransferState{Type::failed, std::move(code), std::move(message)};
    }
    friend bool operator==(const TransferState& a, const TransferState& b) {
        return a.type == b.type && (a.type != Type::failed || (a.code == b.code && a.message == b.message));
    }
};

[[nodiscard]] QString rawValue(TransferState::Type v);

struct TransferItem {
    std::uint64_t id = 0;
    QString siteId;
    TransferDirection direction = TransferDirection::download;
    QString remote;
    QString local;
    QString name;
    bool isFolder = false;
    std::optional<std::uint64_t> totalBytes;  // absent until the size is known
    std::uint64_t doneBytes = 0;
    std::uint64_t bytesPerSecond = 0;
    TransferState state;
    std::optional<std::uint64_t> parentId;  // absent for a top-level item

    friend bool operator==(const TransferItem&, const TransferItem&) = default;
};

struct LogLine {
    std::uint64_t tsMs = 0;
    LogDirection direction = LogDirection::info;
    QString text;

    friend bool operator==(const LogLine&, const LogLine&) = default;
};

// A new key pair. The private half is a secret: like SiteSecrets, it has no textual form.
struct GeneratedKey {
    QString privateOpenssh;
    QString publicOpenssh;
    QString fingerprint;

    friend bool operator==(const GeneratedKey&, const GeneratedKey&) = default;
};

// What the user is asked to trust after a refused connect.
struct HostKeyPrompt {
    QString algorithm;
    QString sha256;
    std::optional<QString> expected;  // the pin it differs from; absent for a key seen first

    friend bool operator==(const HostKeyPrompt&, const HostKeyPrompt&) = default;
};

struct CertificatePrompt {
    QString sha256;
    QString subject;
    QString issuer;
    QString reason;
    std::optional<std::int64_t> notAfterUnix;

    friend bool operator==(const CertificatePrompt&, const CertificatePrompt&) = default;
};

using TrustPrompt = std::variant<HostKeyPrompt, CertificatePrompt>;

// The UI's error value: the core's code, message and trust prompt, or the bridge's own failure
// with the code "internal".
struct OlvexError {
    QString code;
    QString message;
    std::optional<TrustPrompt> trust;

    // "code: message"; the trust prompt is not part of it.
    [[nodiscard]] QString errorDescription() const { return code + QStringLiteral(": ") + message; }
    friend bool operator==(const OlvexError&, const OlvexError&) = default;
};

template <class T>
using Result = tl::expected<T, OlvexError>;
using Status = Result<void>;

// ---- hashing: records hash their fields in declared order, enumerations their text ----

[[nodiscard]] size_t qHash(Protocol v, size_t seed = 0);
[[nodiscard]] size_t qHash(AuthKind v, size_t seed = 0);
[[nodiscard]] size_t qHash(EntryKind v, size_t seed = 0);
[[nodiscard]] size_t qHash(TransferDirection v, size_t seed = 0);
[[nodiscard]] size_t qHash(Collision v, size_t seed = 0);
[[nodiscard]] size_t qHash(LogDirection v, size_t seed = 0);
[[nodiscard]] size_t qHash(const Site& v, size_t seed = 0);
[[nodiscard]] size_t qHash(const SiteSecrets& v, size_t seed = 0);
[[nodiscard]] size_t qHash(const Entry& v, size_t seed = 0);
[[nodiscard]] size_t qHash(const TransferState& v, size_t seed = 0);
[[nodiscard]] size_t qHash(const TransferItem& v, size_t seed = 0);
[[nodiscard]] size_t qHash(const LogLine& v, size_t seed = 0);
[[nodiscard]] size_t qHash(const GeneratedKey& v, size_t seed = 0);
[[nodiscard]] size_t qHash(const TrustPrompt& v, size_t seed = 0);
[[nodiscard]] size_t qHash(const OlvexError& v, size_t seed = 0);

// ---- reading ----

// Why a value could not be read: the member path from the value read ("" for the value itself)
// and what was wrong with it.
struct WireError {
    std::string path;
    std::string what;

    // "path: what", or just "what" for the value itself.
    [[nodiscard]] std::string text() const { return path.empty() ? what : path + ": " + what; }
    // The same failure seen from `member` of the enclosing value ("name" or "[3]").
    [[nodiscard]] WireError under(const std::string& member) const;
};

template <class T>
using WireRead = tl::expected<T, WireError>;

// Wire<T>::read(json) reads one value of T by the rules above. Defined for the integers of the
// records (std::uint16_t, std::uint32_t, std::uint64_t, std::int64_t), bool, QString, QList<T>, the
// enumerations, every record, TransferState and TrustPrompt.
template <class T>
struct Wire;

template <class T>
[[nodiscard]] WireRead<T> readWire(const Json& v) {
    return Wire<T>::read(v);
}

// ---- writing (nlohmann's to_json, found by argument-dependent lookup) ----

void to_json(Json& j, Protocol v);
void to_json(Json& j, AuthKind v);
void to_json(Json& j, EntryKind v);
void to_json(Json& j, TransferDirection v);
void to_json(Json& j, Collision v);
void to_json(Json& j, LogDirection v);
void to_json(Json& j, const Site& v);
void to_json(Json& j, const SiteSecrets& v);
void to_json(Json& j, const Entry& v);
void to_json(Json& j, const TransferState& v);
void to_json(Json& j, const TransferItem& v);
void to_json(Json& j, const LogLine& v);
void to_json(Json& j, const GeneratedKey& v);
void to_json(Json& j, const TrustPrompt& v);

}  // namespace olvex::app

#include "bridge/wire_read.hpp"
