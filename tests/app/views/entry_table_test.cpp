// The entry table on the real browser model over a scripted core: rows and selection following
// the model, the entry menu for each kind of target, and the actions handed back.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "models/app_model.hpp"
#include "models/entry_list_model.hpp"
#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "views/entry_table.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

// Separators come out as "|", so one list comparison checks the items, their order and where the
// groups divide.
QStringList menuTexts(QMenu* menu) {
    QStringList texts;
    for (const QAction* a : menu->actions()) texts << (a->isSeparator() ? QStringLiteral("|") : a->text());
    return texts;
}

// Compares the whole text, ellipsis included, and returns null when no item matches. The callers
// trigger the result without a check, so they must pass a text that the menu holds.
QAction* menuAction(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

class EntryTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        scriptBasics(script, {scriptedSite()});
        // One folder, one file and one link, so the menu tests have an entry of each kind. The
        // answer has to be scripted before connect() asks for the listing; a test that calls
        // always again for conn.list gets its own listing from then on.
        always(script, "conn.list",
               okReply(Json(std::vector<Entry>{entry("/home/me/dir", EntryKind::dir), entry("/home/me/a.txt"),
                                               entry("/home/me/b", EntryKind::symlink)})));
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
        browser = model->browser(scriptedSite());
        // The table is built after the connect has finished, so the tests start from three rows
        // and need not wait for them.
        ASSERT_TRUE(finishes(browser->connect()));
        ASSERT_EQ(browser->entries().size(), 3);
        table = std::make_unique<EntryTable>(browser);
        table->resize(600, 300);
        // The view has to be shown and sized, because the tests measure its columns and click at
        // the places of its rows.
        table->show();
    }

    // The ids of the rows the view shows selected.
    QSet<QString> shownSelection() const {
        // Rows are turned into ids, and ids into a set, so the result can be compared with
        // browser->selection() whatever the sorting or filter.
        QSet<QString> ids;
        for (const QModelIndex& i : table->selectionModel()->selectedRows())
            ids.insert(i.data(EntryListModel::IdRole).toString());
        return ids;
    }

    // visualRect answers in viewport coordinates, which is why the clicks go to table->viewport()
    // and not to the table itself.
    QPoint rowCentre(const QString& id) const {
        return table->visualRect(table->entryModel()->indexForId(id)).center();
    }

    // Declared first, so the locale is in place before anything formats a text. Members are
    // destroyed in reverse order: the table goes before the model it reads from, and the model
    // before the script and the platform it was made with.
    LocaleScope locale{QStringLiteral("en_US")};
    TestPlatform platform;
    ScriptedCore script;
    std::unique_ptr<AppModel> model;
    BrowserModel* browser = nullptr;
    std::unique_ptr<EntryTable> table;
};

TEST_F(EntryTableTest, ShowsTheVisibleEntriesInThreeColumns) {
    QStringList titles;
    for (int c = 0; c < 3; ++c) titles << table->model()->headerData(c, Qt::Horizontal).toString();
    EXPECT_EQ(titles, (QStringList{"Name", "Modified", "Size"}));
    // Name fills the width the other two columns leave, so no gap opens at the right edge.
    EXPECT_EQ(table->horizontalHeader()->sectionSize(0), table->viewport()->width() - 170 - 90);
    // At the fixture's width of 600 the two fixed columns take 170 + 90 = 260, which leaves Name
    // at most 340, still above the 260 asked for here.
    EXPECT_GE(table->horizontalHeader()->sectionSize(0), 260);
    EXPECT_EQ(table->horizontalHeader()->sectionSize(1), 170);
    EXPECT_EQ(table->horizontalHeader()->sectionSize(2), 90);
    ASSERT_EQ(table->model()->rowCount(), 3);
    EXPECT_EQ(table->model()->index(0, 0).data(EntryListModel::AccessibilityIdRole), "entry-dir");
    // Row 0 is the folder, which shows a dash in place of a size.
    EXPECT_EQ(table->model()->index(0, 2).data(), QStringLiteral("\u2014"));

    // The capitals show that the search ignores case: "A.T" finds a.txt, while neither dir nor b
    // contains it.
    browser->setSearch("A.T");
    ASSERT_EQ(table->model()->rowCount(), 1);
    EXPECT_EQ(table->model()->index(0, 0).data(), "a.txt");
    // A file of size zero has its size written out, unlike the folder's dash above.
    EXPECT_EQ(table->model()->index(0, 2).data(), "0 bytes");
}

TEST_F(EntryTableTest, SelectionFollowsTheModelBothWaysAndHiddenEntriesStaySelected) {
    // This direction starts in the model and is read back from the view; the clearing and the
    // click further down start in the view and are read back from the model.
    browser->setSelection({"/home/me/a.txt", "/home/me/b"});
    EXPECT_EQ(shownSelection(), (QSet<QString>{"/home/me/a.txt", "/home/me/b"}));

    // Hiding a selected entry keeps it selected in the model.
    browser->setSearch("a.t");
    EXPECT_EQ(browser->selection(), (QSet<QString>{"/home/me/a.txt", "/home/me/b"}));
    EXPECT_EQ(shownSelection(), QSet<QString>{"/home/me/a.txt"});

    // Deselecting the shown row changes only that row's part.
    table->clearSelection();
    // The view could clear a.txt but not b, which the filter hides. Had the view's selection
    // simply replaced the model's, b would be lost here.
    EXPECT_EQ(browser->selection(), QSet<QString>{"/home/me/b"});

    // Without the filter b is a visible row again, so the plain click on dir now replaces it and
    // leaves dir alone selected.
    browser->setSearch("");
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, rowCentre("/home/me/dir"));
    EXPECT_EQ(browser->selection(), QSet<QString>{"/home/me/dir"});
}

TEST_F(EntryTableTest, TheEntryMenuHoldsTheItemsOfItsTarget) {
    struct Case {
        const char* name;
        QSet<QString> ids;
        QStringList items;
    };
    // The single ellipsis character, not three dots; the comparison below would tell them apart.
    const QString ellipsis = QStringLiteral("\u2026");
    const Case cases[] = {
        {"the empty area", {}, {"New folder"}},
        {"a folder", {"/home/me/dir"},
         {"Open", "Download", "Rename" + ellipsis, "Get info", "Copy path", "|", "Delete" + ellipsis}},
        {"a file", {"/home/me/a.txt"},
         {"Download", "Rename" + ellipsis, "Get info", "Copy path", "|", "Delete" + ellipsis}},
        {"a link", {"/home/me/b"},
         {"Download", "Rename" + ellipsis, "Get info", "Copy path", "|", "Delete" + ellipsis}},
        {"two entries", {"/home/me/a.txt", "/home/me/b"}, {"Download", "|", "Delete" + ellipsis}},
        {"an entry that vanished", {"/home/me/gone", "/home/me/b"},
         {"Download", "Rename" + ellipsis, "Get info", "Copy path", "|", "Delete" + ellipsis}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // entriesFor leaves out ids that the listing no longer has. In the last case "gone" drops
        // out and b remains, so two ids give the menu of one link and not that of two entries. The
        // menu gets no parent, so the unique_ptr has to delete it.
        std::unique_ptr<QMenu> menu(table->entryMenu(table->entriesFor(c.ids), nullptr));
        EXPECT_EQ(menuTexts(menu.get()), c.items);
    }
}

TEST_F(EntryTableTest, MenuItemsHandTheirEntriesOn) {
    // The spies are connected before any item is triggered, since a QSignalSpy records just what
    // is emitted after its construction.
    QSignalSpy renames(table.get(), &EntryTable::renameRequested);
    QSignalSpy infos(table.get(), &EntryTable::infoRequested);
    QSignalSpy deletes(table.get(), &EntryTable::deleteRequested);
    QSignalSpy creates(table.get(), &EntryTable::newFolderRequested);
    const Entry file = table->entriesFor({"/home/me/a.txt"}).front();

    std::unique_ptr<QMenu> one(table->entryMenu({file}, nullptr));
    menuAction(one.get(), QStringLiteral("Rename\u2026"))->trigger();
    menuAction(one.get(), "Get info")->trigger();
    // Emptied first, so a path left by an earlier copy can't satisfy the check.
    QGuiApplication::clipboard()->clear();
    menuAction(one.get(), "Copy path")->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "/home/me/a.txt");
    // Counted after all three triggers, so it also shows that "Get info" and "Copy path" asked for
    // no rename.
    ASSERT_EQ(renames.size(), 1);
    EXPECT_EQ(renames[0][0].value<Entry>(), file);
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0][0].value<Entry>(), file);

    const QList<Entry> two = table->entriesFor({"/home/me/a.txt", "/home/me/b"});
    std::unique_ptr<QMenu> many(table->entryMenu(two, nullptr));
    // Both entries travel in one signal as a list, so whoever handles it can ask once for the
    // whole set.
    menuAction(many.get(), QStringLiteral("Delete\u2026"))->trigger();
    ASSERT_EQ(deletes.size(), 1);
    EXPECT_EQ(deletes[0][0].value<QList<Entry>>(), two);
    // Asking is all it does: nothing reaches the core, not even once the pool has run dry.
    ASSERT_TRUE(idle(*platform.pool));
    EXPECT_EQ(script.count("conn.delete"), 0u);

    std::unique_ptr<QMenu> empty(table->entryMenu({}, nullptr));
    menuAction(empty.get(), "New folder")->trigger();
    EXPECT_EQ(creates.size(), 1);
}

TEST_F(EntryTableTest, ThePrimaryActionOpensOneFolderOrAsksForTheInfoOfOneEntry) {
    QSignalSpy infos(table.get(), &EntryTable::infoRequested);

    // A double-click is a press, a release, then the second press that reads as the double-click.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, rowCentre("/home/me/b"));
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, rowCentre("/home/me/b"));
    // One request after the click and the double-click together: the single click asked for
    // nothing.
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0][0].value<Entry>().path, "/home/me/b");

    // Two selected rows: nothing.
    browser->setSelection({"/home/me/a.txt", "/home/me/dir"});
    // The connect in SetUp has already listed a folder, so the checks compare against this count
    // and not against zero.
    const auto listsBefore = script.requestsOf("conn.list").size();
    QTest::keyClick(table.get(), Qt::Key_Return);
    EXPECT_EQ(infos.size(), 1);
    EXPECT_EQ(script.requestsOf("conn.list").size(), listsBefore);

    browser->setSelection({"/home/me/dir"});
    // The number pad's Enter is a key of its own in Qt, apart from Key_Return, and has to open the
    // folder as well.
    QTest::keyClick(table.get(), Qt::Key_Enter, Qt::KeypadModifier);
    // The listing is requested asynchronously, so the test waits for the count to grow before it
    // reads the last request.
    ASSERT_TRUE(settle([&] { return script.requestsOf("conn.list").size() > listsBefore; }));
    EXPECT_EQ(script.requestsOf("conn.list").back()["params"]["path"], "/home/me/dir");
    // Still the one from the double-click: opening a folder doesn't also ask for its info.
    EXPECT_EQ(infos.size(), 1);
}

TEST_F(EntryTableTest, TheTableModelStaysConsistentWhileListingsSortAndFilterChange) {
    // The tester listens to the model's signals from here on and, in Fatal mode, ends the process
    // at the first inconsistent change. It must therefore exist before the first step runs.
    const QAbstractItemModelTester tester(table->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Gives the changes below a selected row to cope with, one that the filter keeps and a later
    // listing removes.
    browser->setSelection({"/home/me/a.txt"});
    struct Step {
        const char* name;
        std::function<void()> change;
        QStringList rows;
    };
    // The steps share one browser and undo nothing, so their order matters. The filter "a" from
    // the second step is still set when the third loads a.txt, ab and c, hence two rows; clearing
    // it brings out c, which comes first as a folder although it was listed last.
    const Step steps[] = {
        {"sorted by size, descending",
         [&] {
             browser->setSortKey(SortKey::size);
             browser->setAscending(false);
         },
         {"dir", "a.txt", "b"}},
        {"filtered", [&] { browser->setSearch("a"); }, {"a.txt"}},
        {"a new listing under the filter",
         [&] {
             always(script, "conn.list",
                    okReply(Json(std::vector<Entry>{entry("/home/me/a.txt"), entry("/home/me/ab"),
                                                    entry("/home/me/c", EntryKind::dir)})));
             // A failed ASSERT in a lambda leaves just the lambda, so the loop below would still
             // compare the rows of this step.
             ASSERT_TRUE(finishes(browser->load("/home/me")));
         },
         {"a.txt", "ab"}},
        {"the filter cleared", [&] { browser->setSearch(""); }, {"c", "a.txt", "ab"}},
        {"another folder", [&] {
             always(script, "conn.list", okReply(Json(std::vector<Entry>{entry("/x/y")})));
             ASSERT_TRUE(finishes(browser->load("/x")));
         },
         {"y"}},
        {"an empty folder", [&] {
             always(script, "conn.list", okReply(Json::array()));
             ASSERT_TRUE(finishes(browser->load("/x")));
         },
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        QStringList rows;
        // Read through the table's own model, so the rows come in the order and with the filtering
        // that the view shows.
        for (int r = 0; r < table->model()->rowCount(); ++r) rows << table->model()->index(r, 0).data().toString();
        EXPECT_EQ(rows, step.rows);
    }
}

TEST_F(EntryTableTest, TheMenuKeyAndShiftF10OpenTheEntryMenuOfTheCurrentRow) {
    table->activateWindow();
    // Activation is asynchronous, so the test waits for it before it sets the focus and sends
    // keys.
    ASSERT_TRUE(QTest::qWaitForWindowActive(table.get()));
    table->setFocus();
    browser->setSelection({"/home/me/dir"});
    table->setCurrentIndex(table->entryModel()->indexForId("/home/me/dir"));
    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const Case cases[] = {{"Menu", Qt::Key_Menu, Qt::NoModifier}, {"Shift+F10", Qt::Key_F10, Qt::ShiftModifier}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTest::keyClick(table.get(), c.key, c.modifiers);
        // The popup is looked up once keyClick has returned, so the menu has to open without
        // blocking until a choice is made.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menuTexts(menu).value(0), "Open");
        // Six items and the separator: the menu of a single folder.
        EXPECT_EQ(menuTexts(menu).size(), 7);
        menu->close();
        // Waits until the popup is gone, or the next key could find this menu and pass without
        // opening its own.
        ASSERT_TRUE(settle([] { return QApplication::activePopupWidget() == nullptr; }));
    }

    // With no current row: the empty area's menu.
    table->setCurrentIndex({});
    QTest::keyClick(table.get(), Qt::Key_Menu);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menuTexts(menu), QStringList{"New folder"});
    menu->close();
}

TEST_F(EntryTableTest, TabMovesTheFocusOnAndArrowsMoveTheRow) {
    // The table between two other controls, as in the folder view.
    QWidget window;
    // The window on the stack owns the layout and the three controls, so the plain new needs no
    // delete; they go before the fixture's browser does.
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QLineEdit(&window);
    // A second table on the same browser, beside the fixture's own.
    auto* inside = new EntryTable(browser, &window);
    auto* after = new QLineEdit(&window);
    layout->addWidget(before);
    layout->addWidget(inside);
    layout->addWidget(after);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    inside->setFocus();
    inside->setCurrentIndex(inside->entryModel()->indexForId("/home/me/dir"));
    // Down goes from dir to a.txt, the next row, and the focus stays in the table.
    QTest::keyClick(inside, Qt::Key_Down);
    EXPECT_EQ(inside->currentIndex().data(EntryListModel::IdRole), "/home/me/a.txt");
    EXPECT_TRUE(inside->hasFocus());
    // A QTableView by default spends Tab on moving from cell to cell, so this shows that the table
    // passes the key on to the focus chain. Backtab is checked both into the table and out of it.
    QTest::keyClick(inside, Qt::Key_Tab);
    EXPECT_TRUE(after->hasFocus());
    QTest::keyClick(after, Qt::Key_Backtab);
    EXPECT_TRUE(inside->hasFocus());
    QTest::keyClick(inside, Qt::Key_Backtab);
    EXPECT_TRUE(before->hasFocus());
}

}  // namespace
}  // namespace olvex::app
