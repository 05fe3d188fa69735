// A saved site's pane driven through its widgets alone, on the real models, the real core and the
// real servers of the "peers" fixture: connecting and trusting on every protocol, browsing, the
// file actions and their dialogs, uploads by drop and by the file chooser, a download, the
// transcript, a changed host key, and what the user reads when a password is wrong or a folder
// cannot be written. The same SFTP flow runs once by mouse and once from the keyboard alone.
// Model state is read to check what happened, never called to act.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QCryptographicHash>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QSettings>
#include <QTextEdit>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "models/app_model.hpp"
#include "models/entry_list_model.hpp"
#include "models/transfer_list_model.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "tests/app/support/peers_env.hpp"
#include "tests/app/views/widget_driver.hpp"
#include "views/browser_content.hpp"
#include "views/browser_host.hpp"
#include "views/entry_table.hpp"
#include "views/file_picker.hpp"
#include "views/inspector_view.hpp"
#include "views/log_view.hpp"
#include "views/trust_sheet.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;
namespace fs = std::filesystem;

// A value of the servers' env file that PeersEnv does not keep; empty when it is missing.
std::string peersValue(const std::string& key) {
    const std::string text = readFile(OLVEX_PEERS_ENV);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        start = end + 1;
    }
    return {};
}

// The fingerprint of an OpenSSH public key file as ssh-keygen -l prints it: "SHA256:" and the
// unpadded Base64 of the SHA-256 of the key's blob.
QString keyFingerprint(const std::string& pubFile) {
    const QList<QByteArray> fields = QByteArray::fromStdString(readFile(pubFile)).trimmed().split(' ');
    if (fields.size() < 2) return {};
    const QByteArray blob = QByteArray::fromBase64(fields[1]);
    return QStringLiteral("SHA256:") +
           QString::fromLatin1(QCryptographicHash::hash(blob, QCryptographicHash::Sha256)
                                   .toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals));
}

class ViewsLive : public ::testing::Test {
protected:
    void SetUp() override {
        model = std::make_unique<AppModel>(platform.make({QStringLiteral("app")}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
        downloads = platform.dir.qpath("downloads");
        fs::create_directories(downloads.toStdString());
        {
            QSettings settings(platform.settingsFile(), QSettings::IniFormat);
            AppModel::setDownloadFolder(settings, downloads);
        }
        setFilePicker(&picker);
        // Every test works in a folder of its own below the server's home, made by root and open
        // to the test user.
        unique = QStringLiteral("views-live-") + uuidText();
        base = home() + QLatin1Char('/') + unique;
        fs::create_directories(onServer(base));
        fs::permissions(onServer(base), fs::perms::all);
    }

    void TearDown() override {
        host.reset();
        setFilePicker(nullptr);
        QApplication::clipboard()->clear();
    }

    // Saves a site with the test user and `password`; the model selects it, as the editor's save does.
    Site saved(Protocol protocol, const QString& password) {
        SiteDraft draft;
        draft.name = QStringLiteral("live ") + rawValue(protocol);
        draft.proto = protocol;
        draft.host = peers.host;
        draft.portText = QString::number(peers.port(protocol));
        draft.portEdited = true;
        draft.username = peers.user;
        draft.password = password;
        auto done = model->saveSite(draft);
        EXPECT_TRUE(finishes(done));
        EXPECT_TRUE(done.isFinished() && done.value());
        return model->site(model->selection()).value_or(Site{});
    }


    // The pane of `site`, shown as a window of its own.
    BrowserHost* showHost(const Site& site) {
        host = std::make_unique<BrowserHost>(*model, site);
        host->resize(1400, 850);
        host->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        return host.get();
    }

    [[nodiscard]] BrowserModel* browser(const Site& site) const { return model->browsers().value(site.id, nullptr); }

    [[nodiscard]] EntryTable* table() const { return host ? findShown<EntryTable>([](EntryTable*) { return true; }) : nullptr; }

    [[nodiscard]] QModelIndex entryRow(const QString& name) const {
        EntryTable* t = table();
        return t ? rowWhere(t, EntryListModel::AccessibilityIdRole, QStringLiteral("entry-") + name) : QModelIndex();
    }

    bool waitForEntry(const QString& name, bool shown = true) {
        return settle([&] { return entryRow(name).isValid() == shown; });
    }

    // Waits until the pane lists `path`: the listing done, its last crumb shown.
    ::testing::AssertionResult waitForFolder(const Site& site, const QString& path) {
        const QString last = path == QStringLiteral("/") ? QStringLiteral("root") : path.section(QLatin1Char('/'), -1);
        const bool listed = settle([&] {
            BrowserModel* b = browser(site);
            return b && b->phase() == Phase::ready() && b->path() == path && !b->loading() && table() &&
                   shownById(QStringLiteral("crumb-") + last);
        });
        if (listed) return ::testing::AssertionSuccess();
        BrowserModel* b = browser(site);
        QStringList crumbs;
        for (QWidget* w : shownWidgets())
            if (w->objectName().startsWith(QStringLiteral("crumb-"))) crumbs << w->objectName();
        return ::testing::AssertionFailure()
               << "not listing " << path.toStdString() << ": at " << (b ? b->path().toStdString() : "no browser")
               << (b && b->loading() ? ", loading" : "") << (table() ? "" : ", no table") << ", crumbs "
               << crumbs.join(QLatin1Char(' ')).toStdString() << ", alert "
               << (b ? b->alert().value_or(QString()).toStdString() : "");
    }

    // The shown dialog window titled `title`.
    QWidget* waitForDialog(const QString& title) {
        QWidget* found = nullptr;
        (void)settle([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w != host.get() && w->windowTitle() == title) found = w;
            return found != nullptr;
        });
        return found && takesKeys(found) ? found : nullptr;
    }

    // The status text of a transfer row ("transferState-up-<name>"), as a label or as a list row.
    static QString transferStatus(const QString& id) {
        if (auto* label = shownById<QLabel>(id)) return label->text();
        for (QWidget* w : shownWidgets()) {
            auto* view = qobject_cast<QAbstractItemView*>(w);
            const QModelIndex row = view ? rowWhere(view, TransferListModel::StatusAccessibilityIdRole, id) : QModelIndex();
            if (row.isValid()) return row.data(TransferListModel::StatusTextRole).toString();
        }
        return {};
    }

    bool waitForStatus(const QString& id, const QString& start) {
        return settle([&] { return transferStatus(id).startsWith(start); }, 90);
    }

    // The log tab's lines as shown.
    static QStringList shownLogLines() {
        QStringList lines;
        auto* log = findShown<LogView>([](LogView*) { return true; });
        auto* list = log ? log->findChild<QListView*>() : nullptr;
        if (!list || !list->isVisible() || !list->model()) return lines;
        for (int row = 0; row < list->model()->rowCount(); ++row)
            lines << list->model()->index(row, 0).data().toString();
        return lines;
    }

    // Opens the inspector's Log tab (by the transfers button when the inspector is closed), waits
    // for lines that hold each of `parts`, and checks that "Copy log" copies exactly the lines shown.
    void checkLogTab(const QStringList& parts) {
        if (!findShown<InspectorView>([](InspectorView*) { return true; })) {
            auto* transfers = waitById<QAbstractButton>(QStringLiteral("transfersButton"));
            ASSERT_TRUE(transfers);
            QTest::mouseClick(transfers, Qt::LeftButton);
        }
        QWidget* tabs = waitById(QStringLiteral("inspectorTab"));
        ASSERT_TRUE(tabs);
        ASSERT_TRUE(clickSegment(tabs, QStringLiteral("Log")));
        ASSERT_TRUE(settle([&] {
            const QString shown = shownLogLines().join(QLatin1Char('\n'));
            return std::all_of(parts.begin(), parts.end(), [&](const QString& part) { return shown.contains(part); });
        })) << shownLogLines().join(QLatin1Char('\n')).toStdString();
        auto* copy = waitById<QAbstractButton>(QStringLiteral("copyLog"));
        ASSERT_TRUE(copy);
        EXPECT_EQ(unnamedFocusables(), QStringList());
        QTest::mouseClick(copy, Qt::LeftButton);
        EXPECT_EQ(QApplication::clipboard()->text(), shownLogLines().join(QLatin1Char('\n')));
    }

    // The folder of the test on the server: a folder "inner" and a file "fetch.txt" of 200 kB.
    void prepareFolder() {
        fs::create_directories(onServer(base + QStringLiteral("/inner")));
        fs::permissions(onServer(base + QStringLiteral("/inner")), fs::perms::all);
        fetched = randomBytes(200 * 1000, 17);
        writeFile(onServer(base + QStringLiteral("/fetch.txt")), fetched);
    }

    [[nodiscard]] static fs::path onServer(const QString& remote) { return fs::path(remote.toStdString()); }
    [[nodiscard]] QString home() const { return QString::fromStdString(peers.homeDir); }
    [[nodiscard]] QString homeCrumb() const { return QStringLiteral("crumb-") + home().section(QLatin1Char('/'), -1); }

    const PeersEnv& peers = PeersEnv::get();
    TestPlatform platform;
    ScriptedCore script{CoreApi{}};  // the real core, every request recorded
    std::unique_ptr<AppModel> model;
    std::unique_ptr<BrowserHost> host;
    FakePicker picker;
    QString downloads;
    QString unique;
    QString base;
    std::string fetched;
};

// The direction symbol of the transfer row that shows `status`: the first label with a picture in
// the nearest enclosing widget that has one; `row` gets that widget.
QLabel* directionSymbol(QLabel* status, QWidget** row) {
    for (QWidget* w = status->parentWidget(); w && w != status->window(); w = w->parentWidget()) {
        for (QLabel* l : w->findChildren<QLabel*>()) {
            if (l->pixmap().isNull()) continue;
            *row = w;
            return l;
        }
    }
    return nullptr;
}

// Whether the opaque pixels of a symbol are red on average.
bool mostlyRed(const QImage& image) {
    double red = 0, rest = 0;
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor px = image.pixelColor(x, y);
            if (px.alpha() < 128) continue;
            ++opaque;
            red += px.redF();
            rest += std::max(px.greenF(), px.blueF());
        }
    return opaque > 0 && red / opaque > 0.6 && rest / opaque < 0.35;
}

// What the SFTP trust sheet shows before any decision.
void expectNewHostKeySheet(const PeersEnv& peers) {
    EXPECT_TRUE(shownLabel(QStringLiteral("First connection to ") + peers.host +
                           QStringLiteral(". Its ssh-ed25519 key fingerprint is:")));
    const QString fingerprint = keyFingerprint(peersValue("HOST_KEY_ED25519_PUB"));
    ASSERT_FALSE(fingerprint.isEmpty());
    EXPECT_TRUE(shownLabel(fingerprint)) << fingerprint.toStdString();
    EXPECT_TRUE(shownById(QStringLiteral("trustAccept")));
    EXPECT_EQ(unnamedFocusables(), QStringList());
}

TEST_F(ViewsLive, TheSftpPaneWorksByMouse) {
    prepareFolder();
    const Site site = saved(Protocol::sftp, peers.password);
    showHost(site);

    // It connects by itself, once, and asks about the server's real key.
    ASSERT_TRUE(waitForLabel(QStringLiteral("Check this server's identity")));
    EXPECT_EQ(script.count("connect"), 1u);
    expectNewHostKeySheet(peers);
    auto* accept = shownById<QAbstractButton>(QStringLiteral("trustAccept"));
    ASSERT_TRUE(accept);
    QTest::mouseClick(accept, Qt::LeftButton);
    ASSERT_TRUE(waitForFolder(site, home()));
    EXPECT_TRUE(shownById(QStringLiteral("crumb-root")));
    EXPECT_TRUE(entryRow(unique).isValid());
    EXPECT_FALSE(shownById(QStringLiteral("plainFtpBar")));
    EXPECT_EQ(unnamedFocusables(), QStringList());

    // Double-clicks go down, Backspace and the crumbs go up.
    clickRow(table(), entryRow(unique), true);
    ASSERT_TRUE(waitForFolder(site, base));
    clickRow(table(), entryRow(QStringLiteral("inner")), true);
    ASSERT_TRUE(waitForFolder(site, base + QStringLiteral("/inner")));
    ASSERT_TRUE(activate(host.get()));
    press(Qt::Key_Backspace);
    ASSERT_TRUE(waitForFolder(site, base));
    clickRow(table(), entryRow(QStringLiteral("inner")), true);
    ASSERT_TRUE(waitForFolder(site, base + QStringLiteral("/inner")));
    QTest::mouseClick(shownById<QAbstractButton>(QStringLiteral("crumb-") + unique), Qt::LeftButton);
    ASSERT_TRUE(waitForFolder(site, base));

    // A double-click on a file shows its info; "Done" closes it.
    clickRow(table(), entryRow(QStringLiteral("fetch.txt")), true);
    const QPointer<QWidget> info = waitForDialog(QStringLiteral("Info"));
    ASSERT_TRUE(info);
    EXPECT_TRUE(findShown<QTextEdit>([&](QTextEdit* e) { return e->toPlainText() == base + QStringLiteral("/fetch.txt"); }));
    EXPECT_EQ(unnamedFocusables(), QStringList());
    ASSERT_TRUE(clickIn(info, QStringLiteral("Done")));
    ASSERT_TRUE(settle([&] { return !info || !info->isVisible(); }));
    ASSERT_TRUE(activate(host.get()));

    // Ctrl+N and "Create" make a folder.
    clickRow(table(), entryRow(QStringLiteral("fetch.txt")));
    press(Qt::Key_N, Qt::ControlModifier);
    QWidget* create = waitForDialog(QStringLiteral("New folder"));
    ASSERT_TRUE(create);
    auto* field = create->findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Folder name"));
    EXPECT_EQ(unnamedFocusables(), QStringList());
    QTest::keyClicks(field, QStringLiteral("made"));
    ASSERT_TRUE(clickIn(create, QStringLiteral("Create")));
    ASSERT_TRUE(waitForEntry(QStringLiteral("made")));
    EXPECT_TRUE(fs::is_directory(onServer(base + QStringLiteral("/made"))));

    // F2 renames it.
    ASSERT_TRUE(activate(host.get()));
    clickRow(table(), entryRow(QStringLiteral("made")));
    press(Qt::Key_F2);
    QWidget* rename = waitForDialog(QStringLiteral("Rename"));
    ASSERT_TRUE(rename);
    field = rename->findChild<QLineEdit*>();
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text(), QStringLiteral("made"));
    EXPECT_EQ(unnamedFocusables(), QStringList());
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, QStringLiteral("renamed"));
    ASSERT_TRUE(clickIn(rename, QStringLiteral("Rename")));
    ASSERT_TRUE(waitForEntry(QStringLiteral("renamed")));
    EXPECT_TRUE(waitForEntry(QStringLiteral("made"), false));
    EXPECT_TRUE(fs::is_directory(onServer(base + QStringLiteral("/renamed"))));

    // Delete asks first; "Delete" removes it.
    ASSERT_TRUE(activate(host.get()));
    clickRow(table(), entryRow(QStringLiteral("renamed")));
    press(Qt::Key_Delete);
    QWidget* confirm = waitForDialog(QStringLiteral("Delete \u201Crenamed\u201D?"));
    ASSERT_TRUE(confirm);
    EXPECT_EQ(unnamedFocusables(), QStringList());
    ASSERT_TRUE(clickIn(confirm, QStringLiteral("Delete")));
    ASSERT_TRUE(waitForEntry(QStringLiteral("renamed"), false));
    EXPECT_FALSE(fs::exists(onServer(base + QStringLiteral("/renamed"))));

    // Three files dropped on the table upload; the inspector opens on Transfers.
    const QStringList names{QStringLiteral("one.txt"), QStringLiteral("two.bin"), QStringLiteral("three.md")};
    const QList<QUrl> urls = localFiles(platform.dir.path(), names);
    EXPECT_TRUE(dropUrls(table()->viewport(), urls));
    ASSERT_TRUE(settle([&] { return script.count("transfers.upload") == 3u; }));
    std::vector<std::string> sent;
    for (const auto& request : script.requestsOf("transfers.upload")) sent.push_back(request["params"]["local"]);
    EXPECT_EQ(sent, (std::vector<std::string>{urls[0].toLocalFile().toStdString(), urls[1].toLocalFile().toStdString(),
                                              urls[2].toLocalFile().toStdString()}));
    ASSERT_TRUE(settle([] { return findShown<InspectorView>([](InspectorView*) { return true; }) != nullptr; }));
    QWidget* tabs = waitById(QStringLiteral("inspectorTab"));
    ASSERT_TRUE(tabs);
    EXPECT_EQ(chosenSegment(tabs), QStringLiteral("Transfers"));
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        EXPECT_TRUE(waitForStatus(QStringLiteral("transferState-up-") + names[i], QStringLiteral("Done \u00B7 ")))
            << transferStatus(QStringLiteral("transferState-up-") + names[i]).toStdString();
        EXPECT_TRUE(waitForEntry(names[i]));
        EXPECT_EQ(readFile(onServer(base + QLatin1Char('/') + names[i])), readFile(urls[i].toLocalFile().toStdString()));
    }
    EXPECT_EQ(unnamedFocusables(), QStringList());

    // downloadButton fetches the selected file as it is on the server.
    clickRow(table(), entryRow(QStringLiteral("fetch.txt")));
    auto* download = waitById<QAbstractButton>(QStringLiteral("downloadButton"));
    ASSERT_TRUE(download);
    ASSERT_TRUE(settle([&] { return download->isEnabled(); }));
    QTest::mouseClick(download, Qt::LeftButton);
    EXPECT_TRUE(waitForStatus(QStringLiteral("transferState-down-fetch.txt"), QStringLiteral("Done \u00B7 ")));
    EXPECT_EQ(readFile(fs::path(downloads.toStdString()) / "fetch.txt"), fetched);

    // The Log tab: an SFTP transcript notes each operation as an info line.
    checkLogTab({QStringLiteral(" # OPENDIR ") + base});

    // Showing the site again keeps its connection: no second connect by itself.
    const auto connects = script.count("connect");
    host.reset();
    showHost(site);
    ASSERT_TRUE(waitForFolder(site, base));
    EXPECT_EQ(script.count("connect"), connects);
}

TEST_F(ViewsLive, TheSftpPaneWorksFromTheKeyboardAlone) {
    prepareFolder();
    const Site site = saved(Protocol::sftp, peers.password);
    showHost(site);
    const auto isTable = [](QWidget* w) { return qobject_cast<EntryTable*>(w) != nullptr; };
    const auto isButton = [](const QString& text) {
        return [text](QWidget* w) {
            auto* b = qobject_cast<QAbstractButton*>(w);
            return b && shownText(b->text()) == text;
        };
    };
    const auto keyTo = [&](const QString& name) {
        return keyToRow(table(), EntryListModel::AccessibilityIdRole, QStringLiteral("entry-") + name);
    };

    // The trust sheet: Tab to the accept button, Space presses it (Return does nothing there).
    ASSERT_TRUE(waitForLabel(QStringLiteral("Check this server's identity")));
    ASSERT_TRUE(takesKeys(waitById(QStringLiteral("trustAccept"))));
    ASSERT_TRUE(tabTo([](QWidget* w) { return w->objectName() == QStringLiteral("trustAccept"); }));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitForFolder(site, home()));
    ASSERT_TRUE(activate(host.get()));

    // Tab to the table; Return opens a folder, Backspace goes back up.
    ASSERT_TRUE(tabTo(isTable));
    ASSERT_TRUE(keyTo(unique));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForFolder(site, base));
    ASSERT_TRUE(tabTo(isTable));
    ASSERT_TRUE(keyTo(QStringLiteral("inner")));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForFolder(site, base + QStringLiteral("/inner")));
    ASSERT_TRUE(tabTo(isTable));
    press(Qt::Key_Backspace);
    ASSERT_TRUE(waitForFolder(site, base));

    // Ctrl+N, a name, Return.
    ASSERT_TRUE(tabTo(isTable));
    press(Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(waitForDialog(QStringLiteral("New folder")));
    ASSERT_TRUE(settle([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }));
    type(QStringLiteral("made"));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForEntry(QStringLiteral("made")));
    EXPECT_TRUE(fs::is_directory(onServer(base + QStringLiteral("/made"))));

    // F2, a new name over the old, Return.
    ASSERT_TRUE(activate(host.get()));
    ASSERT_TRUE(tabTo(isTable));
    ASSERT_TRUE(keyTo(QStringLiteral("made")));
    press(Qt::Key_F2);
    ASSERT_TRUE(waitForDialog(QStringLiteral("Rename")));
    ASSERT_TRUE(settle([] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }));
    press(Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("renamed"));
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForEntry(QStringLiteral("renamed")));
    EXPECT_TRUE(fs::is_directory(onServer(base + QStringLiteral("/renamed"))));

    // Delete asks; Return there means "Cancel", so Tab to "Delete" and press Space.
    ASSERT_TRUE(activate(host.get()));
    ASSERT_TRUE(tabTo(isTable));
    ASSERT_TRUE(keyTo(QStringLiteral("renamed")));
    press(Qt::Key_Delete);
    const QPointer<QWidget> confirm = waitForDialog(QStringLiteral("Delete \u201Crenamed\u201D?"));
    ASSERT_TRUE(confirm);
    press(Qt::Key_Return);
    ASSERT_TRUE(settle([&] { return !confirm || !confirm->isVisible(); }));
    EXPECT_TRUE(fs::is_directory(onServer(base + QStringLiteral("/renamed"))));
    ASSERT_TRUE(activate(host.get()));
    ASSERT_TRUE(tabTo(isTable));
    ASSERT_TRUE(keyTo(QStringLiteral("renamed")));
    press(Qt::Key_Delete);
    ASSERT_TRUE(waitForDialog(QStringLiteral("Delete \u201Crenamed\u201D?")));
    ASSERT_TRUE(tabTo(isButton(QStringLiteral("Delete"))));
    press(Qt::Key_Space);
    ASSERT_TRUE(waitForEntry(QStringLiteral("renamed"), false));
    EXPECT_FALSE(fs::exists(onServer(base + QStringLiteral("/renamed"))));

    // The Menu key opens the entry menu; "Download" fetches the file.
    ASSERT_TRUE(activate(host.get()));
    ASSERT_TRUE(tabTo(isTable));
    ASSERT_TRUE(keyTo(QStringLiteral("fetch.txt")));
    ASSERT_TRUE(chooseFromMenu([] { press(Qt::Key_Menu); }, QStringLiteral("Download"), true));
    EXPECT_TRUE(waitForStatus(QStringLiteral("transferState-down-fetch.txt"), QStringLiteral("Done \u00B7 ")));
    EXPECT_EQ(readFile(fs::path(downloads.toStdString()) / "fetch.txt"), fetched);

    // "Upload files…" from the add menu, reached by Tab.
    picker.uploads = localFiles(platform.dir.path(), {QStringLiteral("typed.txt")});
    ASSERT_TRUE(activate(host.get()));
    ASSERT_TRUE(tabTo([](QWidget* w) { return w->objectName() == QStringLiteral("addMenu"); }));
    ASSERT_TRUE(chooseFromMenu([] { press(Qt::Key_Space); }, QStringLiteral("Upload files\u2026"), true));
    EXPECT_EQ(picker.asked, 1);
    EXPECT_TRUE(waitForStatus(QStringLiteral("transferState-up-typed.txt"), QStringLiteral("Done \u00B7 ")));
    EXPECT_TRUE(waitForEntry(QStringLiteral("typed.txt")));
    EXPECT_EQ(readFile(onServer(base + QStringLiteral("/typed.txt"))),
              readFile(picker.uploads.front().toLocalFile().toStdString()));
}

TEST_F(ViewsLive, PlainFtpShowsItsBarAndBothFtpsFormsAskAboutTheCertificate) {
    struct Case {
        const char* name;
        Protocol protocol;
        bool certificate;
    };
    for (const Case& c : {Case{"ftp", Protocol::ftp, false}, Case{"ftps", Protocol::ftpsExplicit, true},
                          Case{"implicit", Protocol::ftpsImplicit, true}}) {
        SCOPED_TRACE(c.name);
        const Site site = saved(c.protocol, peers.password);
        showHost(site);
        if (c.certificate) {
            ASSERT_TRUE(waitForLabel(QStringLiteral("This server's certificate isn't trusted")));
            EXPECT_FALSE(browser(site)->connected());
            EXPECT_EQ(unnamedFocusables(), QStringList());
            ASSERT_TRUE(clickButton(QStringLiteral("Trust this certificate")));
        }
        ASSERT_TRUE(settle([&] { return browser(site) && browser(site)->phase() == Phase::ready() && table(); }))
            << (browser(site) ? browser(site)->phase().message.toStdString() : std::string());
        EXPECT_TRUE(waitForFolder(site, browser(site)->path()));
        EXPECT_EQ(shownById(QStringLiteral("plainFtpBar")) != nullptr, !c.certificate);
        if (!c.certificate) {
            EXPECT_TRUE(shownLabel(QStringLiteral("Not encrypted. Anyone on the network can read the password and files.")));
        }
        EXPECT_FALSE(findShown<TrustSheet>([](TrustSheet*) { return true; }));
        if (!c.certificate) {
            // The FTP transcript: each command sent, each reply received, the password masked.
            checkLogTab({QStringLiteral(" > USER ") + peers.user, QStringLiteral(" > PASS ****"), QStringLiteral(" < 230")});
        }
        host.reset();
    }
}

TEST_F(ViewsLive, AChangedHostKeyCannotBeAcceptedAndEditSiteOpensTheEditorLater) {
    const Site first = saved(Protocol::sftp, peers.password);
    const QString madeUp = QStringLiteral("SHA256:") + QString(43, QLatin1Char('A'));
    ASSERT_TRUE(model->core()->trustHostKey(first.id, madeUp));
    model->setSites(model->core()->sites());
    const Site site = *model->site(first.id);
    showHost(site);

    ASSERT_TRUE(waitForLabel(QStringLiteral("This server's identity changed")));
    EXPECT_TRUE(shownLabel(madeUp));
    EXPECT_TRUE(shownLabel(keyFingerprint(peersValue("HOST_KEY_ED25519_PUB"))));
    EXPECT_FALSE(shownById(QStringLiteral("trustAccept")));
    EXPECT_FALSE(shownButton(QStringLiteral("Trust and connect")));
    EXPECT_EQ(unnamedFocusables(), QStringList());
    auto* sheet = findShown<TrustSheet>([](TrustSheet*) { return true; });
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));

    // Nothing but its buttons closes it.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        press(key);
        ASSERT_TRUE(idle(*platform.pool));
        EXPECT_TRUE(sheet->isVisible());
    }
    EXPECT_FALSE(sheet->close());
    ASSERT_TRUE(idle(*platform.pool));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(browser(site)->trust());

    // "Edit site": the idle placeholder at once, the site's draft in the editor a moment later.
    auto* edit = shownById<QAbstractButton>(QStringLiteral("trustEditSite"));
    ASSERT_TRUE(edit);
    QTest::mouseClick(edit, Qt::LeftButton);
    EXPECT_FALSE(model->editor());
    ASSERT_TRUE(waitById(QStringLiteral("connectButton")));
    EXPECT_TRUE(shownLabel(site.name));
    EXPECT_TRUE(shownLabel(QStringLiteral("SFTP \u00B7 ") + peers.user + QLatin1Char('@') + peers.host));
    EXPECT_FALSE(findShown<TrustSheet>([](TrustSheet*) { return true; }));
    ASSERT_TRUE(settle([&] { return model->editor().has_value(); }));
    EXPECT_EQ(*model->editor(), SiteDraft::fromSite(browser(site)->site()));
    EXPECT_EQ(model->core()->sites().front().hostKeySha256, madeUp);
}

TEST_F(ViewsLive, AWrongPasswordSaysWhyAndOffersToTryAgain) {
    const Site site = saved(Protocol::ftp, QStringLiteral("not-the-password"));
    showHost(site);
    ASSERT_TRUE(waitForLabel(QStringLiteral("Couldn't connect")));
    EXPECT_TRUE(shownLabel(QStringLiteral("The user name or password is wrong.")));
    EXPECT_TRUE(shownButton(QStringLiteral("Edit site")));
    EXPECT_EQ(unnamedFocusables(), QStringList());
    const auto connects = script.count("connect");
    ASSERT_TRUE(clickButton(QStringLiteral("Try again")));
    ASSERT_TRUE(settle([&] { return script.count("connect") > connects && browser(site)->phase().kind == Phase::Kind::failed; }));
    ASSERT_TRUE(waitForLabel(QStringLiteral("Couldn't connect")));
    EXPECT_TRUE(shownLabel(QStringLiteral("The user name or password is wrong.")));
    EXPECT_FALSE(table());
}

TEST_F(ViewsLive, AFolderTheUserCannotWriteRefusesANewFolderAndAnUpload) {
    const QString locked = base + QStringLiteral("/locked");
    fs::create_directories(onServer(locked));
    writeFile(onServer(locked + QStringLiteral("/keep.txt")), "kept");
    // Root's folder, readable by all, writable by nobody else.
    fs::permissions(onServer(locked), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const Site site = saved(Protocol::sftp, peers.password);
    showHost(site);
    ASSERT_TRUE(clickButton(QStringLiteral("Trust and connect")));
    ASSERT_TRUE(waitForFolder(site, home()));
    clickRow(table(), entryRow(unique), true);
    ASSERT_TRUE(waitForFolder(site, base));
    clickRow(table(), entryRow(QStringLiteral("locked")), true);
    ASSERT_TRUE(waitForFolder(site, locked));

    // A new folder: the reason, and the listing stays.
    ASSERT_TRUE(activate(host.get()));
    press(Qt::Key_N, Qt::ControlModifier);
    QWidget* create = waitForDialog(QStringLiteral("New folder"));
    ASSERT_TRUE(create && create->findChild<QLineEdit*>());
    QTest::keyClicks(create->findChild<QLineEdit*>(), QStringLiteral("nope"));
    ASSERT_TRUE(clickIn(create, QStringLiteral("Create")));
    QWidget* failed = waitForDialog(QStringLiteral("Something went wrong"));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(shownLabel(QStringLiteral("You don't have permission to do that.")));
    EXPECT_EQ(unnamedFocusables(), QStringList());
    EXPECT_TRUE(entryRow(QStringLiteral("keep.txt")).isValid());
    EXPECT_TRUE(shownById(QStringLiteral("crumb-locked")));
    ASSERT_TRUE(clickIn(failed, QStringLiteral("OK")));
    ASSERT_TRUE(settle([&] { return !browser(site)->alert(); }));
    EXPECT_TRUE(entryRow(QStringLiteral("keep.txt")).isValid());
    EXPECT_FALSE(fs::exists(onServer(locked + QStringLiteral("/nope"))));

    // An upload: a failed row with the reason, a red symbol and no buttons.
    picker.uploads = localFiles(platform.dir.path(), {QStringLiteral("denied.txt")});
    auto* add = waitById<QAbstractButton>(QStringLiteral("addMenu"));
    ASSERT_TRUE(add);
    ASSERT_TRUE(chooseFromMenu([add] { QTest::mouseClick(add, Qt::LeftButton); }, QStringLiteral("Upload files\u2026"),
                               false));
    const QString id = QStringLiteral("transferState-up-denied.txt");
    ASSERT_TRUE(waitForStatus(id, QStringLiteral("Failed: You don't have permission to do that.")))
        << transferStatus(id).toStdString();
    auto* status = shownById<QLabel>(id);
    ASSERT_TRUE(status) << "the row's status is no label";
    QWidget* row = nullptr;
    QLabel* symbol = directionSymbol(status, &row);
    ASSERT_TRUE(symbol);
    EXPECT_TRUE(mostlyRed(symbol->pixmap().toImage()));
    int buttons = 0;
    for (QAbstractButton* b : row->findChildren<QAbstractButton*>()) buttons += b->isVisible();
    EXPECT_EQ(buttons, 0);
    EXPECT_FALSE(fs::exists(onServer(locked + QStringLiteral("/denied.txt"))));
}

}  // namespace
}  // namespace olvex::app
