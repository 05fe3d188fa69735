// The folder view on the real browser model over a scripted core: the plain-FTP bar, the
// breadcrumbs, the filter and the placeholders, the dialogs and what they send, drops and the file
// importer, and server text shown verbatim.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "models/app_model.hpp"
#include "models/entry_list_model.hpp"
#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "views/alert_dialog.hpp"
#include "views/breadcrumb_bar.hpp"
#include "views/browser_content.hpp"
#include "views/browser_toolbar.hpp"
#include "views/empty_state.hpp"
#include "views/entry_table.hpp"
#include "views/file_picker.hpp"
#include "views/info_sheet.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

// The alerts on screen.
QList<AlertDialog*> shownAlerts() {
    // Hidden dialogs can linger among the top-level widgets, so visibility decides whether an
    // alert counts. Tests that expect silence check that this list is empty.
    QList<AlertDialog*> shown;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* alert = qobject_cast<AlertDialog*>(w); alert && alert->isVisible()) shown.append(alert);
    return shown;
}

// The one alert on screen, else nullptr.
AlertDialog* shownAlert() {
    const QList<AlertDialog*> shown = shownAlerts();
    // Two alerts at once give nullptr just as none does, so a test that asserts the result also
    // proves that no second alert is open. Close one dialog before opening the next, or this
    // lookup fails.
    return shown.size() == 1 ? shown.front() : nullptr;
}

// Matches the accessible name exactly and takes the first hit. It gives nullptr when no button has
// that name, and the callers click the result without a check, so a renamed button crashes the
// test rather than failing it.
QPushButton* buttonOf(QWidget* dialog, const QString& accessibleName) {
    for (QPushButton* b : dialog->findChildren<QPushButton*>())
        if (b->accessibleName() == accessibleName) return b;
    return nullptr;
}

// The names come in the order findChildren walks the children, and tests compare the whole list.
// An extra button or a changed order therefore fails them.
QStringList buttonNames(QWidget* dialog) {
    QStringList names;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) names << b->accessibleName();
    return names;
}

// A chooser that answers at once with the URLs it was given, and remembers what it was asked.
class FakePicker final : public FilePicker {
public:
    // The picker installs itself as the current one for as long as it lives, and the destructor
    // puts nullptr back. It must be on the stack before an upload is requested and stay there
    // until the request has returned.
    FakePicker() { setFilePicker(this); }
    ~FakePicker() override { setFilePicker(nullptr); }

    // The request is noted first, then `done` runs before this call returns. Tests can therefore
    // check the outcome right after emitting uploadRequested. An empty `answer` stands for a
    // cancelled chooser.
    void chooseUploads(QWidget*, bool folder, Done done) override {
        asked.push_back(folder);
        done(answer);
    }
    // The other two choosers answer with nothing, as if cancelled, so a call to them ends at once
    // instead of waiting for a user.
    void chooseFile(QWidget*, Done done) override { done({}); }
    void chooseFolder(QWidget*, const QString&, Done done) override { done({}); }

    QList<QUrl> answer;
    std::vector<bool> asked;
};

// One site's folder view, connected, listing the folders of `listings` (others are empty).
class Pane {
public:
    // The script gets its replies before the model is built on script.api(), and the model
    // connects before the view is made. A view built earlier would start on a browser without a
    // listing, and the tests that begin in /home/me would not find its entries.
    explicit Pane(Protocol protocol = Protocol::sftp, std::map<std::string, std::vector<Entry>> listings = {})
        : listings_(std::move(listings)) {
        scriptBasics(script, {scriptedSite("s1", protocol)});
        // The reply says encrypted for each protocol but plain FTP, in step with the warning bar
        // that one test looks for.
        always(script, "connect", okReply(Json{{"conn", 3}, {"encrypted", protocol != Protocol::ftp}}));
        // The handler captures `this` and runs on the pool, so it may touch nothing but members
        // that are still alive and either atomic or guarded by the mutex.
        script.handle("conn.list", [this](const Json& request) -> ScriptedCore::Reply {
            const std::string path = request["params"]["path"].get<std::string>();
            // Held back, boundedly, while a test looks at the listing in progress.
            for (int i = 0; i < 2000 && path == "/slow" && !release.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The lock is taken after the wait, so a held /slow does not block the listing of
            // another folder meanwhile. The wait itself ends after at most 2000 turns of 5 ms,
            // about ten seconds, even if nobody sets `release`.
            std::lock_guard lock(mutex_);
            const auto it = listings_.find(path);
            // A path missing from the map lists as an empty folder and not as an error. That lets
            // tests go to made-up paths such as /a/b or /empty without scripting them.
            return okReply(Json(it == listings_.end() ? std::vector<Entry>{} : it->second));
        });
        always(script, "conn.mkdir", R"({"ok":null})");
        always(script, "conn.rename", R"({"ok":null})");
        always(script, "conn.delete", R"({"ok":null})");
        // Each upload is answered with the next number: 1, 2, 3 and so on. The counter sits behind
        // a shared_ptr because an atomic cannot be copied, while a handler stored in a
        // std::function must be; copies of the handler then share one count.
        script.handle("transfers.upload",
                      [n = std::make_shared<std::atomic<int>>(0)](const Json&) -> ScriptedCore::Reply {
                          return okReply(++*n);
                      });
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        browser = model->browser(scriptedSite("s1", protocol));
        // The result is kept instead of asserted, since a fatal gtest assertion cannot be used in
        // a constructor. Each test has to check `connected` itself before it relies on the
        // listing.
        connected = finishes(browser->connect());
        content = std::make_unique<BrowserContent>(browser, *model);
        content->resize(720, 420);
        content->show();
        // Visibility and geometry checks need a window that is really on screen, so tests of those
        // assert `shown` as well.
        shown = QTest::qWaitForWindowExposed(content.get());
    }
    // A reload may still run on the pool when the test ends, and the script's handlers read this
    // pane's members: let that work end before any member is destroyed.
    ~Pane() {
        // The order matters. Setting `release` frees a listing still held at /slow, which would
        // otherwise keep waitForDone waiting for up to ten seconds. The view goes next because it
        // was built on the model, then the model, and last the pool is drained.
        release = true;
        content.reset();
        model.reset();
        platform.pool->waitForDone();
    }

    // Lists `path` and waits for it.
    [[nodiscard]] bool go(const char* path) { return finishes(browser->load(QString::fromUtf8(path))); }

    // The view's window active again; a closed dialog may still hold the activation here.
    [[nodiscard]] bool active() {
        // Keyboard focus and hasFocus() depend on the active window, so tests call this before
        // sending keys to the table and again after a dialog has closed.
        content->activateWindow();
        return settle([&] { return QApplication::activeWindow() == content.get(); });
    }

    // Ids are built from folder names and can repeat: in /x/x two crumbs are called crumb-x and
    // this returns just one of them. Use the crumbPath property where the difference matters.
    [[nodiscard]] QToolButton* crumb(const QString& id) const { return content->findChild<QToolButton*>(id); }

    // The crumbs in order: their ids, accessible names and texts.
    [[nodiscard]] QStringList crumbs() const {
        // Each crumb becomes "id|accessible name|text", for example "crumb-R&D|R&D|R&&D". The
        // prefix test leaves out the other tool buttons in the view, such as those of a toolbar.
        QStringList out;
        for (const QToolButton* b : content->findChildren<QToolButton*>())
            if (b->objectName().startsWith(QLatin1String("crumb-")))
                out << b->objectName() + "|" + b->accessibleName() + "|" + b->text();
        return out;
    }

    // A hidden placeholder counts as none, so nullptr means that the user sees no placeholder,
    // whether or not the widget exists.
    [[nodiscard]] EmptyStateWidget* placeholder() const {
        auto* state = content->findChild<EmptyStateWidget*>();
        return state && state->isVisible() ? state : nullptr;
    }
    [[nodiscard]] bool spinning() const {
        auto* bar = content->findChild<QProgressBar*>();
        return bar && bar->isVisible();
    }

    // Gives one string parameter of each request to `method`, in the order recorded. The parameter
    // must be present and hold a string, because the JSON conversion throws otherwise.
    [[nodiscard]] QStringList sent(const std::string& method, const char* param) const {
        QStringList out;
        for (const Json& r : script.requestsOf(method)) out << QString::fromStdString(r["params"][param].get<std::string>());
        return out;
    }

    // A path that is not listed gives a default Entry instead of a failure. A mistyped path
    // therefore shows up later, as a wrong name or title in the dialog.
    [[nodiscard]] Entry listed(const char* path) const {
        for (const Entry& e : browser->entries())
            if (e.path == QString::fromUtf8(path)) return e;
        return {};
    }

    // Written by the test and read by the listing handler on a pool thread, hence atomic.
    std::atomic<bool> release{false};
    // Fixes the locale before the model and the view are created, so that the expected English
    // texts and sizes such as "0 bytes" do not depend on the machine.
    LocaleScope locale{QStringLiteral("en_US")};
    TestPlatform platform;
    ScriptedCore script;
    std::unique_ptr<AppModel> model;
    // Obtained from the model and not owned here; the destructor of the pane resets the model, so
    // do not keep this pointer beyond the pane.
    BrowserModel* browser = nullptr;
    bool connected = false;
    bool shown = false;
    std::unique_ptr<BrowserContent> content;

private:
    // Declared last, these two would be destroyed first, while the script that calls into them
    // still exists. The drained pool in the destructor is what keeps a late handler from reading
    // them.
    std::mutex mutex_;
    std::map<std::string, std::vector<Entry>> listings_;
};

// The view stands in /home/me once connected, so tests that pass this listing find one folder and
// three files without calling go().
const std::map<std::string, std::vector<Entry>> homeListing{
    {"/home/me", {entry("/home/me/dir", EntryKind::dir), entry("/home/me/a.txt"), entry("/home/me/b.txt"),
                  entry("/home/me/c.txt")}},
    {"/home/me/dir", {entry("/home/me/dir/inner.txt")}},
};

// Builds a fresh pane for each protocol, because the bar depends on the protocol the site was
// opened with.
TEST(BrowserContentTest, OnlyPlainFtpShowsTheWarningBar) {
    struct Case {
        const char* name;
        Protocol protocol;
        bool bar;
    };
    const Case cases[] = {{"SFTP", Protocol::sftp, false},
                          {"FTPS", Protocol::ftpsExplicit, false},
                          {"FTPS (implicit)", Protocol::ftpsImplicit, false},
                          {"FTP", Protocol::ftp, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pane pane(c.protocol);
        ASSERT_TRUE(pane.connected);
        // For encrypted protocols the bar must not exist at all; a bar that is merely hidden would
        // fail the comparison.
        auto* bar = pane.content->findChild<QWidget*>(QStringLiteral("plainFtpBar"));
        ASSERT_EQ(bar != nullptr, c.bar);
        if (!bar) continue;
        EXPECT_TRUE(bar->isVisible());
        // Above the breadcrumbs.
        EXPECT_LT(bar->mapTo(pane.content.get(), QPoint(0, 0)).y(),
                  pane.crumb("crumb-root")->mapTo(pane.content.get(), QPoint(0, 0)).y());
        // Labels without text are skipped, and the rest must be exactly this one sentence. A
        // second label with words would fail as much as a changed wording.
        QStringList texts;
        for (const QLabel* label : bar->findChildren<QLabel*>())
            if (!label->text().isEmpty()) texts << label->text();
        EXPECT_EQ(texts, QStringList{"Not encrypted. Anyone on the network can read the password and files."});
    }
}

TEST(BrowserContentTest, CrumbsNameEveryFolderOfThePath) {
    struct Case {
        const char* path;
        QStringList crumbs;
        QStringList paths;
    };
    // The text of a button doubles the ampersand, since Qt takes a single one as the mark of a
    // shortcut letter: R&D needs "R&&D" to be drawn as R&D. Id, accessible name and path keep the
    // plain name. The /x/x case has two crumbs alike in all but their path.
    const Case cases[] = {
        {"/", {"crumb-root|Root folder|"}, {"/"}},
        {"/a/b", {"crumb-root|Root folder|", "crumb-a|a|a", "crumb-b|b|b"}, {"/", "/a", "/a/b"}},
        {"/x/x", {"crumb-root|Root folder|", "crumb-x|x|x", "crumb-x|x|x"}, {"/", "/x", "/x/x"}},
        {"/R&D/<b>", {"crumb-root|Root folder|", "crumb-R&D|R&D|R&&D", "crumb-<b>|<b>|<b>"}, {"/", "/R&D", "/R&D/<b>"}},
    };
    Pane pane;
    ASSERT_TRUE(pane.connected && pane.shown);
    // Both colours are read from the palette of the view, so the checks hold under any theme.
    const QColor primary = pane.content->palette().color(QPalette::WindowText);
    const QColor accent = pane.content->palette().color(QPalette::Highlight);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(pane.go(c.path));
        EXPECT_EQ(pane.crumbs(), c.crumbs);
        QStringList paths;
        const auto buttons = pane.content->findChildren<QToolButton*>();
        for (const QToolButton* b : buttons)
            if (b->objectName().startsWith(QLatin1String("crumb-"))) paths << b->property("crumbPath").toString();
        EXPECT_EQ(paths, c.paths);
        // Only the folder shown is semibold in the primary colour; the way back is in the accent.
        for (const QToolButton* b : buttons) {
            if (!b->objectName().startsWith(QLatin1String("crumb-"))) continue;
            // The last crumb is told by its path and not by its id: in /x/x both folders have the
            // id crumb-x, but just one has the path "/x/x".
            const bool last = b->property("crumbPath").toString() == c.paths.back();
            EXPECT_EQ(b->font().weight(), last ? QFont::DemiBold : QFont::Normal) << b->objectName().toStdString();
            EXPECT_EQ(b->palette().color(QPalette::ButtonText), last ? primary : accent);
            EXPECT_EQ(b->toolTip(), b->accessibleName());
        }
    }
}

TEST(BrowserContentTest, ACrumbListsItsFolderAndTheLastOneRelists) {
    Pane pane;
    ASSERT_TRUE(pane.connected && pane.shown);
    ASSERT_TRUE(pane.go("/home/me/dir"));
    // Clicking the last crumb leaves the path as it is, so the path cannot show that anything
    // happened. The number of list requests is taken beforehand to compare with.
    const auto lists = pane.script.requestsOf("conn.list").size();
    pane.crumb("crumb-dir")->click();
    // Both halves are needed: before the request goes out the browser may not be loading yet, and
    // once the request is counted its reply may not have been applied.
    ASSERT_TRUE(settle([&] { return pane.script.requestsOf("conn.list").size() > lists && !pane.browser->loading(); }));
    EXPECT_EQ(pane.sent("conn.list", "path").back(), "/home/me/dir");
    pane.crumb("crumb-home")->click();
    ASSERT_TRUE(settle([&] { return pane.browser->path() == "/home"; }));
    pane.crumb("crumb-root")->click();
    ASSERT_TRUE(settle([&] { return pane.browser->path() == "/"; }));
}

TEST(BrowserContentTest, APathChangeScrollsTheLastCrumbIntoView) {
    Pane pane;
    ASSERT_TRUE(pane.connected && pane.shown);
    // Narrow enough that the crumbs of the long path below do not fit and the bar has to scroll.
    pane.content->resize(260, 300);
    auto* bar = pane.content->findChild<BreadcrumbBar*>();
    ASSERT_TRUE(bar);
    ASSERT_TRUE(pane.go("/a-rather-long-folder-name/another-long-folder-name/x/x"));
    QScrollBar* scroll = bar->horizontalScrollBar();
    // The scroll range is known only after the new crumbs are laid out, so this waits. Without
    // maximum() > 0, a bar that has not been laid out would pass at once with 0 equal to 0.
    ASSERT_TRUE(settle([&] { return scroll->maximum() > 0 && scroll->value() == scroll->maximum(); }));
    QToolButton* last = bar->lastCrumb();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->property("crumbPath"), "/a-rather-long-folder-name/another-long-folder-name/x/x");
    // The crumb is mapped into viewport coordinates and must lie wholly inside; a crumb cut off at
    // the edge fails.
    const QRect shown = bar->viewport()->rect();
    EXPECT_TRUE(shown.contains(QRect(last->mapTo(bar->viewport(), QPoint(0, 0)), last->size())));
}

TEST(BrowserContentTest, PlaceholdersFollowLoadingEntriesAndTheFilter) {
    Pane pane(Protocol::sftp, homeListing);
    ASSERT_TRUE(pane.connected && pane.shown);
    EXPECT_EQ(pane.placeholder(), nullptr);
    EXPECT_FALSE(pane.spinning());

    // A filter that hides every entry; the field and the model follow each other.
    QTest::keyClicks(pane.content->filterField(), "zz");
    // Typing updates the model at once, without a wait. Below, setSearch("") goes the other way
    // and must empty the field.
    EXPECT_EQ(pane.browser->search(), "zz");
    ASSERT_TRUE(pane.placeholder());
    EXPECT_EQ(pane.placeholder()->titleLabel()->text(), QStringLiteral("No Results for \u201Czz\u201D"));
    EXPECT_EQ(pane.placeholder()->descriptionLabel()->text(), "Check the spelling or try a new search.");
    pane.browser->setSearch("");
    EXPECT_EQ(pane.content->filterField()->text(), "");
    EXPECT_EQ(pane.placeholder(), nullptr);

    // An empty folder says so whatever the filter holds.
    pane.browser->setSearch("zz");
    // The filter is still "zz", which would also leave nothing to show, so the title checked here
    // proves that an empty folder wins over a filter without results.
    ASSERT_TRUE(pane.go("/empty"));
    ASSERT_TRUE(pane.placeholder());
    EXPECT_EQ(pane.placeholder()->titleLabel()->text(), "This folder is empty");
    EXPECT_FALSE(pane.placeholder()->descriptionLabel()->isVisible());

    // Listing an empty folder shows progress; clicks still reach the table under the placeholder.
    auto slow = pane.browser->load("/slow");
    // The handler holds the reply to /slow, so the browser stays in the loading state while the
    // next checks run.
    ASSERT_TRUE(settle([&] { return pane.browser->loading(); }));
    EXPECT_TRUE(pane.spinning());
    EXPECT_EQ(pane.placeholder(), nullptr);
    // The hit test runs in the coordinates of the table's parent, which are also those of
    // geometry(). An item view gets its mouse events through its viewport, so that is the widget
    // to find; a placeholder that took the mouse would be found instead.
    QWidget* listing = pane.content->table()->parentWidget();
    const QPoint middle = pane.content->table()->geometry().center();
    EXPECT_EQ(listing->childAt(middle), pane.content->table()->viewport());
    // Has to come before the wait, as the listing does not end by itself until the time limit of
    // the handler.
    pane.release = true;
    ASSERT_TRUE(finishes(slow));
    EXPECT_FALSE(pane.spinning());
    EXPECT_EQ(pane.placeholder()->titleLabel()->text(), "This folder is empty");

    // A folder listed again keeps its rows and gets no progress.
    pane.browser->setSearch("");
    // The filter was cleared just before, because "zz" would hide the rows of /home/me too and
    // bring up the placeholder that this part expects to be absent.
    ASSERT_TRUE(pane.go("/home/me"));
    auto again = pane.browser->load("/home/me");
    EXPECT_TRUE(pane.browser->loading());
    EXPECT_FALSE(pane.spinning());
    EXPECT_EQ(pane.placeholder(), nullptr);
    // Waiting here lets the second listing finish before the pane goes away.
    ASSERT_TRUE(finishes(again));
}

TEST(BrowserContentTest, KeysFilterGoUpAndAskToRenameOrDelete) {
    Pane pane(Protocol::sftp, homeListing);
    ASSERT_TRUE(pane.connected && pane.active());
    EntryTable* table = pane.content->table();
    table->setFocus();

    // Ctrl+F goes to the filter field, where Backspace and Delete edit the text.
    QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
    // Focus has moved from the table to the field, so the keys that follow must act as text
    // editing although the same keys are shortcuts of the view.
    ASSERT_TRUE(pane.content->filterField()->hasFocus());
    QTest::keyClicks(pane.content->filterField(), "txt");
    QTest::keyClick(pane.content->filterField(), Qt::Key_Backspace);
    QTest::keyClick(pane.content->filterField(), Qt::Key_Home);
    QTest::keyClick(pane.content->filterField(), Qt::Key_Delete);
    // "txt" loses its last letter to Backspace, then its first to Home and Delete, which leaves
    // "x". Had Backspace worked as the shortcut, the path checked below would be /home.
    EXPECT_EQ(pane.browser->search(), "x");
    EXPECT_TRUE(shownAlerts().isEmpty());
    EXPECT_EQ(pane.browser->path(), "/home/me");
    pane.browser->setSearch("");

    // Delete and F2 with nothing selected: nothing.
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Delete);
    QTest::keyClick(table, Qt::Key_F2);
    EXPECT_TRUE(shownAlerts().isEmpty());

    // Two selected: F2 does nothing, Delete asks about both.
    pane.browser->setSelection({"/home/me/a.txt", "/home/me/b.txt"});
    // Renaming needs exactly one entry, so F2 is ignored for two just as for none.
    QTest::keyClick(table, Qt::Key_F2);
    EXPECT_TRUE(shownAlerts().isEmpty());
    QTest::keyClick(table, Qt::Key_Delete);
    AlertDialog* alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), "Delete 2 items?");
    EXPECT_EQ(pane.content->deleting().size(), 2);
    // Taken before the click, so that the listing which follows the deletion can be told from the
    // earlier ones.
    const auto listsBefore = pane.script.count("conn.list");
    buttonOf(alert, "Delete")->click();
    // Done once the folder is listed again.
    ASSERT_TRUE(settle([&] { return pane.script.count("conn.list") > listsBefore && !pane.browser->loading(); }));
    // One request goes out per entry. Confirming has also emptied deleting(), the field that keeps
    // the dialog open.
    EXPECT_EQ(pane.sent("conn.delete", "path"), (QStringList{"/home/me/a.txt", "/home/me/b.txt"}));
    EXPECT_TRUE(pane.content->deleting().isEmpty());

    // One selected: F2 renames it.
    ASSERT_TRUE(pane.active());
    pane.browser->setSelection({"/home/me/c.txt"});
    table->setFocus();
    QTest::keyClick(table, Qt::Key_F2);
    alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), "Rename");
    EXPECT_EQ(alert->textField()->text(), "c.txt");
    // Escape typed in the field reaches the dialog and cancels it, which must clear renaming() as
    // well.
    QTest::keyClick(alert->textField(), Qt::Key_Escape);
    EXPECT_FALSE(pane.content->renaming());

    // Backspace and Alt+Up go to the parent folder; at the root they do nothing.
    ASSERT_TRUE(pane.active());
    table->setFocus();
    QTest::keyClick(table, Qt::Key_Backspace);
    ASSERT_TRUE(settle([&] { return pane.browser->path() == "/home"; }));
    QTest::keyClick(table, Qt::Key_Up, Qt::AltModifier);
    ASSERT_TRUE(settle([&] { return pane.browser->path() == "/"; }));
    // Counted at the root, where there is no parent: Backspace must not even list the same folder
    // again.
    const auto lists = pane.script.count("conn.list");
    QTest::keyClick(table, Qt::Key_Backspace);
    EXPECT_EQ(pane.script.count("conn.list"), lists);
}

TEST(BrowserContentTest, ViewActionsHoldEachKeyOnce) {
    Pane pane;
    // Qt treats a key held by two enabled actions in the same scope as ambiguous and triggers
    // neither, so a shortcut added to a second action would silently stop working.
    const QList<QAction*> actions = pane.content->viewActions();
    EXPECT_TRUE(actions.contains(pane.content->toolbar()->refreshAction()));
    EXPECT_TRUE(actions.contains(pane.content->toolbar()->newFolderAction()));
    QStringList keys;
    for (const QAction* a : actions)
        for (const QKeySequence& k : a->shortcuts()) keys << k.toString();
    // These are the portable spellings that QKeySequence::toString() gives by default, hence "Del"
    // and not "Delete".
    for (const char* key : {"F2", "Del", "Ctrl+F", "Backspace", "Alt+Up"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(keys.count(key), 1);
    }
}

TEST(BrowserContentTest, DeleteTitlesNameOneEntryOrCountThem) {
    const Entry report = entry("/r/report.txt");
    EXPECT_EQ(BrowserContent::deleteTitle({report}), QStringLiteral("Delete \u201Creport.txt\u201D?"));
    EXPECT_EQ(BrowserContent::deleteTitle({report, entry("/r/a"), entry("/r/b")}), "Delete 3 items?");

    Pane pane(Protocol::sftp, homeListing);
    ASSERT_TRUE(pane.connected);
    // A request with no entries opens nothing, so the toolbar may send an empty selection.
    emit pane.content->toolbar()->deleteRequested({});
    EXPECT_TRUE(shownAlerts().isEmpty());
    emit pane.content->table()->deleteRequested({pane.listed("/home/me/a.txt")});
    AlertDialog* alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), QStringLiteral("Delete \u201Ca.txt\u201D?"));
    // The message must be the shared confirmation text for the same entries, so a change in
    // deleteConfirmationText() needs no change here.
    EXPECT_EQ(alert->messageLabel()->text(), deleteConfirmationText({pane.listed("/home/me/a.txt")}));
    EXPECT_EQ(buttonNames(alert), (QStringList{"Delete", "Cancel"}));

    // Return and Escape keep the files.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        emit pane.content->table()->deleteRequested({pane.listed("/home/me/a.txt")});
        alert = shownAlert();
        ASSERT_TRUE(alert);
        // The key goes to the dialog itself. Return must not confirm, so Delete cannot be the
        // default button; in the dialogs with a text field Return does confirm.
        QTest::keyClick(alert, key);
        EXPECT_TRUE(shownAlerts().isEmpty());
        EXPECT_TRUE(pane.content->deleting().isEmpty());
    }
    // Requests are sent from the pool, so a count of zero means something only once the pool has
    // nothing left to do.
    ASSERT_TRUE(idle(*pane.platform.pool));
    EXPECT_EQ(pane.script.count("conn.delete"), 0u);
}

TEST(BrowserContentTest, NewFolderAndRenameDialogsReachTheCore) {
    Pane pane(Protocol::sftp, homeListing);
    ASSERT_TRUE(pane.connected);

    // Each start of the new-folder dialog has an empty field, even after one cancelled with text.
    emit pane.content->toolbar()->newFolderRequested();
    AlertDialog* alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), "New folder");
    EXPECT_EQ(alert->textField()->placeholderText(), "Folder name");
    EXPECT_EQ(buttonNames(alert), (QStringList{"Create", "Cancel"}));
    QTest::keyClicks(alert->textField(), "draft");
    // newName() follows the field with each key, before anything is confirmed. After the cancelled
    // dialog both must be empty again.
    EXPECT_EQ(pane.content->newName(), "draft");
    buttonOf(alert, "Cancel")->click();
    EXPECT_FALSE(pane.content->creating());
    emit pane.content->table()->newFolderRequested();
    alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->textField()->text(), "");
    EXPECT_EQ(pane.content->newName(), "");
    QTest::keyClicks(alert->textField(), "R&D");
    auto lists = pane.script.count("conn.list");
    // Return confirms from the text field and closes the dialog at once, while the request and the
    // new listing follow later.
    QTest::keyClick(alert->textField(), Qt::Key_Return);
    EXPECT_FALSE(pane.content->creating());
    ASSERT_TRUE(settle([&] { return pane.script.count("conn.list") > lists && !pane.browser->loading(); }));
    // The name is joined to the current folder: /home/me and R&D give /home/me/R&D, with a single
    // ampersand. The one-element list also shows that the cancelled "draft" was never sent.
    EXPECT_EQ(pane.sent("conn.mkdir", "path"), QStringList{"/home/me/R&D"});

    emit pane.content->toolbar()->renameRequested(pane.listed("/home/me/a.txt"));
    alert = shownAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->windowTitle(), "Rename");
    EXPECT_EQ(alert->textField()->placeholderText(), "Name");
    EXPECT_EQ(buttonNames(alert), (QStringList{"Rename", "Cancel"}));
    EXPECT_EQ(pane.content->renaming()->path, "/home/me/a.txt");
    // The field opens holding the old name. Selecting it makes the typed text replace it instead
    // of adding to it.
    alert->textField()->selectAll();
    QTest::keyClicks(alert->textField(), "z.txt");
    lists = pane.script.count("conn.list");
    QTest::keyClick(alert->textField(), Qt::Key_Return);
    ASSERT_TRUE(settle([&] { return pane.script.count("conn.list") > lists && !pane.browser->loading(); }));
    // Both ends of the rename are full paths: just the last part changes, and the file stays in
    // its folder.
    const Json renamed = pane.script.requestsOf("conn.rename").front()["params"];
    EXPECT_EQ(renamed["from"], "/home/me/a.txt");
    EXPECT_EQ(renamed["to"], "/home/me/z.txt");
    EXPECT_FALSE(pane.content->renaming());
}

TEST(BrowserContentTest, AFieldClearedElsewhereClosesItsDialog) {
    Pane pane(Protocol::sftp, homeListing);
    ASSERT_TRUE(pane.connected);
    const Entry file = pane.listed("/home/me/a.txt");
    // Each case opens a dialog through the view, clears the field behind it from outside, and
    // tells whether the field is empty.
    struct Case {
        const char* name;
        std::function<void()> open;
        std::function<void()> clear;
        std::function<bool()> cleared;
    };
    BrowserContent& c = *pane.content;
    const Case cases[] = {
        {"new folder", [&] { c.startNewFolder(); }, [&] { c.setCreating(false); }, [&] { return !c.creating(); }},
        {"rename", [&] { c.startRename(file); }, [&] { c.setRenaming(std::nullopt); }, [&] { return !c.renaming(); }},
        {"delete", [&] { c.askDelete({file}); }, [&] { c.setDeleting({}); }, [&] { return c.deleting().isEmpty(); }},
        {"info", [&] { c.showInfo(file); }, [&] { c.setInfo(std::nullopt); }, [&] { return !c.info(); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.open();
        // Counts visible dialogs of any class, since the info sheet is not an AlertDialog and
        // shownAlerts() would miss it.
        const auto dialogs = [] {
            int n = 0;
            for (QWidget* w : QApplication::topLevelWidgets())
                if (qobject_cast<QDialog*>(w) && w->isVisible()) ++n;
            return n;
        };
        EXPECT_EQ(dialogs(), 1);
        EXPECT_FALSE(k.cleared());
        // The dialog has to be gone when the setter returns; no event loop runs between this line
        // and the count.
        k.clear();
        EXPECT_EQ(dialogs(), 0);
        EXPECT_TRUE(k.cleared());
    }
    // Clearing a field counts as a cancel: neither a folder nor a deletion was asked for.
    EXPECT_TRUE(pane.script.requestsOf("conn.mkdir").empty());
    EXPECT_TRUE(pane.script.requestsOf("conn.delete").empty());
}

TEST(BrowserContentTest, TheInfoSheetShowsWhileInfoHoldsAnEntry) {
    Pane pane(Protocol::sftp, homeListing);
    ASSERT_TRUE(pane.connected);
    emit pane.content->table()->infoRequested(pane.listed("/home/me/a.txt"));
    auto* sheet = pane.content->findChild<InfoSheet*>();
    ASSERT_TRUE(sheet && sheet->isVisible());
    EXPECT_EQ(sheet->entry().path, "/home/me/a.txt");
    // Another entry gets its own sheet.
    emit pane.content->toolbar()->infoRequested(pane.listed("/home/me/b.txt"));
    // The sheet of the first entry may still exist as a hidden child, so the visible ones are
    // collected instead of taking the first one found.
    QList<InfoSheet*> visible;
    for (InfoSheet* s : pane.content->findChildren<InfoSheet*>())
        if (s->isVisible()) visible << s;
    ASSERT_EQ(visible.size(), 1);
    EXPECT_EQ(visible.front()->entry().path, "/home/me/b.txt");
    // Closing the sheet by hand must clear info() too, so the field and the sheet agree in both
    // directions.
    visible.front()->reject();
    EXPECT_FALSE(pane.content->info());
}

TEST(BrowserContentTest, TheErrorAlertFollowsTheModelsAlert) {
    Pane pane;
    ASSERT_TRUE(pane.connected);
    pane.browser->setAlert(QStringLiteral("<b>No</b> & more"));
    // The alert need not appear within setAlert(), so this waits for it.
    ASSERT_TRUE(settle([] { return shownAlert() != nullptr; }));
    AlertDialog* alert = shownAlert();
    EXPECT_EQ(alert->windowTitle(), "Something went wrong");
    EXPECT_EQ(alert->messageLabel()->text(), "<b>No</b> & more");
    EXPECT_EQ(alert->messageLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(buttonNames(alert), QStringList{"OK"});
    buttonOf(alert, "OK")->click();
    // OK hands the dismissal back to the model; if the model kept the alert, the two would
    // disagree.
    EXPECT_EQ(pane.browser->alert(), std::nullopt);

    // The same text again shows it again; cleared elsewhere, it goes.
    pane.browser->setAlert(QStringLiteral("<b>No</b> & more"));
    ASSERT_TRUE(settle([] { return shownAlert() != nullptr; }));
    pane.browser->setAlert(std::nullopt);
    ASSERT_TRUE(settle([] { return shownAlerts().isEmpty(); }));

    // A name the model refuses at once: its alert outlives the dialog whose button raised it.
    pane.content->startNewFolder();
    alert = shownAlert();
    ASSERT_TRUE(alert);
    // A slash would make the name a path of two parts, so the model refuses it without asking the
    // core.
    QTest::keyClicks(alert->textField(), "a/b");
    QTest::keyClick(alert->textField(), Qt::Key_Return);
    // shownAlert() gives nullptr while two alerts are open, so this also waits for the new-folder
    // dialog to be gone.
    ASSERT_TRUE(settle([] { return shownAlert() && shownAlert()->windowTitle() == "Something went wrong"; }));
    ASSERT_TRUE(idle(*pane.platform.pool));
    // Looked up again after the pool is idle, to catch an error alert that is shown briefly and
    // then closed together with the first dialog.
    ASSERT_TRUE(shownAlert());
    EXPECT_EQ(shownAlert()->messageLabel()->text(), unsafeNameAlert);
    EXPECT_TRUE(pane.script.requestsOf("conn.mkdir").empty());
}

TEST(BrowserContentTest, ClosingTheViewTakesItsDialogsAlong) {
    Pane pane;
    ASSERT_TRUE(pane.connected);
    pane.content->startNewFolder();
    ASSERT_EQ(shownAlerts().size(), 1);
    // The destructor of the pane resets this pointer once more, which does nothing on an empty
    // one.
    pane.content.reset();
    EXPECT_TRUE(shownAlerts().isEmpty());
}

class DropTest : public ::testing::Test {
protected:
    // Sends a drag with `data` over the view, then drops it; gives whether the entry and the drop
    // were accepted.
    std::pair<bool, bool> drop(QWidget* target, QMimeData* data) {
        const QPoint at = target->rect().center();
        // The source offers both copy and move, as file managers do. The view has to choose copy,
        // since after a move the source may remove the originals.
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        // Moving over the view answers as entering did.
        QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &move);
        EXPECT_EQ(move.isAccepted(), enter.isAccepted());
        // The events merely point to `data`, so it stays with the caller and must outlive this
        // call. Sending is synchronous, so a stack object will do.
        QDropEvent dropped(at, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        EXPECT_TRUE(!dropped.isAccepted() || dropped.dropAction() == Qt::CopyAction);
        return {enter.isAccepted(), dropped.isAccepted()};
    }

    Pane pane;
    TempDir dir;
};

TEST_F(DropTest, ThreeLocalFilesMakeOneUploadInOrder) {
    ASSERT_TRUE(pane.connected);
    // The order c, a, b is not alphabetical, so any sorting on the way to the core would show.
    const QList<QUrl> files{QUrl::fromLocalFile(dir.qpath("c")), QUrl::fromLocalFile(dir.qpath("a")),
                            QUrl::fromLocalFile(dir.qpath("b"))};
    // The table covers much of the view and has its own drop handling, so a drop on its viewport
    // must give the same result as one on the view.
    for (QWidget* target : {static_cast<QWidget*>(pane.content.get()), pane.content->table()->viewport()}) {
        SCOPED_TRACE(target->metaObject()->className());
        const auto before = pane.script.count("transfers.upload");
        QMimeData data;
        QList<QUrl> urls = files;
        // The remote address goes between c and a. It must be skipped without making the view
        // refuse the whole drop and without disturbing the order of the rest.
        urls.insert(1, QUrl(QStringLiteral("https://example.test/remote")));
        data.setUrls(urls);
        EXPECT_EQ(drop(target, &data), std::make_pair(true, true));
        ASSERT_TRUE(settle([&] { return pane.script.count("transfers.upload") == before + 3; }));
        // Requests pile up over both turns: the second starts with three already recorded, and
        // mid(3) leaves its own three.
        const QStringList locals = pane.sent("transfers.upload", "local").mid(int(before));
        EXPECT_EQ(locals, (QStringList{dir.qpath("c"), dir.qpath("a"), dir.qpath("b")}));
        // The target is the folder shown plus the file's own name, so b goes to /home/me/b.
        EXPECT_EQ(pane.sent("transfers.upload", "remote").back(), "/home/me/b");
    }
}

TEST_F(DropTest, DragsFromOwnTableAndRemoteUrlsAreRefused) {
    ASSERT_TRUE(pane.connected);
    struct Case {
        const char* name;
        bool own;
        QList<QUrl> urls;
    };
    // The first case does carry a local file, so it is the marker format and not the missing URL
    // that gets it refused.
    const Case cases[] = {
        {"olvex's own drag", true, {QUrl::fromLocalFile(dir.qpath("copy"))}},
        {"no local file", false, {QUrl(QStringLiteral("https://example.test/x"))}},
        {"no URL", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMimeData data;
        if (!c.urls.isEmpty()) data.setUrls(c.urls);
        if (c.own) data.setData(QString::fromLatin1(ownDragFormat), "1");
        if (c.urls.isEmpty()) data.setText("words");
        EXPECT_EQ(drop(pane.content.get(), &data), std::make_pair(false, false));
    }
    ASSERT_TRUE(idle(*pane.platform.pool));
    EXPECT_EQ(pane.script.count("transfers.upload"), 0u);
}

TEST_F(DropTest, TheImporterUploadsWhatWasChosenAndCancelDoesNothing) {
    ASSERT_TRUE(pane.connected);
    // Lives inside the test body and so is gone before the pane of the fixture is destroyed.
    FakePicker picker;
    emit pane.content->toolbar()->uploadRequested(false);
    // The picker still has an empty answer here, so this request is a cancel. It is asked for
    // files, and importing() is already false again when the signal returns.
    EXPECT_EQ(picker.asked, std::vector<bool>{false});
    EXPECT_FALSE(pane.content->importing());
    EXPECT_EQ(pane.content->importKind(), ImportKind::files);

    picker.answer = {QUrl::fromLocalFile(dir.qpath("folder"))};
    emit pane.content->toolbar()->uploadRequested(true);
    EXPECT_EQ(picker.asked, (std::vector<bool>{false, true}));
    // The kind of the last request remains readable after the chooser has closed.
    EXPECT_EQ(pane.content->importKind(), ImportKind::folder);
    ASSERT_TRUE(settle([&] { return pane.script.count("transfers.upload") == 1; }));
    EXPECT_EQ(pane.sent("transfers.upload", "local"), QStringList{dir.qpath("folder")});
    // The upload's reply is applied after the request: only then can an alert or a message show.
    ASSERT_TRUE(idle(*pane.platform.pool));
    EXPECT_TRUE(shownAlerts().isEmpty());
    EXPECT_EQ(pane.model->message(), std::nullopt);
}

TEST(BrowserContentTest, ServerNamesShowVerbatim) {
    // A name of 255 characters would show any shortening, since the row must return it in full.
    const std::string longName(255, 'n');
    const std::string longPath = "/x/x/" + longName;
    Pane pane(Protocol::sftp, {{"/x/x",
                                {entry("/x/x/<b>bold"), entry("/x/x/R&D"), entry(longPath.c_str()),
                                 entry("/x/x/folder", EntryKind::dir), entry("/x/x/plain")}}});
    ASSERT_TRUE(pane.connected && pane.go("/x/x"));
    EXPECT_EQ(pane.crumbs(), (QStringList{"crumb-root|Root folder|", "crumb-x|x|x", "crumb-x|x|x"}));

    const EntryListModel* rows = pane.content->table()->entryModel();
    struct Case {
        QString path;
        QString name;
        QString size;
    };
    const Case cases[] = {
        {"/x/x/<b>bold", "<b>bold", "0 bytes"},
        {"/x/x/R&D", "R&D", "0 bytes"},
        {QString::fromStdString(longPath), QString::fromStdString(longName), "0 bytes"},
        {"/x/x/folder", "folder", QStringLiteral("\u2014")},
        {"/x/x/plain", "plain", "0 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Rows are found by full path, because the path identifies an entry while its name is just
        // what the row displays.
        const QModelIndex name = rows->indexForId(c.path);
        ASSERT_TRUE(name.isValid());
        EXPECT_EQ(name.data().toString(), c.name);
        EXPECT_EQ(name.data(EntryListModel::AccessibilityIdRole).toString(), "entry-" + c.name);
        // A folder shows a dash in place of a size; a file shows its size even when that is zero.
        EXPECT_EQ(name.siblingAtColumn(EntryListModel::SizeColumn).data().toString(), c.size);
    }

    // The names reach the dialogs unchanged too.
    pane.content->startRename(pane.listed("/x/x/R&D"));
    ASSERT_TRUE(shownAlert());
    EXPECT_EQ(shownAlert()->textField()->text(), "R&D");
    // The rename dialog has to go first: with two alerts open, shownAlert() would give nullptr
    // below.
    pane.content->setRenaming(std::nullopt);
    pane.content->askDelete({pane.listed("/x/x/<b>bold")});
    AlertDialog* alert = shownAlert();
    ASSERT_TRUE(alert);
    QStringList titles;
    // Only plain-text labels count, because Qt's automatic format could take the <b> in the name
    // for markup and draw the rest in bold.
    for (const QLabel* label : alert->findChildren<QLabel*>())
        if (label->textFormat() == Qt::PlainText && label->text().startsWith("Delete")) titles << label->text();
    EXPECT_EQ(titles, QStringList{QStringLiteral("Delete \u201C<b>bold\u201D?")});
}

}  // namespace
}  // namespace olvex::app
