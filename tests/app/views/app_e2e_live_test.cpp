// The whole app end to end: the real main window on the real models, the real core and the real
// servers of the "peers" fixture, started from an empty data folder and driven through its widgets
// alone. Model state is read to check what happened, never called to act.
//
// - The first run: no servers, "Add server" in three ways, the editor's checks, the save that
//   selects and connects, trust, a folder made, files dropped, a download, the transcript, About.
// - A saved site edited for a generated key, which then signs in once "Connect" is pressed.
// - A plain FTP site: its open lock and warning bar, and a delete that asks first.
// - Bad input that keeps what the user typed.
// - The first run again from the keyboard alone.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPointer>
#include <QRegularExpression>

#include <filesystem>
#include <fstream>
#include <random>

#include "models/app_model.hpp"
#include "models/entry_list_model.hpp"
#include "models/helpers.hpp"
#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "tests/app/support/peers_env.hpp"
#include "tests/app/views/widget_driver.hpp"
#include "views/about_view.hpp"
#include "views/browser_host.hpp"
#include "views/entry_table.hpp"
#include "views/file_picker.hpp"
#include "views/inspector_view.hpp"
#include "views/log_view.hpp"
#include "views/main_window.hpp"
#include "views/site_editor.hpp"
#include "views/sites_view.hpp"
#include "views/transfers_view.hpp"

namespace olvex::app {
namespace {

using namespace test;
namespace fs = std::filesystem;

const QString addServerTitle = QStringLiteral("Add server");
const QString editServerTitle = QStringLiteral("Edit server");
const QString cantUseThat = QStringLiteral("Can't use that");
const QString done = QStringLiteral("Done \u00B7 ");

// Adds lines to the test user's authorized_keys and puts the file back as it was at the end.
class AuthorizedKeys {
public:
    explicit AuthorizedKeys(const std::string& home) : path_(fs::path(home) / ".ssh" / "authorized_keys") {
        saved_ = readFile(path_);
    }
    ~AuthorizedKeys() {
        if (!added_) return;
        // Rewritten in place, so its owner and mode stay what sshd expects.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << saved_;
    }
    AuthorizedKeys(const AuthorizedKeys&) = delete;
    AuthorizedKeys& operator=(const AuthorizedKeys&) = delete;

    void add(const QString& line) {
        added_ = true;
        std::ofstream out(path_, std::ios::binary | std::ios::app);
        if (!saved_.empty() && saved_.back() != '\n') out << '\n';
        out << line.toStdString() << '\n';
    }

private:
    fs::path path_;
    std::string saved_;
    bool added_ = false;
};

class AppE2eLive : public ::testing::Test {
protected:
    void SetUp() override {
        app = std::make_unique<AppModel>(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
        setFilePicker(&picker);
        unique = QStringLiteral("e2e-") + uuidText().left(8).toLower();
        window = std::make_unique<MainWindow>(*app);
        window->resize(1500, 900);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    void TearDown() override {
        window.reset();
        app.reset();
        setFilePicker(nullptr);
        QApplication::clipboard()->clear();
        std::error_code ec;
        if (!unique.isEmpty()) fs::remove_all(fs::path(home().toStdString()) / unique.toStdString(), ec);
    }

    [[nodiscard]] QString home() const { return QString::fromStdString(peers.homeDir); }

    [[nodiscard]] SiteEditorView* editor() const { return findShown<SiteEditorView>(); }

    // The editor once it is up, titled `title`.
    SiteEditorView* waitForEditor(const QString& title) {
        SiteEditorView* found = nullptr;
        (void)settle([&] { return (found = editor()) != nullptr && found->windowTitle() == title; });
        return found;
    }

    template <class T = QLineEdit>
    [[nodiscard]] T* field(const char* id) const {
        SiteEditorView* e = editor();
        return e ? e->findChild<T*>(QString::fromLatin1(id)) : nullptr;
    }

    [[nodiscard]] QLineEdit* fieldNamed(const QString& accessibleName) const {
        SiteEditorView* e = editor();
        if (!e) return nullptr;
        for (QLineEdit* f : e->findChildren<QLineEdit*>())
            if (f->accessibleName() == accessibleName) return f;
        return nullptr;
    }

    // Clicks into a field and types over what it holds.
    static void typeInto(QLineEdit* f, const QString& text) {
        ASSERT_TRUE(f);
        QTest::mouseClick(f, Qt::LeftButton);
        QTest::keyClick(f, Qt::Key_A, Qt::ControlModifier);
        if (text.isEmpty())
            QTest::keyClick(f, Qt::Key_Delete);
        else
            QTest::keyClicks(f, text);
    }

    [[nodiscard]] bool saveEnabled() const {
        auto* save = field<QAbstractButton>("saveSite");
        return save && save->isEnabled();
    }

    // The editor shows the new-site draft: SFTP, port "22", password sign-in, every text empty.
    void expectNewSiteDraft() {
        SiteEditorView* e = waitForEditor(addServerTitle);
        ASSERT_TRUE(e);
        ASSERT_TRUE(app->editor());
        EXPECT_EQ(*app->editor(), SiteDraft());
        EXPECT_EQ(e->draft(), SiteDraft());
        EXPECT_EQ(field<QComboBox>("siteProtocol")->currentText(), "SFTP");
        EXPECT_EQ(field("sitePort")->text(), "22");
        EXPECT_EQ(chosenSegment(field<QWidget>("siteAuth")), "Password");
        for (const char* id : {"siteName", "siteHost", "siteUser", "sitePassword"}) EXPECT_EQ(field(id)->text(), "") << id;
        EXPECT_EQ(field("sitePassword")->placeholderText(), "Password");
        EXPECT_FALSE(saveEnabled());
    }

    // Closes the editor with "Cancel" and checks that it kept nothing.
    void cancelEditor() {
        const auto sites = app->sites();
        ASSERT_TRUE(clickIn(editor(), QStringLiteral("Cancel")));
        ASSERT_TRUE(settle([&] { return editor() == nullptr; }));
        EXPECT_FALSE(app->editor());
        EXPECT_EQ(app->sites(), sites);
    }

    // Fills the open editor for the test user on `port`, with `protocolSteps` presses of Down in
    // the protocol picker first (0 keeps SFTP, 3 is FTP).
    void fillEditor(const QString& name, int protocolSteps, std::uint16_t port) {
        if (protocolSteps > 0) {
            auto* protocol = field<QComboBox>("siteProtocol");
            ASSERT_TRUE(protocol);
            protocol->setFocus(Qt::MouseFocusReason);
            for (int i = 0; i < protocolSteps; ++i) QTest::keyClick(protocol, Qt::Key_Down);
        }
        typeInto(field("siteName"), name);
        typeInto(field("siteHost"), peers.host);
        typeInto(field("sitePort"), QString::number(port));
        typeInto(field("siteUser"), peers.user);
        typeInto(field("sitePassword"), peers.password);
    }

    // Saves the open editor; gives the new site's id once the editor has closed and the site is
    // selected.
    QString saveNewSite() {
        const auto before = app->sites().size();
        if (!clickId(QStringLiteral("saveSite"))) return {};
        if (!settle([&] { return editor() == nullptr && app->sites().size() == before + 1 && app->selection(); }))
            return {};
        return *app->selection();
    }

    [[nodiscard]] BrowserModel* browser(const QString& siteId) const { return app->browsers().value(siteId, nullptr); }

    [[nodiscard]] static EntryTable* table() { return findShown<EntryTable>(); }

    [[nodiscard]] static QModelIndex entryRow(const QString& name) {
        return rowWhere(table(), EntryListModel::AccessibilityIdRole, QStringLiteral("entry-") + name);
    }

    static bool waitForEntry(const QString& name, bool shown = true) {
        return settle([&] { return entryRow(name).isValid() == shown; });
    }

    // Waits until the site's pane lists `path`.
    ::testing::AssertionResult waitForFolder(const QString& siteId, const QString& path) {
        const bool listed = settle([&] {
            BrowserModel* b = browser(siteId);
            return b && b->phase() == Phase::ready() && b->path() == path && !b->loading() && table();
        });
        if (listed) return ::testing::AssertionSuccess();
        BrowserModel* b = browser(siteId);
        return ::testing::AssertionFailure() << "not listing " << path.toStdString() << ": at "
                                             << (b ? b->path().toStdString() : "no browser") << ", phase message "
                                             << (b ? b->phase().message.toStdString() : "");
    }

    // The status text of a transfer row ("transferState-up-<name>").
    static QString transferStatus(const QString& id) {
        auto* label = shownById<QLabel>(id);
        return label ? label->text() : QString();
    }

    static bool waitForStatus(const QString& id, const QString& start) {
        return settle([&] { return transferStatus(id).startsWith(start); }, 90);
    }

    // The status texts of every shown transfer row.
    static QStringList allStatuses() {
        QStringList out;
        for (QWidget* w : shownWidgets())
            if (w->objectName().startsWith(QStringLiteral("transferState-")))
                if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
        return out;
    }

    // The log tab's lines as shown.
    static QStringList shownLogLines() {
        QStringList lines;
        auto* log = findShown<LogView>();
        auto* list = log ? log->findChild<QListView*>() : nullptr;
        if (!list || !list->isVisible() || !list->model()) return lines;
        for (int row = 0; row < list->model()->rowCount(); ++row) lines << list->model()->index(row, 0).data().toString();
        return lines;
    }

    // The local file of the finished download of `name`.
    [[nodiscard]] QString downloadedFile(const QString& name) const {
        for (const TransferItem& item : app->transfers())
            if (item.direction == TransferDirection::download && item.name == name) return item.local;
        return {};
    }

    // The row of a site in the sidebar, and whether it is the highlighted one.
    [[nodiscard]] static QWidget* siteRow(const QString& id) { return shownById(QStringLiteral("site-") + id); }
    [[nodiscard]] static bool rowHighlighted(const QString& id) {
        auto* list = shownById<QListWidget>(QStringLiteral("siteList"));
        QWidget* row = siteRow(id);
        if (!list || !row) return false;
        for (int i = 0; i < list->count(); ++i)
            if (list->itemWidget(list->item(i)) == row) return list->item(i)->isSelected();
        return false;
    }

    // Opens the row menu of a site with a right click and chooses `item`.
    static bool chooseFromSiteMenu(const QString& id, const QString& item) {
        auto* list = shownById<QListWidget>(QStringLiteral("siteList"));
        QWidget* row = siteRow(id);
        if (!list || !row) return false;
        const QPoint at = row->mapTo(list->viewport(), row->rect().center());
        return chooseFromMenu([&] { rightClick(list->viewport(), at); }, item, false);
    }

    // Accepts the new host key in the trust sheet and waits for the home folder.
    void trustAndList(const QString& siteId) {
        ASSERT_TRUE(waitForLabel(QStringLiteral("Check this server's identity")));
        ASSERT_TRUE(clickId(QStringLiteral("trustAccept")));
        ASSERT_TRUE(waitForFolder(siteId, home()));
    }

    const PeersEnv& peers = PeersEnv::get();
    LocaleScope locale{QStringLiteral("en_US")};
    TestPlatform platform;
    testing::ScriptedCore script{CoreApi{}};  // the real core, every request recorded
    std::unique_ptr<AppModel> app;
    std::unique_ptr<MainWindow> window;
    FakePicker picker;
    QString unique;
};

TEST_F(AppE2eLive, TheFirstRunAddsAnSftpServerAndWorksWithItsFiles) {
    // An empty data folder: the placeholder, and no list at all.
    EXPECT_TRUE(shownById(QStringLiteral("emptyAddServer")));
    EXPECT_FALSE(anyWidgetWithId(QStringLiteral("siteList")));
    EXPECT_TRUE(shownLabel(QStringLiteral("Select a server")));
    EXPECT_EQ(window->windowTitle(), "olvex");
    EXPECT_EQ(unnamedFocusables(), QStringList());

    // The placeholder's button, the sidebar's button and Ctrl+Shift+N open the same new-site draft.
    ASSERT_TRUE(clickId(QStringLiteral("emptyAddServer")));
    expectNewSiteDraft();
    EXPECT_EQ(unnamedFocusables(), QStringList());
    cancelEditor();
    ASSERT_TRUE(clickId(QStringLiteral("addSiteButton")));
    expectNewSiteDraft();
    cancelEditor();
    ASSERT_TRUE(activate(window.get()));
    press(Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    expectNewSiteDraft();

    // "Save" waits for a host, a port and a user; the port keeps digits only.
    typeInto(field("siteName"), QStringLiteral("Test SFTP"));
    EXPECT_FALSE(saveEnabled());
    typeInto(field("siteHost"), peers.host);
    EXPECT_FALSE(saveEnabled());
    typeInto(field("sitePort"), QString());
    typeInto(field("siteUser"), peers.user);
    EXPECT_FALSE(saveEnabled());
    typeInto(field("sitePort"), QStringLiteral("22a3"));
    EXPECT_EQ(field("sitePort")->text(), "223");
    EXPECT_EQ(editor()->draft().portText, "223");
    EXPECT_TRUE(saveEnabled());
    typeInto(field("sitePort"), QString::number(peers.sshPort));
    typeInto(field("sitePassword"), peers.password);
    EXPECT_TRUE(saveEnabled());

    // The saved site is selected and connects by itself.
    const QString id = saveNewSite();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(settle([&] { return siteRow(id) != nullptr; }));
    EXPECT_TRUE(shownById(QStringLiteral("siteList")));
    EXPECT_FALSE(anyWidgetWithId(QStringLiteral("emptyAddServer")));
    EXPECT_TRUE(rowHighlighted(id));
    EXPECT_EQ(window->windowTitle(), "Test SFTP");
    ASSERT_TRUE(waitForLabel(QStringLiteral("Check this server's identity")));
    EXPECT_EQ(script.count("connect"), 1u);
    trustAndList(id);
    EXPECT_EQ(unnamedFocusables(), QStringList());

    // A new folder, from the add menu; the test goes on inside it.
    auto* addMenu = waitById<QAbstractButton>(QStringLiteral("addMenu"));
    ASSERT_TRUE(addMenu);
    ASSERT_TRUE(chooseFromMenu([&] { QTest::mouseClick(addMenu, Qt::LeftButton); }, QStringLiteral("New folder"), false));
    QWidget* create = waitForWindow(QStringLiteral("New folder"));
    ASSERT_TRUE(create);
    QTest::keyClicks(create->findChild<QLineEdit*>(), unique);
    ASSERT_TRUE(clickIn(create, QStringLiteral("Create")));
    ASSERT_TRUE(waitForEntry(unique));
    const QString folder = home() + QLatin1Char('/') + unique;
    clickRow(table(), entryRow(unique), true);
    ASSERT_TRUE(waitForFolder(id, folder));

    // Three files dropped on the table upload; the inspector opens on Transfers.
    const QStringList names{QStringLiteral("one.txt"), QStringLiteral("two.bin"), QStringLiteral("three.md")};
    const QList<QUrl> urls = localFiles(platform.dir.path(), names);
    EXPECT_TRUE(dropUrls(table()->viewport(), urls));
    ASSERT_TRUE(settle([&] { return findShown<InspectorView>() != nullptr; }));
    EXPECT_EQ(chosenSegment(waitById(QStringLiteral("inspectorTab"))), "Transfers");
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        EXPECT_TRUE(waitForStatus(QStringLiteral("transferState-up-") + names[i], done))
            << transferStatus(QStringLiteral("transferState-up-") + names[i]).toStdString();
        EXPECT_TRUE(waitForEntry(names[i]));
        EXPECT_EQ(readFile(fs::path(folder.toStdString()) / names[i].toStdString()),
                  readFile(urls[i].toLocalFile().toStdString()));
    }

    // The download button fetches the selected file as it is on the server.
    clickRow(table(), entryRow(names[1]));
    ASSERT_TRUE(clickId(QStringLiteral("downloadButton")));
    EXPECT_TRUE(waitForStatus(QStringLiteral("transferState-down-") + names[1], done));
    EXPECT_EQ(readFile(downloadedFile(names[1]).toStdString()), readFile(urls[1].toLocalFile().toStdString()));

    // Every transfer is done in the inspector.
    const QStringList statuses = allStatuses();
    EXPECT_EQ(statuses.size(), 4);
    for (const QString& status : statuses) EXPECT_TRUE(status.startsWith(done)) << status.toStdString();
    EXPECT_EQ(unnamedFocusables(), QStringList());

    // The Log tab shows the transcript, and "Copy log" copies exactly it.
    ASSERT_TRUE(clickSegment(waitById(QStringLiteral("inspectorTab")), QStringLiteral("Log")));
    ASSERT_TRUE(settle([&] { return shownLogLines().join(QLatin1Char('\n')).contains(QStringLiteral(" # MKDIR ") + folder); }))
        << shownLogLines().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(clickId(QStringLiteral("copyLog")));
    EXPECT_EQ(QApplication::clipboard()->text(), shownLogLines().join(QLatin1Char('\n')));
    EXPECT_EQ(unnamedFocusables(), QStringList());

    // About shows the core's version.
    ASSERT_TRUE(clickId(QStringLiteral("aboutButton")));
    auto* version = waitById<QLabel>(QStringLiteral("aboutVersion"));
    ASSERT_TRUE(version);
    const QString coreVersion = olvex::app::version(CoreApi{});
    EXPECT_NE(coreVersion, "unknown");
    EXPECT_EQ(version->text(), QStringLiteral("Version ") + coreVersion);
    EXPECT_EQ(unnamedFocusables(), QStringList());
    ASSERT_TRUE(clickIn(findShown<AboutView>(), QStringLiteral("Done")));
    ASSERT_TRUE(settle([&] { return findShown<AboutView>() == nullptr && !app->showAbout(); }));

    // Settings, by its key: every control named too.
    ASSERT_TRUE(activate(window.get()));
    press(Qt::Key_Comma, Qt::ControlModifier);
    ASSERT_TRUE(waitForWindow(QStringLiteral("Settings")));
    EXPECT_EQ(unnamedFocusables(), QStringList());
}

TEST_F(AppE2eLive, ASiteEditedForAGeneratedKeySignsInWithItOnConnect) {
    AuthorizedKeys keys(peers.homeDir);
    ASSERT_TRUE(clickId(QStringLiteral("addSiteButton")));
    ASSERT_TRUE(waitForEditor(addServerTitle));
    fillEditor(QStringLiteral("Key box"), 0, peers.sshPort);
    const QString id = saveNewSite();
    ASSERT_FALSE(id.isEmpty());
    trustAndList(id);
    const auto connects = script.count("connect");

    // "Edit…" opens the saved site: its password stays unless typed anew.
    ASSERT_TRUE(chooseFromSiteMenu(id, QStringLiteral("Edit\u2026")));
    SiteEditorView* e = waitForEditor(editServerTitle);
    ASSERT_TRUE(e);
    EXPECT_EQ(field("sitePassword")->placeholderText(), "Unchanged");
    EXPECT_EQ(field("sitePassword")->text(), "");
    ASSERT_TRUE(clickSegment(field<QWidget>("siteAuth"), QStringLiteral("SSH key")));
    EXPECT_TRUE(waitForLabel(QStringLiteral("A key is stored for this server.")));
    ASSERT_TRUE(clickId(QStringLiteral("generateKey")));
    ASSERT_TRUE(waitForLabel(QStringLiteral("Key ready to save.")));
    auto* line = waitById<QLabel>(QStringLiteral("publicKeyLine"));
    ASSERT_TRUE(line);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^ssh-ed25519 [A-Za-z0-9+/]+=* olvex$")).match(line->text()).hasMatch())
        << line->text().toStdString();
    EXPECT_EQ(unnamedFocusables(), QStringList());
    keys.add(line->text());

    // Saved, the pane waits for "Connect".
    ASSERT_TRUE(clickId(QStringLiteral("saveSite")));
    ASSERT_TRUE(settle([&] { return editor() == nullptr; }));
    auto* connect = waitById<QAbstractButton>(QStringLiteral("connectButton"));
    ASSERT_TRUE(connect);
    EXPECT_EQ(shownText(connect->text()), "Connect");
    ASSERT_TRUE(idle(*platform.pool));  // a connect, were one started, would have been asked by now
    connect = nullptr;
    EXPECT_EQ(script.count("connect"), connects);
    ASSERT_TRUE(browser(id));
    EXPECT_EQ(browser(id)->phase(), Phase::idle());

    // Only the key is stored now, and it signs in.
    auto& store = *platform.store;
    EXPECT_FALSE(store.read(Core::secretKey(id, "password")));
    EXPECT_TRUE(store.read(Core::secretKey(id, "private_key")));
    // Found afresh: the idle pane may have been built again meanwhile.
    ASSERT_TRUE(clickId(QStringLiteral("connectButton")));
    ASSERT_TRUE(waitForFolder(id, home()));
    EXPECT_EQ(script.count("connect"), connects + 1);
}

TEST_F(AppE2eLive, APlainFtpSiteIsMarkedAndItsDeleteAsksFirst) {
    ASSERT_TRUE(clickId(QStringLiteral("emptyAddServer")));
    ASSERT_TRUE(waitForEditor(addServerTitle));
    fillEditor(QStringLiteral("Plain & simple"), 3, peers.ftpPort);
    EXPECT_EQ(field<QComboBox>("siteProtocol")->currentText(), "FTP");
    EXPECT_TRUE(shownById(QStringLiteral("plainFtpWarning")));
    const QString id = saveNewSite();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(settle([&] {
        BrowserModel* b = browser(id);
        return b && b->phase() == Phase::ready() && !b->loading() && table();
    }));
    EXPECT_TRUE(shownById(QStringLiteral("plainFtpBar")));

    // The row: the name, the open orange lock labelled "Not encrypted".
    QWidget* row = siteRow(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->accessibleName(), "Plain & simple");
    QLabel* lock = nullptr;
    for (QLabel* l : row->findChildren<QLabel*>())
        if (l->accessibleName() == QStringLiteral("Not encrypted")) lock = l;
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->toolTip(), "Not encrypted");
    const QImage picture = lock->pixmap().toImage();
    QColor strongest(0, 0, 0, 0);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture.pixelColor(x, y).alpha() > strongest.alpha()) strongest = picture.pixelColor(x, y);
    EXPECT_EQ(strongest.alpha(), 255);
    EXPECT_EQ(strongest.rgb(), QColor(255, 149, 0).rgb());
    EXPECT_EQ(unnamedFocusables(), QStringList());

    auto& store = *platform.store;
    const QString passwordKey = Core::secretKey(id, "password");
    ASSERT_TRUE(store.read(passwordKey));
    const QString message = QStringLiteral(
        "\u201CPlain & simple\u201D and its saved password or key will be removed from this device. Files on the "
        "server are not touched.");

    // "Cancel" keeps the site, its secrets and the selection.
    ASSERT_TRUE(chooseFromSiteMenu(id, QStringLiteral("Delete\u2026")));
    QWidget* ask = waitForWindow(QStringLiteral("Delete server?"));
    ASSERT_TRUE(ask);
    EXPECT_TRUE(findShown<QLabel>([&](QLabel* l) { return l->window() == ask && l->text() == message; }));
    EXPECT_EQ(unnamedFocusables(), QStringList());
    ASSERT_TRUE(clickIn(ask, QStringLiteral("Cancel")));
    ASSERT_TRUE(windowGone(QStringLiteral("Delete server?")));
    EXPECT_FALSE(app->siteToDelete());
    EXPECT_EQ(app->sites().size(), 1);
    EXPECT_EQ(app->selection().value_or(QString()), id);
    EXPECT_TRUE(siteRow(id));
    EXPECT_TRUE(store.read(passwordKey));

    // "Delete" removes the row, the selection and the stored secrets.
    ASSERT_TRUE(chooseFromSiteMenu(id, QStringLiteral("Delete\u2026")));
    ask = waitForWindow(QStringLiteral("Delete server?"));
    ASSERT_TRUE(ask);
    store.forgetChanges();
    ASSERT_TRUE(clickIn(ask, QStringLiteral("Delete")));
    ASSERT_TRUE(settle([&] { return app->sites().isEmpty() && !siteRow(id); }));
    EXPECT_FALSE(app->selection());
    EXPECT_FALSE(anyWidgetWithId(QStringLiteral("siteList")));
    EXPECT_TRUE(waitById(QStringLiteral("emptyAddServer")));
    EXPECT_TRUE(waitForLabel(QStringLiteral("Select a server")));
    EXPECT_TRUE(settle([&] { return !store.read(passwordKey); }));
    const std::vector<QString> changes = store.changes();
    EXPECT_NE(std::find(changes.begin(), changes.end(), QStringLiteral("remove ") + passwordKey), changes.end());
}

TEST_F(AppE2eLive, BadInputKeepsWhatTheUserTyped) {
    ASSERT_TRUE(activate(window.get()));
    press(Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(waitForEditor(addServerTitle));

    // A host that is only a line break passes the editor's check, not the core's.
    typeInto(field("siteName"), QStringLiteral("Broken"));
    QApplication::clipboard()->setText(QStringLiteral("\n"));
    QTest::mouseClick(field("siteHost"), Qt::LeftButton);
    QTest::keyClick(field("siteHost"), Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(field("siteHost")->text(), "\n");
    typeInto(field("siteUser"), QStringLiteral("me"));
    typeInto(field("sitePassword"), QStringLiteral("typed"));
    ASSERT_TRUE(saveEnabled());
    ASSERT_TRUE(clickId(QStringLiteral("saveSite")));
    QWidget* alert = waitForWindow(cantUseThat);
    ASSERT_TRUE(alert);
    EXPECT_TRUE(findShown<QLabel>(
        [&](QLabel* l) { return l->window() == alert && l->text() == QStringLiteral("enter the server's host name"); }));
    EXPECT_TRUE(saveEnabled());
    ASSERT_TRUE(clickIn(alert, QStringLiteral("OK")));
    ASSERT_TRUE(windowGone(cantUseThat));
    ASSERT_TRUE(editor());
    EXPECT_EQ(field("siteName")->text(), "Broken");
    EXPECT_EQ(field("siteHost")->text(), "\n");
    EXPECT_EQ(field("sitePort")->text(), "22");
    EXPECT_EQ(field("siteUser")->text(), "me");
    EXPECT_EQ(field("sitePassword")->text(), "typed");
    EXPECT_TRUE(saveEnabled());
    EXPECT_TRUE(app->sites().isEmpty());

    // An encrypted key pasted without its passphrase: the friendly text, no public line.
    ASSERT_TRUE(clickSegment(field<QWidget>("siteAuth"), QStringLiteral("SSH key")));
    const QString key = QString::fromStdString(readFile(peers.keyEd25519Enc));
    ASSERT_FALSE(key.isEmpty());
    const Result<QString> refused = app->core()->publicKey(key, std::nullopt);
    ASSERT_FALSE(refused);
    QApplication::clipboard()->setText(key);
    ASSERT_TRUE(clickIn(editor(), QStringLiteral("Paste key")));
    alert = waitForWindow(cantUseThat);
    ASSERT_TRUE(alert);
    EXPECT_TRUE(findShown<QLabel>([&](QLabel* l) { return l->window() == alert && l->text() == friendlyMessage(refused.error()); }));
    EXPECT_FALSE(shownById(QStringLiteral("publicKeyLine")));
    ASSERT_TRUE(clickIn(alert, QStringLiteral("OK")));
    ASSERT_TRUE(windowGone(cantUseThat));

    // The passphrase and Return give the line, with no alert, and the editor stays.
    QLineEdit* passphrase = fieldNamed(QStringLiteral("Passphrase"));
    ASSERT_TRUE(passphrase);
    QTest::mouseClick(passphrase, Qt::LeftButton);
    QTest::keyClicks(passphrase, peers.keyPassphrase);
    QTest::keyClick(passphrase, Qt::Key_Return);
    auto* line = waitById<QLabel>(QStringLiteral("publicKeyLine"));
    ASSERT_TRUE(line);
    const QStringList expected = QString::fromStdString(readFile(peers.keyEd25519Enc + ".pub")).split(QLatin1Char(' '));
    ASSERT_GE(expected.size(), 2);
    EXPECT_TRUE(line->text().startsWith(expected[0] + QLatin1Char(' ') + expected[1])) << line->text().toStdString();
    EXPECT_FALSE(waitForWindow(cantUseThat, 1));
    EXPECT_TRUE(editor());
    EXPECT_TRUE(app->sites().isEmpty());

    // An empty clipboard.
    QApplication::clipboard()->clear();
    ASSERT_TRUE(clickIn(editor(), QStringLiteral("Paste key")));
    alert = waitForWindow(cantUseThat);
    ASSERT_TRUE(alert);
    EXPECT_TRUE(findShown<QLabel>([&](QLabel* l) { return l->window() == alert && l->text() == "The clipboard has no text."; }));
    ASSERT_TRUE(clickIn(alert, QStringLiteral("OK")));
    ASSERT_TRUE(windowGone(cantUseThat));

    // A key file that is no text, or too large to be a key, is refused; the key in the draft stays.
    struct Case {
        std::string_view name;
        std::string bytes;
    };
    const Case cases[] = {
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\x00\xff\xfe\x80\x81", 12)},
        {"over a mebibyte", std::string(1024 * 1024 + 1, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = platform.dir.path() / (std::string(c.name) + ".key");
        writeFile(file, c.bytes);
        picker.file = {QUrl::fromLocalFile(QString::fromStdString(file.string()))};
        ASSERT_TRUE(clickIn(editor(), QStringLiteral("Import key file")));
        alert = waitForWindow(cantUseThat);
        ASSERT_TRUE(alert);
        EXPECT_TRUE(
            findShown<QLabel>([&](QLabel* l) { return l->window() == alert && l->text() == "Couldn't read that file as text."; }));
        ASSERT_TRUE(clickIn(alert, QStringLiteral("OK")));
        ASSERT_TRUE(windowGone(cantUseThat));
        EXPECT_EQ(editor()->draft().privateKey, key);
        EXPECT_TRUE(shownById(QStringLiteral("publicKeyLine")));
    }
}

TEST_F(AppE2eLive, TheFirstRunWorksFromTheKeyboardAlone) {
    // Ctrl+Shift+N, the fields by Tab, Return saves.
    press(Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(waitForEditor(addServerTitle));
    ASSERT_TRUE(tabToId(QStringLiteral("siteName")));
    type(QStringLiteral("Keys only"));
    ASSERT_TRUE(tabToId(QStringLiteral("siteHost")));
    type(peers.host);
    ASSERT_TRUE(tabToId(QStringLiteral("sitePort")));
    press(Qt::Key_A, Qt::ControlModifier);
    type(QString::number(peers.sshPort));
    ASSERT_TRUE(tabToId(QStringLiteral("siteUser")));
    type(peers.user);
    ASSERT_TRUE(tabToId(QStringLiteral("sitePassword")));
    type(peers.password);
    press(Qt::Key_Return);
    ASSERT_TRUE(settle([&] { return editor() == nullptr && app->selection(); }));
    const QString id = *app->selection();

    // The trust sheet answers no Return; Tab reaches its accept button.
    ASSERT_TRUE(waitById(QStringLiteral("trustAccept")));
    ASSERT_TRUE(takesKeys(shownById(QStringLiteral("trustAccept"))));
    press(Qt::Key_Return);
    EXPECT_TRUE(shownById(QStringLiteral("trustAccept")));
    ASSERT_TRUE(tabToId(QStringLiteral("trustAccept")));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitForFolder(id, home()));

    // Ctrl+N and Return make a folder; Return on its row opens it.
    ASSERT_TRUE(activate(window.get()));
    ASSERT_TRUE(tabTo([](QWidget* w) { return qobject_cast<EntryTable*>(w) != nullptr; }));
    press(Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(waitForWindow(QStringLiteral("New folder")));
    type(unique);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForEntry(unique));
    ASSERT_TRUE(activate(window.get()));
    ASSERT_TRUE(tabTo([](QWidget* w) { return qobject_cast<EntryTable*>(w) != nullptr; }));
    ASSERT_TRUE(keyToRow(table(), EntryListModel::AccessibilityIdRole, QStringLiteral("entry-") + unique));
    press(Qt::Key_Return);
    const QString folder = home() + QLatin1Char('/') + unique;
    ASSERT_TRUE(waitForFolder(id, folder));

    // "Upload files…" from the add menu, by keys.
    const QStringList names{QStringLiteral("k1.txt"), QStringLiteral("k2.txt"), QStringLiteral("k3.txt")};
    picker.uploads = localFiles(platform.dir.path(), names);
    ASSERT_TRUE(tabToId(QStringLiteral("addMenu")));
    ASSERT_TRUE(chooseFromMenu([] { press(Qt::Key_Space); }, QStringLiteral("Upload files\u2026"), true));
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(waitForStatus(QStringLiteral("transferState-up-") + name, done));
        EXPECT_TRUE(waitForEntry(name));
    }

    // F2 renames a file.
    ASSERT_TRUE(activate(window.get()));
    ASSERT_TRUE(tabTo([](QWidget* w) { return qobject_cast<EntryTable*>(w) != nullptr; }));
    ASSERT_TRUE(keyToRow(table(), EntryListModel::AccessibilityIdRole, QStringLiteral("entry-k1.txt")));
    press(Qt::Key_F2);
    ASSERT_TRUE(waitForWindow(QStringLiteral("Rename")));
    press(Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("renamed.txt"));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForEntry(QStringLiteral("renamed.txt")));
    EXPECT_TRUE(waitForEntry(QStringLiteral("k1.txt"), false));

    // The Menu key opens the entry's menu: "Download".
    ASSERT_TRUE(activate(window.get()));
    ASSERT_TRUE(tabTo([](QWidget* w) { return qobject_cast<EntryTable*>(w) != nullptr; }));
    ASSERT_TRUE(keyToRow(table(), EntryListModel::AccessibilityIdRole, QStringLiteral("entry-renamed.txt")));
    ASSERT_TRUE(chooseFromMenu([] { press(Qt::Key_Menu); }, QStringLiteral("Download"), true));
    EXPECT_TRUE(waitForStatus(QStringLiteral("transferState-down-renamed.txt"), done));

    // Delete asks; Return answers "Cancel"; "Delete" reached by Tab removes it.
    ASSERT_TRUE(activate(window.get()));
    ASSERT_TRUE(tabTo([](QWidget* w) { return qobject_cast<EntryTable*>(w) != nullptr; }));
    ASSERT_TRUE(keyToRow(table(), EntryListModel::AccessibilityIdRole, QStringLiteral("entry-k2.txt")));
    const QString title = QStringLiteral("Delete \u201Ck2.txt\u201D?");
    press(Qt::Key_Delete);
    ASSERT_TRUE(waitForWindow(title));
    press(Qt::Key_Return);
    ASSERT_TRUE(windowGone(title));
    EXPECT_TRUE(entryRow(QStringLiteral("k2.txt")).isValid());
    ASSERT_TRUE(activate(window.get()));
    ASSERT_TRUE(tabTo([](QWidget* w) { return qobject_cast<EntryTable*>(w) != nullptr; }));
    press(Qt::Key_Delete);
    ASSERT_TRUE(waitForWindow(title));
    ASSERT_TRUE(tabTo([](QWidget* w) {
        auto* b = qobject_cast<QAbstractButton*>(w);
        return b && shownText(b->text()) == QStringLiteral("Delete");
    }));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitForEntry(QStringLiteral("k2.txt"), false));

    // Backspace goes to the parent folder.
    ASSERT_TRUE(activate(window.get()));
    ASSERT_TRUE(tabTo([](QWidget* w) { return qobject_cast<EntryTable*>(w) != nullptr; }));
    press(Qt::Key_Backspace);
    ASSERT_TRUE(waitForFolder(id, home()));

    // The Menu key on the selected site opens its menu: "Edit…"; Escape closes the editor.
    // Ctrl+F goes to the filter, and Shift+Tab goes back from there to the sidebar.
    ASSERT_TRUE(activate(window.get()));
    press(Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(settle([] { return QApplication::focusWidget() && QApplication::focusWidget()->accessibleName() == "Filter"; }));
    ASSERT_TRUE(tabTo([](QWidget* w) { return w->objectName() == QStringLiteral("siteList"); }, 80, true));
    ASSERT_TRUE(chooseFromMenu([] { press(Qt::Key_Menu); }, QStringLiteral("Edit\u2026"), true));
    ASSERT_TRUE(waitForEditor(editServerTitle));
    EXPECT_EQ(editor()->draft().id, id);
    ASSERT_TRUE(takesKeys(editor()));
    press(Qt::Key_Escape);
    ASSERT_TRUE(settle([&] { return editor() == nullptr && !app->editor(); }));
    EXPECT_EQ(app->selection().value_or(QString()), id);
}

// Tab moves on from the file table to the next control, as it does from every other control (a
// plain table view keeps it for stepping through its cells and wraps around).
TEST_F(AppE2eLive, TabLeavesTheFileTable) {
    ASSERT_TRUE(clickId(QStringLiteral("emptyAddServer")));
    ASSERT_TRUE(waitForEditor(addServerTitle));
    fillEditor(QStringLiteral("Tab"), 3, peers.ftpPort);
    const QString id = saveNewSite();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(settle([&] {
        BrowserModel* b = browser(id);
        return b && b->phase() == Phase::ready() && !b->loading() && table();
    }));
    ASSERT_TRUE(activate(window.get()));
    ASSERT_TRUE(tabTo([](QWidget* w) { return qobject_cast<EntryTable*>(w) != nullptr; }));
    EXPECT_TRUE(tabTo([](QWidget* w) { return qobject_cast<EntryTable*>(w) == nullptr; }, 400));
}

}  // namespace
}  // namespace olvex::app
