#pragma once

// The model of one saved site's remote browser pane: its connection, the folder shown and what it
// holds, the user's filter, order and selection, and a pending trust question.
//
// How the pieces fit:
// - The application model makes one per site (AppModel::browser) and owns it; `app()` is the way
//   back, never an owner. The browser drops no state of the app's, and the app drops the browser
//   (after disconnect()) when its site is saved again or deleted.
// - Fields live on the main thread. Every core call that may wait on the network runs on the app's
//   pool through runDetached, with values taken here first (the Connection, the Core, the site id,
//   paths), and its result is applied back on the main thread in the order told by each operation.
//   A browser dropped meanwhile ignores late results.
// - Observation: a setter that is given the stored value changes nothing and emits nothing; the
//   connection and the trust question notify on every write.

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <memory>
#include <optional>

#include "bridge/core.hpp"
#include "bridge/wire.hpp"
#include "models/helpers.hpp"
#include "models/pending.hpp"

namespace olvex::app {

class AppModel;

// Where the pane's connection stands. `message` is meaningful for `failed` only: the sentence to
// show, or empty when the failure was a trust question.
struct Phase {
    enum class Kind { idle, connecting, ready, failed };
    Kind kind = Kind::idle;
    QString message;

    [[nodiscard]] static Phase idle() { return {}; }
    [[nodiscard]] static Phase connecting() { return {Kind::connecting, {}}; }
    [[nodiscard]] static Phase ready() { return {Kind::ready, {}}; }
    [[nodiscard]] static Phase failed(QString message) { return {Kind::failed, std::move(message)}; }
    friend bool operator==(const Phase& a, const Phase& b) {
        return a.kind == b.kind && (a.kind != Kind::failed || a.message == b.message);
    }
};

// The key or certificate the user is asked to trust. A fresh id per question: the sheet that shows
// it is tied to that identity.
struct TrustRequest {
    QUuid id;
    QString host;
    TrustPrompt prompt;

    friend bool operator==(const TrustRequest&, const TrustRequest&) = default;
};

class BrowserModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(olvex::app::Site site READ site NOTIFY siteChanged)
    Q_PROPERTY(olvex::app::Phase phase READ phase WRITE setPhase NOTIFY phaseChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectionChanged)
    Q_PROPERTY(QString path READ path NOTIFY pathChanged)
    Q_PROPERTY(QList<olvex::app::Entry> entries READ entries NOTIFY entriesChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)
    Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
    Q_PROPERTY(olvex::app::SortKey sortKey READ sortKey WRITE setSortKey NOTIFY sortKeyChanged)
    Q_PROPERTY(bool ascending READ ascending WRITE setAscending NOTIFY ascendingChanged)
    Q_PROPERTY(QSet<QString> selection READ selection WRITE setSelection NOTIFY selectionChanged)
    Q_PROPERTY(std::optional<olvex::app::TrustRequest> trust READ trust WRITE setTrust NOTIFY trustChanged)
    Q_PROPERTY(std::optional<QString> alert READ alert WRITE setAlert NOTIFY alertChanged)
    Q_PROPERTY(bool isEncrypted READ isEncrypted NOTIFY isEncryptedChanged)
    Q_PROPERTY(bool attempted READ attempted NOTIFY attemptedChanged)

public:
    // Sends nothing.
    BrowserModel(Site site, AppModel* app, QObject* parent = nullptr);

    [[nodiscard]] const Site& site() const { return site_; }
    [[nodiscard]] AppModel* app() const { return app_; }
    [[nodiscard]] const Phase& phase() const { return phase_; }
    [[nodiscard]] const std::shared_ptr<Connection>& connection() const { return connection_; }
    [[nodiscard]] bool connected() const { return connection_ != nullptr; }
    [[nodiscard]] const QString& path() const { return path_; }
    [[nodiscard]] const QList<Entry>& entries() const { return entries_; }
    [[nodiscard]] bool loading() const { return loading_; }
    [[nodiscard]] const QString& search() const { return search_; }
    [[nodiscard]] SortKey sortKey() const { return sortKey_; }
    [[nodiscard]] bool ascending() const { return ascending_; }
    [[nodiscard]] const QSet<QString>& selection() const { return selection_; }
    [[nodiscard]] const std::optional<TrustRequest>& trust() const { return trust_; }
    [[nodiscard]] const std::optional<QString>& alert() const { return alert_; }
    [[nodiscard]] bool isEncrypted() const { return isEncrypted_; }
    [[nodiscard]] bool attempted() const { return attempted_; }

    // The views write these (the trust sheet's cancel writes trust absent and phase idle).
    void setPhase(Phase phase);
    void setSearch(const QString& search);
    void setSortKey(SortKey key);
    void setAscending(bool ascending);
    void setSelection(const QSet<QString>& selection);
    void setTrust(std::optional<TrustRequest> trust);
    void setAlert(std::optional<QString> alert);

    // `entries` filtered by `search` and in the chosen order; computed on every read.
    [[nodiscard]] QList<Entry> visibleEntries() const;
    // The selected entries in the order of `entries`, those the filter hides included.
    [[nodiscard]] QList<Entry> selectedEntries() const;

    // Lists `path` (then `fallback`, when given, different and the first fails). Without a
    // connection nothing happens. Never fails: a failure ends in `alert`, the old listing stays.
    // The newest load wins: a load that another one started after finishes without applying
    // anything (no entries, path, selection or alert of its own), and `loading` stays true until
    // the newest one ends.
    Pending<> load(const QString& path, const std::optional<QString>& fallback = std::nullopt);
    // Lists the shown folder again because an upload into it finished. While such a listing is
    // under way, further calls ask for one more listing after it, never one each.
    void relistAfterUpload();
    // Drops the connection and closes it in the background; the phase becomes idle.
    void disconnect();

    // ---- connecting and file actions ----
    // Connects and lists the start folder (the home folder as fallback).
    Pending<> connect();
    // Trusts the pending key or certificate, then connects. Nothing for a changed host key: what
    // replaced a pinned key may be an attacker's, and only editing the site clears a pin.
    Pending<> trustAndReconnect();
    // Lists a folder or a link; files and "other" entries do nothing.
    void open(const Entry& entry);
    // These refuse a name with "/" or NUL (it would reach another folder) with an alert, and
    // relist the folder after the core's answer, success or not.
    void createFolder(const QString& name);
    void rename(const Entry& entry, const QString& name);
    // Deletes in order, stopping at the first failure.
    void deleteSelected(const QList<Entry>& entries);
    Pending<> download(const QList<Entry>& entries);
    Pending<> upload(const QList<QUrl>& urls);
    // The transcript of the connection, else of the last failed connect; empty otherwise.
    Pending<QList<LogLine>> transcript();

signals:
    void siteChanged();
    void phaseChanged();
    void connectionChanged();
    void pathChanged();
    void entriesChanged();
    void loadingChanged();
    void searchChanged();
    void sortKeyChanged();
    void ascendingChanged();
    void selectionChanged();
    void trustChanged();
    void alertChanged();
    void isEncryptedChanged();
    void attemptedChanged();

private:
    template <class T>
    void assign(T& field, T value, void (BrowserModel::*changed)());
    void setSite(Site site);
    void setConnection(std::shared_ptr<Connection> connection);
    void setPath(const QString& path);
    void setEntries(QList<Entry> entries);
    void setLoading(bool loading);
    void setIsEncrypted(bool encrypted);
    // The core's current list into the app, and this site's entry of it into `site`.
    void refreshSites();
    // Runs one file action's core work, shows its failure, and relists the folder.
    Pending<> perform(std::function<Status()> work);
    // One listing of `load`, applied only while `generation` is still the newest load's.
    void list(const QString& path, std::optional<QString> fallback, quint64 generation, Pending<> done);
    void runRelist();

    Site site_;
    AppModel* const app_;
    Phase phase_;
    std::shared_ptr<Connection> connection_;
    QString path_ = QStringLiteral("/");
    QList<Entry> entries_;
    bool loading_ = false;
    QString search_;
    SortKey sortKey_ = SortKey::name;
    bool ascending_ = true;
    QSet<QString> selection_;
    std::optional<TrustRequest> trust_;
    std::optional<QString> alert_;
    bool isEncrypted_;
    bool attempted_ = false;
    // Counts the loads started; the newest one's number is the only one applied.
    quint64 loadGeneration_ = 0;
    // An upload's relisting is under way; one more was asked for meanwhile.
    bool relisting_ = false;
    bool relistAgain_ = false;
};

// The alert of a folder or file name that would lead out of the folder it is meant for.
inline const QString unsafeNameAlert = QStringLiteral("A name can't contain a slash (/) or a null character.");

}  // namespace olvex::app

Q_DECLARE_METATYPE(olvex::app::Phase)
Q_DECLARE_METATYPE(olvex::app::TrustRequest)
