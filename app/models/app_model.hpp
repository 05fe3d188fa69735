#pragma once

// The one app-wide model: the opened core and the secret store, the saved sites, every transfer
// the UI knows, one browser model per opened site, the app's sheets and alerts, the inspector, and
// the upload sources still held open.
//
// How the pieces fit:
// - Made once by the app on the main thread, from a Platform. Start-up opens the core on the data
//   folder; failing that, the platform's fatal handler gets the reason and the model stays empty.
// - The core's feed thread hands each changed transfer to the relay, which posts it to the main
//   thread; there applyTransferUpdate runs, one item at a time in arrival order. The relay holds
//   the model only through a QPointer checked on the main thread.
// - Observation: assigning a stored value again changes nothing and emits nothing; `browsers`
//   and every in-place change (a transfer replaced or appended, a browser, held source or finished
//   id added or removed) always notify. `transfers` also tells which row was replaced or appended,
//   so a list view need not reset on each progress tick.
// - Core calls that may wait on the network, and keyring calls, run on the platform's pool; their
//   results come back to the main thread (pending.hpp).

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "bridge/core.hpp"
#include "models/browser_model.hpp"
#include "models/pending.hpp"
#include "models/platform.hpp"
#include "models/site_draft.hpp"

namespace olvex::app {

// The inspector's tabs, in the order the tab picker shows them.
enum class InspectorTab { transfers, log };
inline constexpr std::array<InspectorTab, 2> allInspectorTabs{InspectorTab::transfers, InspectorTab::log};
// "Transfers", "Log".
[[nodiscard]] QString rawValue(InspectorTab tab);
template <>
[[nodiscard]] std::optional<InspectorTab> fromRawValue<InspectorTab>(const QString& text);
[[nodiscard]] size_t qHash(InspectorTab tab, size_t seed = 0);

// Whether a transfer in this state may still change (queued, running, paused).
[[nodiscard]] bool isActive(const TransferState& state);

// The six sample transfers of "-UITestFakeTransfers". Sample n (6 is the newest) has the id
// sampleTransferBase + n: the top of the id range, which the core, counting up from 1, never
// reaches, so a real transfer never takes a sample's row.
inline constexpr std::uint64_t sampleTransferBase = std::numeric_limits<std::uint64_t>::max() - 6;
[[nodiscard]] QList<TransferItem> fakeTransfers();
// Whether `id` is a sample's: pausing, resuming or cancelling it never reaches the core.
[[nodiscard]] bool isSampleTransfer(std::uint64_t id);

// The folder a remote path lives in: "/a/b/x.txt" gives "/a/b"; "/x.txt" and "x.txt" give "/".
[[nodiscard]] QString remoteParent(const QString& path);
// `folder` and `name` joined with one "/".
[[nodiscard]] QString remoteChild(const QString& folder, const QString& name);

class AppModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<olvex::app::Site> sites READ sites WRITE setSites NOTIFY sitesChanged)
    Q_PROPERTY(std::optional<QString> selection READ selection WRITE setSelection NOTIFY selectionChanged)
    Q_PROPERTY(QList<olvex::app::TransferItem> transfers READ transfers WRITE setTransfers NOTIFY transfersChanged)
    Q_PROPERTY(QMap<QString, olvex::app::BrowserModel*> browsers READ browsers NOTIFY browsersChanged)
    Q_PROPERTY(std::optional<olvex::app::SiteDraft> editor READ editor WRITE setEditor NOTIFY editorChanged)
    Q_PROPERTY(std::optional<olvex::app::Site> siteToDelete READ siteToDelete WRITE setSiteToDelete NOTIFY siteToDeleteChanged)
    Q_PROPERTY(bool showAbout READ showAbout WRITE setShowAbout NOTIFY showAboutChanged)
    Q_PROPERTY(bool inspectorShown READ inspectorShown WRITE setInspectorShown NOTIFY inspectorShownChanged)
    Q_PROPERTY(olvex::app::InspectorTab inspectorTab READ inspectorTab WRITE setInspectorTab NOTIFY inspectorTabChanged)
    Q_PROPERTY(std::optional<QString> message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(QMap<quint64, QUrl> heldScopes READ heldScopes NOTIFY heldScopesChanged)
    Q_PROPERTY(QSet<quint64> finishedIDs READ finishedIDs NOTIFY finishedIDsChanged)

public:
    // Start-up. On a core that cannot be opened, `fatal` gets "olvex could not open its data
    // folder: " and the reason; the model then has no core and no other operation may be used.
    explicit AppModel(Platform platform, QObject* parent = nullptr);
    ~AppModel() override;

    [[nodiscard]] const std::shared_ptr<Core>& core() const { return core_; }
    [[nodiscard]] const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }
    [[nodiscard]] bool isUITest() const { return isUITest_; }
    [[nodiscard]] const Platform& platform() const { return platform_; }
    [[nodiscard]] QThreadPool& pool() const { return *platform_.pool; }
    // The data folder opened at start-up.
    [[nodiscard]] const QString& dataDir() const { return dataDir_; }
    // The user's private temporary folder; empty when it cannot be had.
    [[nodiscard]] QString tempRoot() const;

    [[nodiscard]] const QList<Site>& sites() const { return sites_; }
    [[nodiscard]] const std::optional<QString>& selection() const { return selection_; }
    [[nodiscard]] const QList<TransferItem>& transfers() const { return transfers_; }
    [[nodiscard]] const QMap<QString, BrowserModel*>& browsers() const { return browsers_; }
    [[nodiscard]] const std::optional<SiteDraft>& editor() const { return editor_; }
    [[nodiscard]] const std::optional<Site>& siteToDelete() const { return siteToDelete_; }
    [[nodiscard]] bool showAbout() const { return showAbout_; }
    [[nodiscard]] bool inspectorShown() const { return inspectorShown_; }
    [[nodiscard]] InspectorTab inspectorTab() const { return inspectorTab_; }
    [[nodiscard]] const std::optional<QString>& message() const { return message_; }
    [[nodiscard]] const QMap<quint64, QUrl>& heldScopes() const { return heldScopes_; }
    [[nodiscard]] const QSet<quint64>& finishedIDs() const { return finishedIDs_; }

    void setSites(const QList<Site>& sites);
    void setSelection(const std::optional<QString>& selection);
    void setTransfers(const QList<TransferItem>& transfers);
    void setEditor(const std::optional<SiteDraft>& editor);
    void setSiteToDelete(const std::optional<Site>& site);
    void setShowAbout(bool shown);
    void setInspectorShown(bool shown);
    void setInspectorTab(InspectorTab tab);
    void setMessage(const std::optional<QString>& message);

    // ---- the transfer feed ----
    // One changed item: replaced in place or appended; a final state ends its held source and,
    // for a finished top-level upload, relists the browsers of that site at its folder.
    void applyTransferUpdate(const TransferItem& item);
    // The items without a parent, in list order.
    [[nodiscard]] QList<TransferItem> topLevelTransfers() const;
    // The top-level items still queued, running or paused.
    [[nodiscard]] int activeTransferCount() const;

    // ---- sites ----
    [[nodiscard]] std::optional<Site> site(const std::optional<QString>& id) const;
    // The site's browser, made on first use and kept until the site is saved again or deleted.
    BrowserModel* browser(const Site& site);
    // Saves the draft; the result is the core's refusal, if any, with nothing changed.
    Pending<Status> saveSite(const SiteDraft& draft);
    void duplicateSite(const Site& site);
    void deleteSite(const Site& site);
    // Where downloads go: the folder stored under "downloadFolderBookmark" while it is an existing
    // folder, else the user's Downloads folder.
    [[nodiscard]] static QString downloadFolder(QSettings& settings);
    [[nodiscard]] static QString downloadFolder();
    static void setDownloadFolder(QSettings& settings, const QString& folder);
    static void setDownloadFolder(const QString& folder);

    // ---- transfer requests ----
    // Queues one download per entry into the download folder, stopping at the first failure; the
    // inspector opens only when all were queued.
    Pending<> download(const QList<Entry>& entries, const Site& site);
    // Queues one upload per file, going on after a failure; the inspector opens at the end.
    Pending<> upload(const QList<QUrl>& urls, const QString& remoteFolder, const Site& site);
    // Writes `contents` to a fresh "fixture-…" folder under `name`, then uploads it.
    Pending<> uploadTestFixture(const QString& name, const QByteArray& contents, const QString& remoteFolder,
                                const Site& site);
    void pause(std::uint64_t id);
    void resume(std::uint64_t id);
    void cancel(std::uint64_t id);
    // Drops the finished items in the core, then reloads the list.
    Pending<> clearFinished();
    // Downloads one remote file into a fresh "olvex-drag-…" folder under `tempRoot` and gives its
    // path once done; a failed transfer gives its error; a skipped or cancelled one, or a
    // cancelled future, ends cancelled. No model is touched, and no thread sleeps while it waits.
    [[nodiscard]] static QFuture<Result<QString>> fetchForDrag(std::shared_ptr<const Core> core, QThreadPool& pool,
                                                              const QString& tempRoot, const QString& siteId,
                                                              const Entry& entry);

signals:
    void sitesChanged();
    void selectionChanged();
    void transfersChanged();
    // Before transfersChanged: a whole new list, one item replaced in place, one appended.
    void transfersReset();
    void transferReplaced(int row);
    void transferAppended(int row);
    void browsersChanged();
    void editorChanged();
    void siteToDeleteChanged();
    void showAboutChanged();
    void inspectorShownChanged();
    void inspectorTabChanged();
    void messageChanged();
    void heldScopesChanged();
    void finishedIDsChanged();

private:
    template <class T>
    void assign(T& field, const T& value, void (AppModel::*changed)());
    void start();
    void openInspector();
    // Removes and disconnects the site's browser, if there is one.
    void dropBrowser(const QString& siteId);
    void uploadFrom(std::shared_ptr<QList<QUrl>> urls, int index, QString remoteFolder, Site site, Pending<> done);

    Platform platform_;
    std::shared_ptr<TransferRelay> relay_ = std::make_shared<TransferRelay>();
    std::shared_ptr<Core> core_;
    std::shared_ptr<SecretStore> secrets_;
    bool isUITest_ = false;
    QString dataDir_;
    mutable QString tempRoot_;

    QList<Site> sites_;
    std::optional<QString> selection_;
    QList<TransferItem> transfers_;
    QMap<QString, BrowserModel*> browsers_;
    std::optional<SiteDraft> editor_;
    std::optional<Site> siteToDelete_;
    bool showAbout_ = false;
    bool inspectorShown_ = false;
    InspectorTab inspectorTab_ = InspectorTab::transfers;
    std::optional<QString> message_;
    QMap<quint64, QUrl> heldScopes_;
    QSet<quint64> finishedIDs_;
};

// The fatal start-up text's beginning.
inline const QString dataFolderFatal = QStringLiteral("olvex could not open its data folder: ");

}  // namespace olvex::app
