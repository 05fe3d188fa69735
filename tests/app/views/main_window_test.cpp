// The main window on the real app model over a scripted core: which pane the selection shows and
// when it is rebuilt, the title, the menu commands, the app-wide dialogs bound to the model's
// fields, and the fatal start-up of the built program.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QSplitter>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "models/app_model.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "views/about_view.hpp"
#include "views/alert_dialog.hpp"
#include "views/browser_content.hpp"  // browser_host.hpp returns one through a QPointer
#include "views/browser_host.hpp"
#include "views/empty_state.hpp"
#include "views/main_window.hpp"
#include "views/site_editor.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

Site namedSite(const char* id, const char* name) {
    Site site = scriptedSite(id);
    site.name = QString::fromUtf8(name);
    return site;
}

QStringList buttonTexts(const QWidget& dialog) {
    QStringList texts;
    for (const QPushButton* b : dialog.findChildren<QPushButton*>()) texts << b->text();
    return texts;
}

QPushButton* buttonWithText(const QWidget& dialog, const QString& text) {
    for (QPushButton* b : dialog.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        scriptBasics(script, {namedSite("a", "Alpha"), namedSite("b", "Beta & <b>Co")});
        always(script, "sites.delete", R"({"ok":null})");
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
        window = std::make_unique<MainWindow>(*model);
        window->show();
    }

    void TearDown() override {
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        model.reset();
        platform.pool->waitForDone();
    }

    [[nodiscard]] EmptyStateWidget* placeholder() const {
        return qobject_cast<EmptyStateWidget*>(window->splitter()->widget(1));
    }

    TestPlatform platform;
    ScriptedCore script;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, WithoutASavedSiteSelectedItAsksForOne) {
    EXPECT_EQ(window->minimumSize(), QSize(860, 640));
    struct Case {
        const char* name;
        std::optional<QString> selection;
    };
    const Case cases[] = {{"nothing selected", std::nullopt}, {"an id no saved site has", QStringLiteral("gone")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->setSelection(c.selection);
        EXPECT_EQ(window->host(), nullptr);
        ASSERT_NE(placeholder(), nullptr);
        EXPECT_EQ(placeholder()->titleLabel()->text(), "Select a server");
        EXPECT_EQ(placeholder()->descriptionLabel()->text(), "Choose a server from the list to browse its files.");
        EXPECT_TRUE(placeholder()->objectName().isEmpty());
        EXPECT_EQ(window->windowTitle(), "olvex");
    }
}

TEST_F(MainWindowTest, TheSelectedIdOwnsThePaneAndTheTitle) {
    model->setSelection(QStringLiteral("a"));
    QPointer<BrowserHost> first = window->host();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->siteId(), "a");
    EXPECT_EQ(window->splitter()->widget(1), first.data());
    EXPECT_EQ(window->windowTitle(), "Alpha");

    // A replaced record of the same site keeps the pane; the title follows the new name.
    QList<Site> renamed = model->sites();
    renamed[0].name = QStringLiteral("Alpha 2");
    model->setSites(renamed);
    EXPECT_EQ(window->host(), first.data());
    EXPECT_EQ(window->windowTitle(), "Alpha 2");

    model->setSelection(QStringLiteral("b"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(first, nullptr);
    ASSERT_NE(window->host(), nullptr);
    EXPECT_EQ(window->host()->siteId(), "b");
    EXPECT_EQ(window->windowTitle(), "Beta & <b>Co");

    // Back to the first site: a pane built afresh.
    QPointer<BrowserHost> second = window->host();
    model->setSelection(QStringLiteral("a"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(second, nullptr);
    ASSERT_NE(window->host(), nullptr);
    EXPECT_EQ(window->host()->siteId(), "a");

    // The site gone from the list: the placeholder again.
    model->setSites({namedSite("b", "Beta")});
    EXPECT_EQ(window->host(), nullptr);
    ASSERT_NE(placeholder(), nullptr);
    EXPECT_EQ(window->windowTitle(), "olvex");
}

TEST_F(MainWindowTest, AddServerKeyOpensTheEditorOnTheNewSiteDraft) {
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    model->setSelection(QStringLiteral("b"));
    EXPECT_EQ(window->addServerAction()->text(), "Add Server\u2026");
    QTest::keyClick(window.get(), Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);

    ASSERT_TRUE(model->editor().has_value());
    const SiteDraft fresh;
    EXPECT_TRUE(*model->editor() == fresh);
    EXPECT_EQ(fresh.proto, Protocol::sftp);
    EXPECT_EQ(fresh.portText, "22");
    EXPECT_EQ(fresh.auth, AuthKind::password);
    EXPECT_EQ(model->selection(), std::optional<QString>(QStringLiteral("b")));
    ASSERT_NE(window->editorDialog(), nullptr);
    EXPECT_TRUE(window->editorDialog()->isVisible());
    EXPECT_TRUE(window->editorDialog()->draft() == fresh);
    EXPECT_EQ(window->editorDialog()->windowModality(), Qt::WindowModal);

    // Closing the editor, by any path, clears the field.
    window->editorDialog()->reject();
    EXPECT_FALSE(model->editor().has_value());
    EXPECT_EQ(window->editorDialog(), nullptr);

    // The field cleared elsewhere closes the editor.
    model->setEditor(SiteDraft::fromSite(namedSite("a", "Alpha"), script.api()));
    QPointer<SiteEditorView> editor = window->editorDialog();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->draft().id, "a");
    model->setEditor(std::nullopt);
    EXPECT_TRUE(editor.isNull() || !editor->isVisible());
    EXPECT_EQ(window->editorDialog(), nullptr);
}

TEST_F(MainWindowTest, DeleteServerAsksAndOnlyDeleteDeletes) {
    struct Case {
        const char* name;
        std::function<void(AlertDialog&)> answer;
        bool deleted;
    };
    const Case cases[] = {
        {"Return presses Cancel", [](AlertDialog& a) { QTest::keyClick(&a, Qt::Key_Return); }, false},
        {"Escape presses Cancel", [](AlertDialog& a) { QTest::keyClick(&a, Qt::Key_Escape); }, false},
        {"Cancel", [](AlertDialog& a) { QTest::mouseClick(buttonWithText(a, "Cancel"), Qt::LeftButton); }, false},
        {"Delete", [](AlertDialog& a) { QTest::mouseClick(buttonWithText(a, "Delete"), Qt::LeftButton); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Site beta = model->sites().at(1);
        model->setSelection(beta.id);
        model->setSiteToDelete(beta);
        QPointer<AlertDialog> alert = window->deleteAlert();
        ASSERT_NE(alert, nullptr);
        EXPECT_TRUE(alert->isVisible());
        EXPECT_EQ(alert->windowTitle(), "Delete server?");
        EXPECT_EQ(alert->messageLabel()->text(),
                  "\u201CBeta & <b>Co\u201D and its saved password or key will be removed from this device. "
                  "Files on the server are not touched.");
        EXPECT_EQ(alert->messageLabel()->textFormat(), Qt::PlainText);
        EXPECT_EQ(buttonTexts(*alert), (QStringList{"Delete", "Cancel"}));

        c.answer(*alert);
        EXPECT_FALSE(model->siteToDelete().has_value());
        EXPECT_EQ(window->deleteAlert(), nullptr);
        EXPECT_TRUE(alert.isNull() || !alert->isVisible());
        if (!c.deleted) {
            EXPECT_EQ(script.count("sites.delete"), 0u);
            EXPECT_EQ(model->selection(), std::optional<QString>(beta.id));
            continue;
        }
        ASSERT_TRUE(settle([&] { return script.count("sites.delete") == 1; }));
        EXPECT_EQ(script.requestsOf("sites.delete").front()["params"]["id"], "b");
        EXPECT_EQ(model->selection(), std::nullopt);
    }
}

TEST_F(MainWindowTest, TheErrorAlertShowsTheMessageVerbatimAndClosingClearsIt) {
    model->setMessage(QStringLiteral("<b>R&D</b> failed"));
    QPointer<AlertDialog> alert = window->messageAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->windowTitle(), "Something went wrong");
    EXPECT_EQ(alert->messageLabel()->text(), "<b>R&D</b> failed");
    EXPECT_EQ(alert->messageLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(buttonTexts(*alert), QStringList{"OK"});

    QTest::mouseClick(buttonWithText(*alert, "OK"), Qt::LeftButton);
    EXPECT_FALSE(model->message().has_value());
    EXPECT_TRUE(alert.isNull() || !alert->isVisible());

    // A later failure shows its own text; clearing the field elsewhere closes the alert.
    model->setMessage(QStringLiteral("The user name or password is wrong."));
    alert = window->messageAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->messageLabel()->text(), "The user name or password is wrong.");
    model->setMessage(std::nullopt);
    EXPECT_TRUE(alert.isNull() || !alert->isVisible());
    EXPECT_EQ(window->messageAlert(), nullptr);
}

TEST_F(MainWindowTest, AnAlertRaisedWhileADialogIsUpOpensOverIt) {
    model->setShowAbout(true);
    QPointer<AboutView> about = window->aboutDialog();
    ASSERT_NE(about, nullptr);
    model->setMessage(QStringLiteral("no space"));
    QPointer<AlertDialog> alert = window->messageAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->parentWidget(), about.data());

    // About goes first: the alert stays up, unanswered, over the window.
    about->reject();
    EXPECT_FALSE(model->showAbout());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(alert.isNull());
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(model->message(), std::optional<QString>(QStringLiteral("no space")));
    QTest::keyClick(alert.data(), Qt::Key_Escape);
    EXPECT_FALSE(model->message().has_value());
}

TEST_F(MainWindowTest, MenusOpenSettingsAnewAndAbout) {
    EXPECT_EQ(window->settingsAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+,")));
    EXPECT_EQ(window->quitAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_EQ(window->addServerAction()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Shift+N")));
    EXPECT_FALSE(window->folderMenu()->menuAction()->isVisible());  // no folder view shows

    window->settingsAction()->trigger();
    QPointer<SettingsView> settings = window->settingsDialog();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->windowModality(), Qt::WindowModal);
    settings->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(settings.isNull());
    window->settingsAction()->trigger();
    EXPECT_NE(window->settingsDialog(), nullptr);
    window->settingsDialog()->reject();

    EXPECT_EQ(window->aboutAction()->text(), "About olvex");
    window->aboutAction()->trigger();
    EXPECT_TRUE(model->showAbout());
    ASSERT_NE(window->aboutDialog(), nullptr);
    window->aboutDialog()->reject();
    EXPECT_FALSE(model->showAbout());
}

TEST_F(MainWindowTest, TheWindowGoesWithEveryDialogUpAndLeavesNoneBehind) {
    model->setSelection(QStringLiteral("a"));
    model->setEditor(SiteDraft());
    model->setShowAbout(true);
    model->setSiteToDelete(model->sites().at(0));
    model->setMessage(QStringLiteral("no space"));
    window->settingsAction()->trigger();
    QCoreApplication::processEvents();
    ASSERT_NE(window->messageAlert(), nullptr);
    ASSERT_NE(window->deleteAlert(), nullptr);

    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        EXPECT_EQ(qobject_cast<QDialog*>(w), nullptr) << w->metaObject()->className() << " outlived the window";
        EXPECT_EQ(qobject_cast<BrowserHost*>(w), nullptr) << "a pane outlived the window";
    }
    // The fields stay as they were: nobody closed those dialogs.
    EXPECT_TRUE(model->editor().has_value());
    EXPECT_EQ(model->message(), std::optional<QString>(QStringLiteral("no space")));
}

TEST(OlvexApp, ADataFolderThatCannotBeMadeEndsTheAppWithStatusOne) {
    TempDir dir;
    // A data folder under a plain file can never be made, whatever the user may do.
    const std::filesystem::path blocker = dir.path() / "not-a-folder";
    std::ofstream(blocker) << "x";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QString::fromStdString(blocker.string()));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString((blocker / "data").string()));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((blocker / "config").string()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(OLVEX_APP_BINARY), {});
    ASSERT_TRUE(app.waitForFinished(120000)) << "olvex did not end";
    const QString err = QString::fromLocal8Bit(app.readAllStandardError());
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 1);
    // Qt may warn about the odd home first; the fatal text is a line of its own, with a reason.
    QString fatal;
    for (const QString& line : err.split(QLatin1Char('\n')))
        if (line.startsWith(dataFolderFatal)) fatal = line;
    EXPECT_EQ(fatal.left(dataFolderFatal.size()), "olvex could not open its data folder: ") << err.toStdString();
    EXPECT_GT(fatal.size(), dataFolderFatal.size()) << err.toStdString();
}

}  // namespace
}  // namespace olvex::app
