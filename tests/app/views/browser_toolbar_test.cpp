// The browser toolbar on the real models over a scripted core: its controls and their identifiers,
// the secondary buttons following the selection, the keys, the sort menu's two-way binding, the
// transfers button and its badge, and the UI-test fixture read strictly from the environment.

#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <optional>

#include "models/app_model.hpp"
#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "views/browser_toolbar.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

// The single character U+2026, so an item that ends in three full stops does not match the
// expected texts.
const QString ellipsis = QStringLiteral("\u2026");

// The texts of a menu's items in order: "|" for a plain divider, "[title]" for a section.
QStringList menuTexts(const QMenu* menu) {
    QStringList texts;
    for (const QAction* a : menu->actions()) {
        // QMenu::addSection also yields a separator action, one that carries a text, so an empty
        // text is what tells a plain divider from a section.
        if (a->isSeparator())
            texts << (a->text().isEmpty() ? QStringLiteral("|") : QLatin1Char('[') + a->text() + QLatin1Char(']'));
        else
            texts << a->text();
    }
    return texts;
}

// Returns the first item with exactly this text, or null when there is none. Callers here use the
// result at once, so the text has to be one the menu holds.
QAction* menuAction(const QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

// Sets environment variables for its lifetime, then restores what was there.
class EnvironmentScope {
public:
    // A value of nullopt removes the variable for the scope's lifetime, which lets a test shield
    // itself from whatever the calling environment holds.
    EnvironmentScope(std::initializer_list<std::pair<const char*, std::optional<QByteArray>>> values) {
        for (const auto& [name, value] : values) {
            // The old value is read before set() overwrites it. A variable that was not set is
            // kept as nullopt, apart from one that was set but empty, so that the destructor can
            // remove it again.
            saved_.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
            set(name, value);
        }
    }
    // Restores in the order of the list, so a name belongs in it once: listed twice, it would end
    // on the first listed value instead of the original. Nested scopes unwind correctly because
    // the inner one is destroyed first.
    ~EnvironmentScope() {
        for (const auto& [name, value] : saved_) set(name.c_str(), value);
    }

private:
    static void set(const char* name, const std::optional<QByteArray>& value) {
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<QByteArray>>> saved_;
};

// Builds a transfer named after its id: transfer(6, running, 2) is "t6", a child of transfer 2.
// Without a parent it is a top-level transfer, the kind the badge counts.
TransferItem transfer(std::uint64_t id, TransferState::Type state, std::optional<std::uint64_t> parent = std::nullopt) {
    TransferItem item;
    item.id = id;
    item.siteId = QStringLiteral("s1");
    item.name = QStringLiteral("t%1").arg(id);
    item.state.type = state;
    item.parentId = parent;
    return item;
}

// Puts a toolbar in a real window over a connected browser whose core replies come from a script.
// Tests change the model or trigger a control, then look at the other side: the controls, the
// toolbar's signals, or the requests the script recorded.
class BrowserToolbarTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // Builds the whole stack anew, so a test can call it again to get other launch arguments than
    // the empty ones of SetUp. Pointers taken from the earlier toolbar, model or script are
    // dangling afterwards. It returns void because the ASSERT macros require that.
    void start(QStringList arguments) {
        // Teardown runs from the user to the used: the window deletes the toolbar while the model
        // it refers to still exists, and the model goes before the script whose api() it was
        // given.
        toolbar = nullptr;
        window.reset();
        model.reset();
        script = std::make_unique<ScriptedCore>();
        scriptBasics(*script, {scriptedSite()});
        // Three entries in this order; the tests rely on a.txt coming before b.txt.
        always(*script, "conn.list",
               okReply(Json(std::vector<Entry>{entry("/home/me/dir", EntryKind::dir), entry("/home/me/a.txt"),
                                               entry("/home/me/b.txt")})));
        // Standing replies, so a test may start several transfers; each download is answered with
        // id 41 and each upload with 42.
        always(*script, "transfers.download", okReply(41));
        always(*script, "transfers.upload", okReply(42));
        model = std::make_unique<AppModel>(platform.make(std::move(arguments), script->api()));
        ASSERT_TRUE(platform.fatals.empty());
        browser = model->browser(scriptedSite());
        // The listing has to be in before a test selects anything, since the buttons act on listed
        // entries.
        ASSERT_TRUE(finishes(browser->connect()));
        ASSERT_EQ(browser->entries().size(), 3);
        window = std::make_unique<QMainWindow>();
        // Created without a parent; addToolBar hands it to the window, which deletes it from then
        // on.
        toolbar = new BrowserToolbar(browser, *model);
        window->addToolBar(toolbar);
        // QToolBar moves actions that do not fit into an extension popup, and the tests click and
        // measure buttons on the bar itself, so the width matters.
        window->resize(900, 200);
    }

    // Looks up by object name and type together, so a right name on an object of another type
    // gives null too. The default finds actions; Add, Sort and the badge are widgets and need
    // their type named.
    template <class T = QAction>
    T* byId(const char* id) const {
        return toolbar->findChild<T*>(QString::fromLatin1(id));
    }

    // The toolbar's action with this text (the ones that have no identifier).
    QAction* byText(const QString& text) const {
        for (QAction* a : toolbar->actions())
            if (a->text() == text) return a;
        return nullptr;
    }

    // Declared first, so the English texts are in force before any other member is built and until
    // the last one is gone. The order of the members below matters as well: they are destroyed in
    // reverse, window before model, model before script.
    LocaleScope locale{QStringLiteral("en_US")};
    TestPlatform platform;
    std::unique_ptr<ScriptedCore> script;
    std::unique_ptr<AppModel> model;
    // Obtained from the model and not deleted here; start() replaces it along with the model.
    BrowserModel* browser = nullptr;
    std::unique_ptr<QMainWindow> window;
    BrowserToolbar* toolbar = nullptr;  // owned by the window
};

// Checks the controls one by one, then their order on the bar, and last the accessors and the
// content of the Add menu.
TEST_F(BrowserToolbarTest, ShowsEachControlWithItsTextAndIdentifier) {
    struct Case {
        const char* id;
        QString text;
    };
    const Case actions[] = {{"refreshButton", "Refresh"},   {"transfersButton", "Transfers"},
                            {"downloadButton", "Download"}, {"renameButton", "Rename"},
                            {"deleteButton", "Delete"},     {"newFolder", "New folder"}};
    for (const Case& c : actions) {
        SCOPED_TRACE(c.id);
        QAction* action = byId(c.id);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), c.text);
        EXPECT_FALSE(action->icon().isNull());
    }
    // These two are tool buttons with a menu, so the identifier is looked for on the widget and
    // the text is read from the accessible name and the tooltip.
    for (const Case& c : {Case{"addMenu", "Add"}, Case{"sortMenu", "Sort"}}) {
        SCOPED_TRACE(c.id);
        auto* button = byId<QToolButton>(c.id);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->accessibleName(), c.text);
        EXPECT_EQ(button->toolTip(), c.text);
        EXPECT_NE(button->menu(), nullptr);
    }
    // "Get info" and "Copy path" have no identifier.
    for (const QString& text : {QStringLiteral("Get info"), QStringLiteral("Copy path")}) {
        SCOPED_TRACE(text.toStdString());
        ASSERT_NE(byText(text), nullptr);
        EXPECT_TRUE(byText(text)->objectName().isEmpty());
        // Both the action and its button are checked, since either could carry an identifier.
        EXPECT_TRUE(toolbar->widgetForAction(byText(text))->objectName().isEmpty());
    }

    // In order: refresh, add, sort, transfers, a divider, then the selection's buttons.
    QStringList order;
    // Reading the accessible name from the widget covers plain actions and the Add and Sort
    // buttons alike. An action that has neither a separator nor a widget adds nothing to the list.
    for (QAction* a : toolbar->actions()) {
        if (a->isSeparator())
            order << QStringLiteral("|");
        else if (QWidget* w = toolbar->widgetForAction(a))
            order << w->accessibleName();
    }
    EXPECT_EQ(order, (QStringList{"Refresh", "Add", "Sort", "Transfers", "|", "Download", "Rename", "Delete",
                                  "Get info", "Copy path"}));
    // Whatever can take the focus has to have a name for a screen reader to announce. Widgets that
    // refuse the focus are exempt, and the class name in the message tells which one failed.
    for (QWidget* w : toolbar->findChildren<QWidget*>()) {
        if (w->focusPolicy() != Qt::NoFocus) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
        }
    }

    EXPECT_EQ(toolbar->refreshAction(), byId("refreshButton"));
    // The order is part of the check: Qt treats the first shortcut as the primary one, the one a
    // menu displays.
    EXPECT_EQ(toolbar->refreshAction()->shortcuts(),
              (QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_R), QKeySequence(Qt::Key_F5)}));
    EXPECT_EQ(toolbar->newFolderAction(), byId("newFolder"));
    EXPECT_EQ(toolbar->newFolderAction()->shortcuts(), QList<QKeySequence>{QKeySequence(Qt::CTRL | Qt::Key_N)});

    QMenu* add = toolbar->addMenu();
    EXPECT_EQ(menuTexts(add), (QStringList{"Upload files" + ellipsis, "Upload folder" + ellipsis, "New folder"}));
    EXPECT_EQ(add->actions()[0]->objectName(), "uploadFiles");
    EXPECT_TRUE(add->actions()[1]->objectName().isEmpty());
    // The menu holds the very action the accessor returns, not a second one with the same text, so
    // its shortcut and enabled state are shared.
    EXPECT_EQ(add->actions()[2], toolbar->newFolderAction());
}

// Two groups of buttons are told apart: those that work on one or more entries, and those that
// need exactly one.
TEST_F(BrowserToolbarTest, TheSelectionButtonsFollowTheSelectionHiddenEntriesIncluded) {
    struct Case {
        const char* name;
        QSet<QString> selection;
        QString search;
        bool any;  // Download, Delete
        bool one;  // Rename, Get info, Copy path
    };
    const Case cases[] = {
        {"nothing", {}, "", false, false},
        {"one entry", {"/home/me/a.txt"}, "", true, true},
        {"two entries", {"/home/me/a.txt", "/home/me/dir"}, "", true, false},
        {"one entry the filter hides", {"/home/me/a.txt"}, "dir", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The filter is set before the selection, so in the last case "dir" already hides a.txt
        // when it gets selected. It still counts as one entry, and both groups are enabled.
        // Setting both values in each round keeps a case from inheriting anything from the one
        // before.
        browser->setSearch(c.search);
        browser->setSelection(c.selection);
        EXPECT_EQ(byId("downloadButton")->isEnabled(), c.any);
        EXPECT_EQ(byId("deleteButton")->isEnabled(), c.any);
        EXPECT_EQ(byId("renameButton")->isEnabled(), c.one);
        EXPECT_EQ(byText("Get info")->isEnabled(), c.one);
        EXPECT_EQ(byText("Copy path")->isEnabled(), c.one);
    }

    // A relisting that drops a selected entry changes what the buttons act on.
    browser->setSearch({});
    // Two paths are selected but the listing holds just a.txt. Rename needs exactly one entry, so
    // being enabled shows that listed entries are counted: counting paths would give two and
    // disable it.
    browser->setSelection({"/home/me/a.txt", "/home/me/gone"});
    EXPECT_TRUE(byId("renameButton")->isEnabled());
}

// Triggers the actions directly and checks what comes out: a signal for delete, rename and info,
// requests to the core for download, and the clipboard for the path.
TEST_F(BrowserToolbarTest, TheSelectionButtonsActOnTheSelectedEntriesInListingOrder) {
    QSignalSpy renames(toolbar, &BrowserToolbar::renameRequested);
    QSignalSpy deletes(toolbar, &BrowserToolbar::deleteRequested);
    QSignalSpy infos(toolbar, &BrowserToolbar::infoRequested);

    // b.txt is hidden by the filter and still goes with the rest.
    browser->setSelection({"/home/me/b.txt", "/home/me/a.txt"});
    browser->setSearch(QStringLiteral("a.txt"));
    byId("deleteButton")->trigger();
    ASSERT_EQ(deletes.size(), 1);
    const auto deleted = deletes[0][0].value<QList<Entry>>();
    ASSERT_EQ(deleted.size(), 2);
    // The entries were selected as b.txt, a.txt and arrive as a.txt, b.txt, so the order comes
    // from the listing.
    EXPECT_EQ(deleted[0].path, "/home/me/a.txt");
    EXPECT_EQ(deleted[1].path, "/home/me/b.txt");
    // Asking is all it does: nothing reaches the core, not even once the pool has run dry.
    ASSERT_TRUE(idle(*platform.pool));
    EXPECT_EQ(script->count("conn.delete"), 0u);

    byId("downloadButton")->trigger();
    // The requests arrive some time after trigger() returns, hence the wait for both before their
    // order is read.
    ASSERT_TRUE(settle([&] { return script->count("transfers.download") == 2; }));
    EXPECT_EQ(script->requestsOf("transfers.download")[0]["params"]["remote"], "/home/me/a.txt");
    EXPECT_EQ(script->requestsOf("transfers.download")[1]["params"]["remote"], "/home/me/b.txt");

    browser->setSelection({"/home/me/b.txt"});
    byId("renameButton")->trigger();
    byText("Get info")->trigger();
    // A known text goes in first, so a path left over from elsewhere cannot make the check below
    // pass.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    byText("Copy path")->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "/home/me/b.txt");
    ASSERT_EQ(renames.size(), 1);
    EXPECT_EQ(renames[0][0].value<Entry>().path, "/home/me/b.txt");
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0][0].value<Entry>().path, "/home/me/b.txt");

    // Should one run with nothing selected, it does nothing.
    browser->setSelection({});
    // The spies still hold one signal each from above and the clipboard still holds the path of
    // b.txt, so any action that did something would show as a changed count or text.
    for (QAction* a : {byId("renameButton"), byId("deleteButton"), byText("Get info"), byText("Copy path")})
        a->trigger();
    EXPECT_EQ(renames.size(), 1);
    EXPECT_EQ(deletes.size(), 1);
    EXPECT_EQ(infos.size(), 1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "/home/me/b.txt");
}

// Sends real key and mouse events to the window, so the shortcuts have to be reachable from there
// and not just be set on the actions.
TEST_F(BrowserToolbarTest, RefreshAndNewFolderAnswerTheirKeys) {
    QSignalSpy creates(toolbar, &BrowserToolbar::newFolderRequested);
    QSignalSpy uploads(toolbar, &BrowserToolbar::uploadRequested);
    window->show();
    window->activateWindow();
    // Qt delivers shortcuts to the active window; keys sent before activation would be lost.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    struct Case {
        const char* name;
        QKeyCombination key;
    };
    for (const Case& c : {Case{"Ctrl+R", Qt::CTRL | Qt::Key_R}, Case{"F5", QKeyCombination(Qt::Key_F5)}}) {
        SCOPED_TRACE(c.name);
        // Connecting already listed the folder, so the check is for one more request than before
        // and not for a total.
        const auto before = script->count("conn.list");
        QTest::keyClick(window.get(), c.key.key(), c.key.keyboardModifiers());
        // The listing's reply, not only its request: the next key must not meet a load in progress.
        ASSERT_TRUE(settle([&] { return script->count("conn.list") == before + 1 && !browser->loading(); }));
        EXPECT_EQ(script->requestsOf("conn.list").back()["params"]["path"], "/home/me");
    }
    // New folder sits in the Add menu, which is closed here; its key has to work all the same.
    QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(creates.size(), 1);

    const auto lists = script->count("conn.list");
    QTest::mouseClick(toolbar->widgetForAction(byId("refreshButton")), Qt::LeftButton);
    EXPECT_TRUE(settle([&] { return script->count("conn.list") == lists + 1 && !browser->loading(); }));

    toolbar->addMenu()->actions()[0]->trigger();
    toolbar->addMenu()->actions()[1]->trigger();
    ASSERT_EQ(uploads.size(), 2);
    // The signal's flag tells the two uploads apart: false for files, true for a folder.
    EXPECT_EQ(uploads[0][0].toBool(), false);
    EXPECT_EQ(uploads[1][0].toBool(), true);
}

// First the menu drives the model, then the model drives the menu, and the check marks have to be
// right after both.
TEST_F(BrowserToolbarTest, TheSortMenuIsBoundBothWays) {
    QMenu* sort = toolbar->sortMenu();
    EXPECT_EQ(menuTexts(sort), (QStringList{"[Sort by]", "Name", "Date modified", "Size", "[Order]", "Ascending",
                                            "Descending"}));
    // Collects the marks of both groups at the moment of the call. Comparing the whole list also
    // catches a group with two marks or none.
    auto checked = [&] {
        QStringList texts;
        for (const QAction* a : sort->actions())
            if (a->isChecked()) texts << a->text();
        return texts;
    };
    EXPECT_EQ(checked(), (QStringList{"Name", "Ascending"}));

    menuAction(sort, "Date modified")->trigger();
    EXPECT_EQ(browser->sortKey(), SortKey::date);
    menuAction(sort, "Descending")->trigger();
    EXPECT_FALSE(browser->ascending());
    EXPECT_EQ(checked(), (QStringList{"Date modified", "Descending"}));

    // Nothing is triggered here, so the marks can move only if the menu listens to the model.
    browser->setSortKey(SortKey::size);
    browser->setAscending(true);
    EXPECT_EQ(checked(), (QStringList{"Size", "Ascending"}));
}

// The outcome depends on the inspector's visibility and not on the tab it was on.
TEST_F(BrowserToolbarTest, TransfersSwitchesToItsTabThenTogglesTheInspector) {
    struct Case {
        const char* name;
        bool shown;
        InspectorTab tab;
        bool shownAfter;
    };
    // In each row shownAfter is the opposite of shown. Even a click while the log is shown hides
    // the inspector, and the transfers tab is then the one it will open on.
    const Case cases[] = {
        {"hidden on the log", false, InspectorTab::log, true},
        {"shown on the log", true, InspectorTab::log, false},
        {"shown on transfers", true, InspectorTab::transfers, false},
        {"hidden on transfers", false, InspectorTab::transfers, true},
    };
    window->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting state is set on the model in each round, so no case depends on how the
        // click before it ended.
        model->setInspectorShown(c.shown);
        model->setInspectorTab(c.tab);
        QTest::mouseClick(toolbar->widgetForAction(byId("transfersButton")), Qt::LeftButton);
        EXPECT_EQ(model->inspectorShown(), c.shownAfter);
        EXPECT_EQ(model->inspectorTab(), InspectorTab::transfers);
    }
}

// Follows the badge from hidden, through one and three digits, back to hidden.
TEST_F(BrowserToolbarTest, TheBadgeCountsActiveTopLevelTransfers) {
    window->show();
    // Visibility and geometry are checked below, and they mean little until the window is laid out
    // and on screen.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    TransferBadge* badge = byId<TransferBadge>("transferBadge");
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->parentWidget(), toolbar);
    EXPECT_FALSE(badge->isVisible());

    using T = TransferState::Type;
    // Transfers 1, 2 and 3 are queued, running and paused and count as active; 4 and 5 have ended.
    // Transfer 6 is running but is a child of 2, so the badge shows 3 and not 4.
    model->setTransfers({transfer(1, T::queued), transfer(2, T::running), transfer(3, T::paused),
                         transfer(4, T::done), transfer(5, T::failed), transfer(6, T::running, 2)});
    EXPECT_EQ(badge->text(), "3");
    EXPECT_EQ(badge->accessibleName(), "3");
    ASSERT_TRUE(badge->isVisible());
    EXPECT_GE(badge->width(), 15);
    EXPECT_GE(badge->height(), 15);
    // Over the button's top-trailing corner, within the toolbar.
    const QRect button = toolbar->widgetForAction(byId("transfersButton"))->geometry();
    EXPECT_TRUE(button.intersects(badge->geometry()));
    // Under en_US the layout runs left to right, so the trailing side is the right one.
    EXPECT_GT(badge->geometry().right(), button.center().x());
    EXPECT_LT(badge->geometry().top(), button.center().y());
    EXPECT_TRUE(toolbar->rect().contains(badge->geometry()));
    // The badge covers part of the button, and a click on it has to reach the button below.
    EXPECT_TRUE(badge->testAttribute(Qt::WA_TransparentForMouseEvents));

    QList<TransferItem> many;
    // 120 is past two digits, which shows that the number is neither capped nor cut and that the
    // badge widens beyond its minimum of 15.
    for (std::uint64_t id = 1; id <= 120; ++id) many << transfer(id, T::running);
    model->setTransfers(many);
    EXPECT_EQ(badge->text(), "120");
    EXPECT_GT(badge->width(), 15);

    // Done and cancelled both count as ended, so no active transfer is left and the badge
    // disappears instead of showing a zero.
    model->setTransfers({transfer(1, T::done), transfer(2, T::cancelled)});
    EXPECT_EQ(badge->text(), "");
    EXPECT_FALSE(badge->isVisible());
}

TEST(UITestFixture, IsReadStrictlyFromTheEnvironment) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> environment;
        std::optional<UITestFixture> fixture;
    };
    // 1 << 20 is 1048576 zero bytes, one unit of UITEST_FIXTURE_MB.
    const QByteArray mib(1 << 20, '\0');
    const UITestFixture hello{"f.txt", "hello"};
    const std::pair<const char*, const char*> name{"UITEST_FIXTURE_NAME", "f.txt"};
    const std::pair<const char*, const char*> base64{"UITEST_FIXTURE_B64", "aGVsbG8="};
    // A size that parses as a signed 64-bit number decides alone, even when it yields nothing:
    // 9223372036854775807 parses but is far too many mebibytes to hold, so the result is empty
    // although a valid name is there. One higher, 9223372036854775808 does not parse, and the name
    // with its Base64 is used. That route needs both variables and takes just padded Base64 of the
    // standard alphabet, without blanks or line breaks; an empty text is valid and means an empty
    // file.
    const Case cases[] = {
        {"a size wins over a name", {{"UITEST_FIXTURE_MB", "1"}, name, base64}, UITestFixture{"big-1mb.bin", mib}},
        {"a sign and leading zeros are not part of the name", {{"UITEST_FIXTURE_MB", "+0002"}},
         UITestFixture{"big-2mb.bin", mib + mib}},
        {"zero", {{"UITEST_FIXTURE_MB", "-0"}}, UITestFixture{"big-0mb.bin", {}}},
        {"a size that is no number leaves it to the name", {{"UITEST_FIXTURE_MB", "one"}, name, base64}, hello},
        {"an empty size", {{"UITEST_FIXTURE_MB", ""}, name, base64}, hello},
        {"a size with a blank", {{"UITEST_FIXTURE_MB", " 1"}, name, base64}, hello},
        {"a size in other digits", {{"UITEST_FIXTURE_MB", "\xef\xbc\x91"}, name, base64}, hello},
        {"a size beyond 64 bits is no number", {{"UITEST_FIXTURE_MB", "9223372036854775808"}, name, base64}, hello},
        {"a negative size", {{"UITEST_FIXTURE_MB", "-1"}, name, base64}, std::nullopt},
        {"a size too large to hold", {{"UITEST_FIXTURE_MB", "9223372036854775807"}, name, base64}, std::nullopt},
        {"a name without bytes", {name}, std::nullopt},
        {"bytes without a name", {base64}, std::nullopt},
        {"empty Base64", {name, {"UITEST_FIXTURE_B64", ""}}, UITestFixture{"f.txt", {}}},
        {"Base64 without padding", {name, {"UITEST_FIXTURE_B64", "aGVsbG8"}}, std::nullopt},
        {"Base64 with a line break", {name, {"UITEST_FIXTURE_B64", "aGVs\nbG8="}}, std::nullopt},
        {"Base64 with a blank in front", {name, {"UITEST_FIXTURE_B64", "    aGVsbG8="}}, std::nullopt},
        {"Base64 with three fill characters", {name, {"UITEST_FIXTURE_B64", "aGVsQ==="}}, std::nullopt},
        {"Base64 filled in the middle", {name, {"UITEST_FIXTURE_B64", "aG=sbG8="}}, std::nullopt},
        {"Base64 of the URL alphabet", {name, {"UITEST_FIXTURE_B64", "-_-_"}}, std::nullopt},
        {"Base64 of the standard alphabet", {name, {"UITEST_FIXTURE_B64", "+/+/"}}, UITestFixture{"f.txt", "\xfb\xff\xbf"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty, so nothing from the real environment reaches the function.
        QProcessEnvironment environment;
        // Values are read as UTF-8 because one of the sizes is written with a digit outside ASCII.
        for (const auto& [key, value] : c.environment)
            environment.insert(QString::fromLatin1(key), QString::fromUtf8(value));
        EXPECT_EQ(uiTestFixture(environment), c.fixture);
    }
}

TEST_F(BrowserToolbarTest, TheFixtureItemShowsOnlyInUITestModeAndUploadsWhatItRead) {
    // The size is removed explicitly: if the calling environment had one, it would win over the
    // name and the test would see another fixture.
    const EnvironmentScope fixture{{"UITEST_FIXTURE_MB", std::nullopt},
                                   {"UITEST_FIXTURE_NAME", "fixture.txt"},
                                   {"UITEST_FIXTURE_B64", "aGVsbG8="}};
    // Emitting the signal by hand makes the menu refresh its items without opening a popup.
    emit toolbar->addMenu()->aboutToShow();
    // A valid fixture is in the environment, so the missing -UITest argument alone keeps the item
    // away.
    EXPECT_EQ(toolbar->findChild<QAction*>("uploadFixture"), nullptr);
    EXPECT_EQ(menuTexts(toolbar->addMenu()).size(), 3);

    start({QStringLiteral("-UITest")});
    ASSERT_TRUE(model->isUITest());
    {
        // The menu's content follows the environment at each opening.
        const EnvironmentScope none{{"UITEST_FIXTURE_B64", "aGVsbG8"}};
        // The Base64 now lacks its padding and is rejected, so there is no item even in UI-test
        // mode. The end of the block puts the valid value back.
        emit toolbar->addMenu()->aboutToShow();
        EXPECT_EQ(toolbar->findChild<QAction*>("uploadFixture"), nullptr);
    }
    emit toolbar->addMenu()->aboutToShow();
    EXPECT_EQ(menuTexts(toolbar->addMenu()), (QStringList{"Upload files" + ellipsis, "Upload folder" + ellipsis,
                                                          "New folder", "|", "Upload test fixture"}));
    QAction* upload = toolbar->findChild<QAction*>("uploadFixture");
    ASSERT_NE(upload, nullptr);
    EXPECT_TRUE(upload->icon().isNull());

    // What the menu read is what goes, whatever the environment says by now.
    const EnvironmentScope changed{{"UITEST_FIXTURE_NAME", "other.txt"}};
    // The menu is not opened again after the change, so a second read of the environment would
    // show up as other.txt in the remote path.
    upload->trigger();
    ASSERT_TRUE(settle([&] { return script->count("transfers.upload") == 1; }));
    const Json params = script->requestsOf("transfers.upload")[0]["params"];
    // The remote path is the listed folder, /home/me, joined with the fixture's name.
    EXPECT_EQ(params["remote"], "/home/me/fixture.txt");
    EXPECT_EQ(params["siteId"], "s1");
    // The upload takes a local path, so the fixture's bytes have to be in a file by the time the
    // request is sent.
    EXPECT_EQ(readFile(params["local"].get<std::string>()), "hello");
}

}  // namespace
}  // namespace olvex::app
