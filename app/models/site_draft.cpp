/*
 * Moves a site into editable text and back, and keeps the port field in step with the protocol.
 * fromSite() fills a draft, the setters change it, and site() and secrets() build what is stored.
 * portEdited links the steps: it decides whether setProtocol() may replace the port. site() does
 * not check isValid() itself.
 */
#include "models/site_draft.hpp"

#include "bridge/core.hpp"
#include "models/text.hpp"

namespace olvex::app {

SiteDraft SiteDraft::fromSite(const Site& site, const CoreApi& api) {
    SiteDraft draft;
    draft.id = site.id;
    draft.name = site.name;
    draft.proto = site.protocol;
    draft.host = site.host;
    draft.portText = QString::number(site.port);
    // A site does not record whether its port was chosen, so this infers it: with a default of 22,
    // port 2222 counts as chosen and 22 does not.
    draft.portEdited = site.port != defaultPort(site.protocol, api);
    draft.username = site.username;
    draft.auth = site.auth;
    draft.initialPath = site.initialPath;
    draft.pasvOnly = site.pasvOnly;
    draft.hostKeySha256 = site.hostKeySha256;
    draft.certificateSha256 = site.certificateSha256;
    draft.lastConnectedUnix = site.lastConnectedUnix;
    return draft;
}

Site SiteDraft::site(const CoreApi& api) const {
    Site s;
    s.id = id;
    s.name = displayName();
    s.protocol = proto;
    s.host = trimSpaces(host);
    s.port = port().value_or(defaultPort(proto, api));
    s.username = trimSpaces(username);
    s.auth = auth;
    s.initialPath = trimSpaces(initialPath);
    s.hostKeySha256 = hostKeySha256;
    s.certificateSha256 = certificateSha256;
    s.pasvOnly = pasvOnly;
    s.lastConnectedUnix = lastConnectedUnix;
    return s;
}

SiteSecrets SiteDraft::secrets() const {
    const auto typed = [](const QString& field) {
        return field.isEmpty() ? std::nullopt : std::optional<QString>(field);
    };
    return SiteSecrets{typed(password), typed(privateKey), typed(passphrase)};
}

void SiteDraft::setProtocol(Protocol protocol, const CoreApi& api) {
    proto = protocol;
    if (!portEdited || portText.isEmpty()) {
        portText = QString::number(defaultPort(protocol, api));
        portEdited = false;
    }
    // Going back to SFTP does not bring the earlier sign-in kind back.
    if (protocol != Protocol::sftp) auth = AuthKind::password;
}

void SiteDraft::setPortText(const QString& typed) {
    portText = keepNumbers(typed);
    // Clearing the field gives up the choice, so the next protocol change fills in its default.
    portEdited = !portText.isEmpty();
}

std::optional<std::uint16_t> SiteDraft::port() const {
    if (portText.isEmpty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const QChar c : portText) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
        // Testing at every digit keeps the value small enough never to overflow, however long the
        // text; "65536" fails at its last digit, while "0022" gives 22.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

bool SiteDraft::isValid() const {
    return !trimSpaces(host).isEmpty() && port().has_value() && !trimSpaces(username).isEmpty();
}

QString SiteDraft::displayName() const {
    const QString trimmed = trimSpaces(name);
    // site() stores this result, so a blank name is saved as the host and comes back as an
    // ordinary name.
    return trimmed.isEmpty() ? trimSpaces(host) : trimmed;
}

}  // namespace olvex::app
