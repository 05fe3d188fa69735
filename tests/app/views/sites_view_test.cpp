// The sidebar on the real application model over a scripted core: its rows and their texts, the
// placeholder that replaces the list, the selection both ways and the row menu's actions.

#include "views/sites_view.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <functional>

#include "models/app_model.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "views/elided_label.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

// The id and protocol pass through scriptedSite and only the three texts are replaced, so the
// other fields keep what scriptedSite gives them. The texts are read as UTF-8, so a case may use a
// name or host outside ASCII.
Site makeSite(const char* id, const char* name, Protocol protocol, const char* user, const char* host) {
    Site s = scriptedSite(id, protocol);
    s.name = QString::fromUtf8(name);
    s.username = QString::fromUtf8(user);
    s.host = QString::fromUtf8(host);
    return s;
}

// The texts of a menu's items, a divider as "".
QStringList menuTexts(const QMenu& menu) {
    QStringList texts;
    for (const QAction* a : menu.actions()) texts << (a->isSeparator() ? QString() : a->text());
    return texts;
}

QAction* menuAction(const QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions())
        if (a->text() == text) return a;
    return nullptr;
}

// The ids of the list's rows, in list order.
QStringList rowIds(const QListWidget& list) {
    QStringList ids;
    // A row is the widget set on its item. An item without one is skipped, so a row that was not
    // made shows up as a missing id in the comparison.
    for (int i = 0; i < list.count(); ++i)
        if (const QWidget* row = list.itemWidget(list.item(i))) ids << row->objectName();
    return ids;
}

// The model and view are built by start() rather than in SetUp, as each test picks the sites the
// core reports. Members are destroyed in reverse order, so the view goes before the model it
// refers to, and the model before the script and platform it was made from.
class SitesViewTest : public ::testing::Test {
protected:
    void start(const QList<Site>& sites) {
        // The answers are scripted before the model exists, so they are in place for whatever it
        // asks while being built.
        scriptBasics(script, sites);
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
        view = std::make_unique<SitesView>(*model);
        // A fixed size and show() give the rows real geometry: the simulated clicks aim at the
        // middle of a widget.
        view->resize(300, 500);
        view->show();
    }

    // Looked up at each call and not kept, because the view drops the list when the last site goes
    // and makes one when the first arrives. It is null while the placeholder shows.
    [[nodiscard]] QListWidget* list() const { return view->findChild<QListWidget*>(QStringLiteral("siteList")); }

    // The list row showing `id`.
    [[nodiscard]] QListWidgetItem* item(const QString& id) const {
        QListWidget* l = list();
        for (int i = 0; l && i < l->count(); ++i)
            if (l->itemWidget(l->item(i))->objectName() == QStringLiteral("site-") + id) return l->item(i);
        return nullptr;
    }

    // The two sites differ in id, name, protocol, user and host, so a row, menu or draft taken
    // from the wrong one fails its comparison.
    const Site sftp = makeSite("a1b2c3d4e5f60718", "Home box", Protocol::sftp, "me", "box.test");
    const Site ftp = makeSite("0123456789abcdef", "Old NAS", Protocol::ftp, "nas", "10.0.0.2");

    TestPlatform platform;
    ScriptedCore script;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<SitesView> view;
};

TEST_F(SitesViewTest, EachSiteHasARowWithItsTextsAndLockInTheModelsOrder) {
    struct Case {
        const char* name;
        Site site;
        QString detail;
        QString lock;
    };
    const Case cases[] = {
        {"sftp", sftp, "SFTP \u00B7 me@box.test", "Encrypted"},
        {"explicit ftps", makeSite("ffffffffffffffff", "Files", Protocol::ftpsExplicit, "u", "f.test"),
         "FTPS \u00B7 u@f.test", "Encrypted"},
        {"implicit ftps, verbatim name", makeSite("1111111111111111", "<b>R&D", Protocol::ftpsImplicit, "r", "r.test"),
         "FTPS (implicit) \u00B7 r@r.test", "Encrypted"},
        {"plain ftp", ftp, "FTP \u00B7 nas@10.0.0.2", "Not encrypted"},
        {"no user name", makeSite("2222222222222222", "Anon", Protocol::sftp, "", "anon.test"),
         "SFTP \u00B7 @anon.test", "Encrypted"},
    };
    QList<Site> sites;
    for (const Case& c : cases) sites << c.site;
    start(sites);

    ASSERT_NE(list(), nullptr);
    // The placeholder's button is absent, not merely hidden, while there is a list.
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("emptyAddServer")), nullptr);
    QStringList expectedIds;
    for (const Case& c : cases) expectedIds << QStringLiteral("site-") + c.site.id;
    EXPECT_EQ(rowIds(*list()), expectedIds);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* row = view->findChild<SiteRow*>(QStringLiteral("site-") + c.site.id);
        ASSERT_NE(row, nullptr);
        // The two labels are told apart by child order alone: the name comes first, then the
        // detail. Another ElidedLabel in the row, or a swap of the two, breaks the checks below.
        const QList<ElidedLabel*> texts = row->findChildren<ElidedLabel*>();
        ASSERT_EQ(texts.size(), 2);
        EXPECT_EQ(texts[0]->fullText(), c.site.name);
        EXPECT_EQ(texts[1]->fullText(), c.detail);
        for (const QLabel* label : row->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);

        // The ending "ncrypted" fits both "Encrypted" and "Not encrypted", whose capitals differ.
        // The lock is thus found whatever it says, and its exact words are checked afterwards.
        const QLabel* lock = nullptr;
        for (const QLabel* label : row->findChildren<QLabel*>())
            if (label->accessibleName().endsWith(QStringLiteral("ncrypted"))) lock = label;
        ASSERT_NE(lock, nullptr);
        EXPECT_EQ(lock->accessibleName(), c.lock);
        EXPECT_EQ(lock->toolTip(), c.lock);
        // Only the plain-FTP lock is orange.
        const QImage picture = lock->pixmap().toImage();
        bool orange = false;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QColor pixel = picture.pixelColor(x, y);
                // Blended edge pixels are not pure orange, so only fully opaque ones count, and a
                // single one is enough.
                if (pixel.alpha() == 255 && pixel.rgb() == QColor(255, 149, 0).rgb()) orange = true;
            }
        EXPECT_EQ(orange, c.site.protocol == Protocol::ftp);
    }
}

TEST_F(SitesViewTest, WithNoSitesThePlaceholderReplacesTheListAndBothAddButtonsOpenTheNewDraft) {
    start({});
    EXPECT_EQ(list(), nullptr);
    auto* emptyAdd = view->findChild<QPushButton*>(QStringLiteral("emptyAddServer"));
    ASSERT_NE(emptyAdd, nullptr);
    EXPECT_EQ(emptyAdd->text(), "Add server");
    QStringList texts;
    for (const QLabel* label : view->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("No servers yet"));
    EXPECT_TRUE(texts.contains("Add an SFTP, FTPS or FTP server to browse and transfer files."));

    auto* toolbarAdd = view->findChild<QToolButton*>(QStringLiteral("addSiteButton"));
    ASSERT_NE(toolbarAdd, nullptr);
    EXPECT_EQ(toolbarAdd->accessibleName(), "Add server");
    // The cast gives the initializer list one element type, since a QPushButton and a QToolButton
    // share only a base class.
    for (QAbstractButton* button : {static_cast<QAbstractButton*>(emptyAdd), static_cast<QAbstractButton*>(toolbarAdd)}) {
        SCOPED_TRACE(button->objectName().toStdString());
        // Cleared before each click, or the second button would pass on the draft left by the
        // first.
        model->setEditor(std::nullopt);
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(model->editor().has_value());
        EXPECT_EQ(*model->editor(), SiteDraft{});
        // The defaults are also spelled out, because the comparison with SiteDraft{} would still
        // hold if the defaults themselves changed.
        EXPECT_EQ(model->editor()->proto, Protocol::sftp);
        EXPECT_EQ(model->editor()->portText, "22");
        EXPECT_EQ(model->editor()->auth, AuthKind::password);
    }

    // The list follows the count of sites, and the placeholder goes with the first one.
    model->setSites({sftp});
    ASSERT_NE(list(), nullptr);
    EXPECT_EQ(rowIds(*list()), QStringList{"site-" + sftp.id});
    EXPECT_EQ(view->findChild<QWidget*>(QStringLiteral("emptyAddServer")), nullptr);
    model->setSites({});
    EXPECT_EQ(list(), nullptr);
    EXPECT_NE(view->findChild<QWidget*>(QStringLiteral("emptyAddServer")), nullptr);
}

TEST_F(SitesViewTest, AboutSetsShowAbout) {
    start({sftp});
    auto* about = view->findChild<QToolButton*>(QStringLiteral("aboutButton"));
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->accessibleName(), "About");
    QTest::mouseClick(about, Qt::LeftButton);
    EXPECT_TRUE(model->showAbout());
    // Every visible widget that can take the focus needs a name for screen readers. The class name
    // is printed on failure, as such a widget may have nothing else to identify it.
    for (const QWidget* w : view->findChildren<QWidget*>()) {
        if (w->focusPolicy() == Qt::NoFocus || !w->isVisible()) continue;
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
}

TEST_F(SitesViewTest, TheSelectionFollowsTheModelAndChoosingARowWritesIt) {
    start({sftp, ftp});
    ASSERT_NE(list(), nullptr);
    EXPECT_TRUE(list()->selectedItems().isEmpty());

    // Chosen in the list.
    QListWidgetItem* ftpItem = item(ftp.id);
    ASSERT_NE(ftpItem, nullptr);
    // The click goes to the row's own widget, which lies over the item, so this also shows that a
    // press there reaches the list.
    QTest::mouseClick(list()->itemWidget(ftpItem), Qt::LeftButton);
    EXPECT_EQ(model->selection(), ftp.id);

    // Set elsewhere: the highlight moves, and nothing is written back.
    QSignalSpy writes(model.get(), &AppModel::selectionChanged);
    model->setSelection(sftp.id);
    // The one signal is setSelection's own. A view that wrote a different value back while moving
    // the highlight would make it two.
    EXPECT_EQ(writes.size(), 1);
    ASSERT_EQ(list()->selectedItems().size(), 1);
    EXPECT_EQ(list()->selectedItems().first(), item(sftp.id));
    model->setSelection(std::nullopt);
    EXPECT_TRUE(list()->selectedItems().isEmpty());

    // A new list of sites keeps the selected row highlighted without writing the selection.
    model->setSelection(ftp.id);
    // This drops the signal from the line above. The count must then stay at zero through
    // setSites, even if the list loses its selection for a moment while its rows are replaced.
    writes.clear();
    Site renamed = sftp;
    renamed.name = QStringLiteral("Renamed");
    model->setSites({renamed, ftp});
    EXPECT_EQ(writes.size(), 0);
    ASSERT_EQ(list()->selectedItems().size(), 1);
    // The item is looked up again, as setSites may have replaced the one found earlier.
    EXPECT_EQ(list()->selectedItems().first(), item(ftp.id));
    EXPECT_EQ(model->selection(), ftp.id);
}

TEST_F(SitesViewTest, TheRowMenuEditsDuplicatesAndAsksToDelete) {
    start({sftp, ftp});
    // With no parent given, the unique_ptr is the menu's only owner. The menu is never shown; its
    // actions are triggered directly.
    std::unique_ptr<QMenu> menu(view->siteMenu(ftp, nullptr));
    EXPECT_EQ(menuTexts(*menu), (QStringList{"Edit\u2026", "Duplicate", "", "Delete\u2026"}));

    menuAction(*menu, "Edit\u2026")->trigger();
    ASSERT_TRUE(model->editor().has_value());
    EXPECT_EQ(*model->editor(), SiteDraft::fromSite(ftp, script.api()));
    // The draft keeps the site's id, which marks it as an edit of that site. The duplicate below
    // goes out without it.
    EXPECT_EQ(model->editor()->id, ftp.id);

    // Asking is all it does: the site stays and the core is not told.
    menuAction(*menu, "Delete\u2026")->trigger();
    EXPECT_EQ(model->siteToDelete(), ftp);
    EXPECT_EQ(model->sites(), (QList<Site>{sftp, ftp}));
    EXPECT_EQ(script.count("sites.delete"), 0u);

    // The save is refused, so no copy joins the list. The request is recorded all the same, and
    // what it holds is all this part looks at.
    script.handle("sites.save", [](const Json&) -> ScriptedCore::Reply { return errorReply("internal", "no"); });
    menuAction(*menu, "Duplicate")->trigger();
    // The request may leave after trigger() has returned, so the test waits for it before reading
    // it.
    ASSERT_TRUE(settle([&] { return script.count("sites.save") == 1; }));
    const Json saved = script.requestsOf("sites.save").front()["params"]["site"];
    EXPECT_EQ(saved["name"], "Old NAS copy");
    EXPECT_EQ(saved["host"], "10.0.0.2");
    EXPECT_EQ(saved["id"], "");
}

TEST_F(SitesViewTest, TheMenuKeysOpenTheMenuOfTheSelectedRow) {
    start({sftp, ftp});
    ASSERT_NE(list(), nullptr);
    view->activateWindow();
    // A widget gets the keyboard focus only in the active window, and both ways of opening the
    // menu start from the focused list.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    // The desktop's platform turns the Menu key into a keyboard context-menu event for the focused
    // widget; Shift+F10 arrives as a key.
    auto menuKey = [this] {
        // The point lies at the list's top corner while the selected site is the second row, so a
        // menu chosen by position instead of by selection would not be that of ftp.
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(4, 4), list()->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(list(), &event);
    };
    auto shiftF10 = [this] { QTest::keyClick(list(), Qt::Key_F10, Qt::ShiftModifier); };
    struct Case {
        const char* name;
        std::function<void()> press;
    };
    const Case cases[] = {{"Menu", menuKey}, {"Shift+F10", shiftF10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->setSelection(ftp.id);
        model->setEditor(std::nullopt);
        list()->setFocus();
        c.press();
        // The key press has to return with the menu still open. A menu run with exec() would block
        // inside press() and never get here.
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menuTexts(*menu), (QStringList{"Edit\u2026", "Duplicate", "", "Delete\u2026"}));
        menuAction(*menu, "Edit\u2026")->trigger();
        // trigger() runs the action without closing the menu, so it is closed by hand. The wait
        // below keeps the next case from picking up this popup as its own.
        menu->close();
        ASSERT_TRUE(model->editor().has_value());
        EXPECT_EQ(model->editor()->id, ftp.id);
        EXPECT_TRUE(settle([] { return QApplication::activePopupWidget() == nullptr; }));
    }

    // With no row selected they open nothing.
    model->setSelection(std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.press();
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    }
}

}  // namespace
}  // namespace olvex::app
