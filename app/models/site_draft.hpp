#pragma once

// The editable copy of a server that the site editor works on: every field as the user types it,
// the port as text, the three secrets as typed. Its rules say how a protocol change moves the port
// and the sign-in kind, what a port field keeps, when a draft may be saved, and which Site and
// SiteSecrets saving it stores.
//
// The default port of a protocol is the core's ("defaultPort", 0 when the call fails); it needs no
// network, so the rules that use it ask the core directly, through `api`.
//
// A draft holds secrets: it has no textual form, and neither should anything made from it.

#include <QString>

#include <cstdint>
#include <optional>

#include "bridge/envelope.hpp"
#include "bridge/wire.hpp"

namespace olvex::app {

struct SiteDraft {
    QString id;  // the saved site's id; empty for a new server
    QString name;
    Protocol proto = Protocol::sftp;
    QString host;
    QString portText = QStringLiteral("22");
    // The port is the user's own choice: a protocol change keeps it (unless the field is empty).
    bool portEdited = false;
    QString username;
    AuthKind auth = AuthKind::password;
    QString initialPath;
    bool pasvOnly = false;
    // Empty means: leave what is stored for the site alone.
    QString password;
    QString privateKey;
    QString passphrase;
    // Carried through unchanged; the core drops the pins itself when host, port or protocol change.
    std::optional<QString> hostKeySha256;
    std::optional<QString> certificateSha256;
    std::optional<std::int64_t> lastConnectedUnix;

    // The draft of a new server: every text empty but the port "22", SFTP, password sign-in.
    SiteDraft() = default;
    // The draft of a saved site. The stored secrets are not read: the secret fields start empty.
    [[nodiscard]] static SiteDraft fromSite(const Site& site, const CoreApi& api = {});

    // The site to save: texts trimmed (not the id), the name falling back to the host, the port
    // falling back to the protocol's default.
    [[nodiscard]] Site site(const CoreApi& api = {}) const;
    // The secrets to save: each one as typed (not trimmed), absent when its field is empty.
    [[nodiscard]] SiteSecrets secrets() const;

    // Moves to another protocol: the port follows the protocol's default unless the user chose one,
    // and every protocol but SFTP signs in by password.
    void setProtocol(Protocol protocol, const CoreApi& api = {});
    // Keeps the characters of `typed` that are numbers in any script, in order.
    void setPortText(const QString& typed);

    // The port text as a decimal number of ASCII digits in 1 to 65535; absent otherwise (so "七"
    // and "٢٢" pass the field's filter but give no port).
    [[nodiscard]] std::optional<std::uint16_t> port() const;
    // A trimmed host, a port and a trimmed user name.
    [[nodiscard]] bool isValid() const;
    // The trimmed name, else the trimmed host (which may be empty).
    [[nodiscard]] QString displayName() const;

    friend bool operator==(const SiteDraft&, const SiteDraft&) = default;
};

}  // namespace olvex::app
