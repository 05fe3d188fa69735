// AppModel: the saved sites, their browser models, and the download folder.

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "models/app_model.hpp"

namespace olvex::app {

namespace {

// Reader and writer below share this one key, so changing its text loses a user's stored choice
// and downloads fall back to the Downloads folder.
const QString bookmarkKey = QStringLiteral("downloadFolderBookmark");

}  // namespace

std::optional<Site> AppModel::site(const std::optional<QString>& id) const {
    if (!id) return std::nullopt;
    for (const Site& s : sites_)
        if (s.id == *id) return s;
    return std::nullopt;
}

// Looks up by id alone: a browser already in the map is returned as it is, even when the passed
// site carries newer settings. That is why saveSite drops the old one first. The new browser gets
// this model as its QObject parent, so it cannot outlive it.
BrowserModel* AppModel::browser(const Site& site) {
    if (BrowserModel* existing = browsers_.value(site.id)) return existing;
    auto* made = new BrowserModel(site, this, this);
    browsers_.insert(site.id, made);
    emit browsersChanged();
    return made;
}

void AppModel::dropBrowser(const QString& siteId) {
    BrowserModel* b = browsers_.value(siteId);
    if (!b) return;
    b->disconnect();
    // The entry leaves the map before the signal, so a listener that reads the map no longer finds
    // the closing browser.
    browsers_.remove(siteId);
    emit browsersChanged();
    // Views may still hold it until they are told; its late results are ignored once it goes.
    b->deleteLater();
}

Pending<Status> AppModel::saveSite(const SiteDraft& draft) {
    Pending<Status> done;
    const Site site = draft.site(platform_.api);
    const SiteSecrets secrets = draft.secrets();
    runDetached(
        pool(), this, [core = core_, site, secrets] { return core->saveSite(site, secrets); },
        [this, done](Result<Site> stored) {
            if (!stored) {
                done.finish(tl::unexpected(stored.error()));
                return;
            }
            // The open browser still works with the old settings. Dropping it makes the next
            // browser() call build one from the stored site.
            dropBrowser(stored->id);
            setSites(core_->sites());
            setSelection(stored->id);
            done.finish(Status{});
        });
    return done;
}

void AppModel::duplicateSite(const Site& source) {
    Site copy = source;
    // The copy must not keep the source's id, or it would count as the same site; the id to select
    // comes from the core's answer.
    copy.id.clear();
    copy.name = source.name + QStringLiteral(" copy");
    // Accepted keys and the last connection belong to the source, so the copy starts without them.
    copy.hostKeySha256.reset();
    copy.certificateSha256.reset();
    copy.lastConnectedUnix.reset();
    // The source's secrets are read in the background too: a keyring call may wait on D-Bus or on
    // an unlock prompt.
    runDetached(
        pool(), this,
        [core = core_, copy, sourceId = source.id] {
            const auto& store = core->secrets();
            // The secrets are filed under the source's id, since the copy has none yet.
            const SiteSecrets secrets{store->read(Core::secretKey(sourceId, "password")),
                                      store->read(Core::secretKey(sourceId, "private_key")),
                                      store->read(Core::secretKey(sourceId, "passphrase"))};
            return core->saveSite(copy, secrets);
        },
        [this](Result<Site> stored) {
            if (!stored) {
                setMessage(friendlyMessage(stored.error()));
                return;
            }
            setSites(core_->sites());
            setSelection(stored->id);
        });
}

void AppModel::deleteSite(const Site& site) {
    dropBrowser(site.id);
    // Selection and browser go before the core answers. If it refuses, the site stays listed but
    // is closed and unselected.
    if (selection_ == site.id) setSelection(std::nullopt);
    runDetached(
        pool(), this, [core = core_, id = site.id] { return core->deleteSite(id); },
        [this](Status deleted) {
            if (!deleted) {
                setMessage(friendlyMessage(deleted.error()));
                return;
            }
            setSites(core_->sites());
        });
}

QString AppModel::downloadFolder(QSettings& settings) {
    const QString stored = settings.value(bookmarkKey).toString();
    // Checked on each call without erasing the setting, so a folder that disappears for a while is
    // used again once it is back.
    if (!stored.isEmpty() && QFileInfo(stored).isDir()) return stored;
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
}

QString AppModel::downloadFolder() {
    QSettings settings;
    return downloadFolder(settings);
}

void AppModel::setDownloadFolder(QSettings& settings, const QString& folder) {
    // Stored as an absolute path: that is what resolves again in a later run.
    const QFileInfo info(folder);
    // Empty text leaves the earlier choice in place rather than clearing it.
    if (folder.isEmpty()) return;
    // For example, "/home/me/a/../b/" is stored as "/home/me/b".
    settings.setValue(bookmarkKey, QDir::cleanPath(info.absoluteFilePath()));
}

void AppModel::setDownloadFolder(const QString& folder) {
    QSettings settings;
    setDownloadFolder(settings, folder);
}

}  // namespace olvex::app
