// The browser host on the real models over a scripted core: one placeholder per phase, the first
// connect (once per browser model), the trust sheet and its actions, the inspector column's width
// and collapse, and taking the new browser model after a save.

#include "views/browser_host.hpp"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "tests/app/models/model_fixture.hpp"
#include "views/browser_content.hpp"
#include "views/empty_state.hpp"
#include "views/inspector_view.hpp"
#include "views/trust_sheet.hpp"

namespace olvex::app {
namespace {

using namespace test;

// Builds the reply a core gives when a connect stops at an unconfirmed host key. The code and
// message stay the same with or without an expected fingerprint; only the trust prompt inside
// differs, and the sheet is built from that.
std::string trustReply(std::optional<QString> expected = std::nullopt) {
    const TrustPrompt prompt = HostKeyPrompt{"ssh-ed25519", "SHA256:now", std::move(expected)};
    return Json{{"error", {{"code", "host_key_unknown"}, {"message", "unknown key"}, {"trust", Json(prompt)}}}}.dump();
}

class BrowserHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        sites_ = {scriptedSite("s1"), scriptedSite("s2", Protocol::ftpsImplicit)};
        scriptBasics(script);
        // The reply is built from sites_ on each call, so a later change to the list shows up the
        // next time the model asks for the sites. The lock is needed because the call may come
        // from a pool thread.
        script.handle("sites.list", [this](const Json&) -> testing::ScriptedCore::Reply {
            std::lock_guard lock(mutex_);
            return okReply(Json(std::vector<Site>(sites_.begin(), sites_.end())));
        });
        always(script, "conn.list", okReply(Json::array()));
        always(script, "conn.disconnect", okReply(nullptr));
        // Created after the handlers are registered, so whatever the model asks for at start
        // already has an answer.
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
    }

    // The id must be one of the sites from SetUp, since the lookup is dereferenced unchecked. With
    // show set to false the pane never starts its first connect, which lets a test set phases by
    // hand. The fixed size gives the splitter tests room for known widths.
    std::unique_ptr<BrowserHost> makeHost(const char* id = "s1", bool show = true) {
        auto host = std::make_unique<BrowserHost>(*model, *model->site(QString::fromLatin1(id)));
        host->resize(1200, 700);
        if (show) {
            host->show();
            // EXPECT and not ASSERT, because a fatal assertion returns void and cannot be used in
            // a function that returns a value.
            EXPECT_TRUE(QTest::qWaitForWindowExposed(host.get()));
        }
        return host;
    }

    // Lets the host's first-connect turn run and the pool finish what it started, however many
    // turns that takes.
    void letItRun() { ASSERT_TRUE(idle(*platform.pool)); }

    // The pane's own placeholder: not the transfers list's, nor one inside the folder view.
    [[nodiscard]] static EmptyStateWidget* placeholder(const BrowserHost& host) {
        for (EmptyStateWidget* w : host.findChildren<EmptyStateWidget*>()) {
            bool nested = false;
            // Walks up from the widget to the host and marks it nested if an ancestor is one of
            // the two views. The classes are matched by name as strings, so renaming either one
            // breaks this filter without a compile error.
            for (QWidget* up = w->parentWidget(); up && up != &host; up = up->parentWidget())
                nested = nested || up->inherits("olvex::app::TransfersView") || up->inherits("olvex::app::BrowserContent");
            // isVisibleTo asks whether the widget would show if the host did, so this also works
            // on a host that was never shown.
            if (w->isVisibleTo(&host) && !nested) return w;
        }
        return nullptr;
    }

    [[nodiscard]] static QStringList buttonTexts(const EmptyStateWidget* w) {
        QStringList texts;
        for (const QPushButton* b : w->findChildren<QPushButton*>()) texts << b->text();
        return texts;
    }

    // Matches the accessible name, not the label, and needs a host that is on screen. Null means
    // no such button yet, which the settle conditions use as their signal to keep waiting.
    [[nodiscard]] static QPushButton* buttonNamed(const QWidget& in, const QString& text) {
        for (QPushButton* b : in.findChildren<QPushButton*>())
            if (b->accessibleName() == text && b->isVisible()) return b;
        return nullptr;
    }

    // Changes only what the scripted core will list. The model keeps the old name until it reads
    // the sites again.
    void setSiteName(const QString& name) {
        std::lock_guard lock(mutex_);
        sites_[0].name = name;
    }

    // A first connect or a reload may still run on the pool when the test ends, and the script's
    // handlers read this fixture's members: let that work end before any member is destroyed.
    void TearDown() override {
        // The model goes first so that it cannot queue more work after the wait. Hosts are locals
        // of the test bodies, so none still refers to it here.
        model.reset();
        platform.pool->waitForDone();
    }

    TestPlatform platform;
    testing::ScriptedCore script;
    // Guards sites_ between the test thread and the sites.list handler.
    std::mutex mutex_;
    QList<Site> sites_;
    std::unique_ptr<AppModel> model;
};

TEST_F(BrowserHostTest, EachPhaseShowsItsPlaceholderOrTheFolderView) {
    auto host = makeHost("s1", false);
    BrowserModel* browser = host->model();
    ASSERT_NE(browser, nullptr);
    // Counts over the whole table: of its six phase changes, only connecting to ready and ready to
    // idle may signal, hence the 2 checked after the loop.
    QSignalSpy content(host.get(), &BrowserHost::contentChanged);
    struct Case {
        const char* name;
        Phase phase;
        QString title;  // empty: no placeholder
        QString description;
        QStringList buttons;
    };
    // The failure text carries markup on purpose: it must appear literally, tags and ampersand
    // included. A failure with no message gets the milder title and an empty description. Idle
    // comes twice to show that the placeholder returns after the folder view.
    const Case cases[] = {
        {"idle", Phase::idle(), "Box", "SFTP \u00B7 me@box.test", {"Connect"}},
        {"failed", Phase::failed("<b>Refused</b> & gone"), "Couldn't connect", "<b>Refused</b> & gone",
         {"Try again", "Edit site"}},
        {"failed for a trust question", Phase::failed({}), "Not connected", "", {"Try again", "Edit site"}},
        {"connecting", Phase::connecting(), {}, {}, {}},
        {"ready", Phase::ready(), {}, {}, {}},
        {"idle again", Phase::idle(), "Box", "SFTP \u00B7 me@box.test", {"Connect"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        browser->setPhase(c.phase);
        EmptyStateWidget* shown = placeholder(*host);
        if (c.title.isEmpty()) {
            EXPECT_EQ(shown, nullptr);
        } else {
            ASSERT_NE(shown, nullptr);
            EXPECT_EQ(shown->titleLabel()->text(), c.title);
            EXPECT_EQ(shown->titleLabel()->textFormat(), Qt::PlainText);
            EXPECT_EQ(shown->descriptionLabel()->text(), c.description);
            EXPECT_EQ(shown->descriptionLabel()->textFormat(), Qt::PlainText);
            EXPECT_EQ(buttonTexts(shown), c.buttons);
        }
        EXPECT_EQ(host->content() != nullptr, c.phase.kind == Phase::Kind::ready);
    }
    // Built on entering ready and gone on leaving it.
    EXPECT_EQ(content.count(), 2);
    auto* connectButton = host->findChild<QPushButton*>(QStringLiteral("connectButton"));
    ASSERT_NE(connectButton, nullptr);
    EXPECT_EQ(connectButton->text(), "Connect");
    EXPECT_EQ(script.count("connect"), 0u);  // never shown, so never connected by itself

    browser->setPhase(Phase::connecting());
    // The connecting phase has no placeholder widget, so its text is looked up among all labels of
    // the pane.
    QStringList labels;
    for (const QLabel* l : host->findChildren<QLabel*>())
        if (l->isVisibleTo(host.get()) && l->text().startsWith("Connecting")) labels << l->text();
    EXPECT_EQ(labels, QStringList{"Connecting to box.test\u2026"});

    auto implicit = makeHost("s2", false);
    EXPECT_EQ(placeholder(*implicit)->descriptionLabel()->text(), "FTPS (implicit) \u00B7 me@box.test");
}

TEST_F(BrowserHostTest, ABrowserConnectsByItselfOnlyWhenFirstShown) {
    // The first connect is refused, the next one goes through.
    std::atomic<int> connects = 0;
    script.handle("connect", [&](const Json&) -> testing::ScriptedCore::Reply {
        return ++connects == 1 ? errorReply("auth_failed", "denied") : R"({"ok":{"conn":3,"encrypted":true}})";
    });
    auto first = makeHost();
    // Waiting for the button matters: the idle pane also has a placeholder, but its button is
    // "Connect", so the placeholder alone would end the wait too early.
    ASSERT_TRUE(settle([&] { return placeholder(*first) && buttonNamed(*first, "Try again"); }));
    EXPECT_EQ(placeholder(*first)->titleLabel()->text(), "Couldn't connect");
    EXPECT_EQ(placeholder(*first)->descriptionLabel()->text(), "The user name or password is wrong.");
    EXPECT_EQ(script.count("connect"), 1u);
    // Only the pane goes. The browser model belongs to the app model and keeps its failed phase,
    // which the second pane then shows.
    first.reset();

    // A fresh pane for the same site keeps the failure until the user asks again.
    auto second = makeHost();
    // Gives an unwanted connect the time to happen; without this the count below would pass even
    // if one were merely pending.
    letItRun();
    EXPECT_EQ(script.count("connect"), 1u);
    EXPECT_EQ(placeholder(*second)->descriptionLabel()->text(), "The user name or password is wrong.");

    QTest::mouseClick(buttonNamed(*second, "Try again"), Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return second->content() != nullptr; }));
    EXPECT_EQ(script.count("connect"), 2u);

    QTest::mouseClick(second.get(), Qt::LeftButton);  // nothing on the pane connects again
    // Forces a failure on the connected model, since "Edit site" is offered only on the failed
    // placeholder.
    second->model()->setPhase(Phase::failed("x"));
    QTest::mouseClick(buttonNamed(*second, "Edit site"), Qt::LeftButton);
    ASSERT_TRUE(model->editor().has_value());
    EXPECT_EQ(model->editor()->id, "s1");
    EXPECT_EQ(placeholder(*second)->titleLabel()->text(), "Couldn't connect");
}

TEST_F(BrowserHostTest, TheTrustSheetFollowsTheRequestAndCancelLeavesTheIdlePlaceholder) {
    always(script, "connect", trustReply());
    auto host = makeHost();
    ASSERT_TRUE(settle([&] { return host->trustSheet() != nullptr; }));
    TrustSheet* sheet = host->trustSheet();
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(placeholder(*host)->titleLabel()->text(), "Not connected");
    EXPECT_EQ(placeholder(*host)->descriptionLabel()->text(), "");

    QTest::mouseClick(sheet->findChild<QPushButton*>(QStringLiteral("trustCancel")), Qt::LeftButton);
    EXPECT_EQ(host->trustSheet(), nullptr);
    EXPECT_EQ(host->model()->phase(), Phase::idle());
    EXPECT_FALSE(host->model()->trust().has_value());
    ASSERT_NE(host->findChild<QPushButton*>(QStringLiteral("connectButton")), nullptr);
    // Cancelling must not tell the core anything about the key, so no called method may have
    // "trust" in its name.
    for (const std::string& method : script.methods()) EXPECT_EQ(method.find("trust"), std::string::npos) << method;

    // "Connect" connects although a connect was attempted; a new question gets a new sheet.
    QTest::mouseClick(host->findChild<QPushButton*>(QStringLiteral("connectButton")), Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return host->trustSheet() != nullptr; }));
    EXPECT_EQ(script.count("connect"), 2u);
    const QUuid firstId = host->trustSheet()->request().id;
    // A QPointer turns null when the old sheet is deleted, so the later comparison cannot be
    // fooled by a new sheet allocated at the same address.
    QPointer<TrustSheet> before = host->trustSheet();
    BrowserModel* browser = host->model();
    // Copies the current request and changes only its id, which shows that the id alone decides
    // whether a new sheet is built.
    TrustRequest next = *browser->trust();
    next.id = QUuid::createUuid();
    browser->setTrust(next);
    ASSERT_NE(host->trustSheet(), nullptr);
    EXPECT_NE(host->trustSheet()->request().id, firstId);
    EXPECT_NE(host->trustSheet(), before.data());

    // Cleared elsewhere: the sheet goes.
    browser->setTrust(std::nullopt);
    EXPECT_EQ(host->trustSheet(), nullptr);
}

TEST_F(BrowserHostTest, EditSiteInTheTrustSheetOpensTheEditorAfterTheSheetWent) {
    always(script, "connect", trustReply(QStringLiteral("SHA256:before")));
    auto host = makeHost();
    ASSERT_TRUE(settle([&] { return host->trustSheet() != nullptr; }));
    QTest::mouseClick(host->trustSheet()->findChild<QPushButton*>(QStringLiteral("trustEditSite")), Qt::LeftButton);
    EXPECT_EQ(host->trustSheet(), nullptr);
    EXPECT_EQ(host->model()->phase(), Phase::idle());
    ASSERT_NE(host->findChild<QPushButton*>(QStringLiteral("connectButton")), nullptr);
    // The editor opens in a later turn of the event loop, not inside the click, so it must still
    // be closed here.
    EXPECT_FALSE(model->editor().has_value());

    // The pane may go meanwhile; the editor still opens.
    host.reset();
    ASSERT_TRUE(settle([&] { return model->editor().has_value(); }));
    EXPECT_EQ(model->editor()->id, "s1");
    EXPECT_EQ(model->editor()->host, "box.test");
}

// Drags the handle between the two columns by dx pixels. A positive dx moves it right and narrows
// the inspector, a negative one widens it. Events go straight to the handle, so the real cursor
// plays no part.
void dragHandle(QSplitter* splitter, int dx) {
    QSplitterHandle* handle = splitter->handle(1);
    const QPoint from = handle->rect().center();
    const QPoint to = from + QPoint(dx, 0);
    const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, handle->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(handle, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
}

TEST_F(BrowserHostTest, TheInspectorColumnKeepsItsBoundsAndCollapsingItHidesIt) {
    auto host = makeHost("s1", false);
    EXPECT_FALSE(host->inspector()->isVisibleTo(host.get()));
    model->setInspectorShown(true);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    QSplitter* splitter = host->splitter();
    EXPECT_EQ(host->inspector()->width(), 360);

    struct Case {
        const char* name;
        int dx;
        int width;
    };
    // The cases build on each other. From 360, moving 400 left asks for 760 and stops at 480; from
    // 480, moving 200 right asks for 280 and stops at 300.
    const Case cases[] = {
        {"wider than allowed", -400, 480},
        {"narrower than allowed but not closed", 200, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dragHandle(splitter, c.dx);
        EXPECT_EQ(host->inspector()->width(), c.width);
        EXPECT_TRUE(model->inspectorShown());
    }

    // From 300, moving 400 right goes past the edge, which closes the column and also clears the
    // model's flag.
    dragHandle(splitter, 400);
    EXPECT_FALSE(model->inspectorShown());
    EXPECT_FALSE(host->inspector()->isVisible());

    model->setInspectorShown(true);
    EXPECT_TRUE(host->inspector()->isVisible());
    // Reopening gives the starting width of 360, not the 300 it had before it was closed.
    EXPECT_EQ(splitter->sizes().value(1), 360);

    // Every focusable control of the pane has a name a screen reader can say.
    for (const QWidget* w : host->findChildren<QWidget*>()) {
        if (w->isVisibleTo(host.get()) && w->focusPolicy() != Qt::NoFocus) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
        }
    }
}

TEST_F(BrowserHostTest, AfterASaveThePaneTakesTheNewBrowserModelWithoutConnecting) {
    // The save reply still carries the old name, so "Renamed" can reach the pane only through a
    // fresh sites.list.
    script.answer("sites.save", okReply(Json(scriptedSite("s1"))));
    auto host = makeHost();
    ASSERT_TRUE(settle([&] { return host->content() != nullptr; }));
    EXPECT_EQ(host->title(), "Box");
    QPointer<BrowserModel> old = host->model();
    QSignalSpy titles(host.get(), &BrowserHost::titleChanged);

    setSiteName(QStringLiteral("Renamed"));
    SiteDraft draft = SiteDraft::fromSite(*model->site(QStringLiteral("s1")));
    const Pending<Status> saved = model->saveSite(draft);
    ASSERT_TRUE(finishes(saved));
    // The null check covers a moment in which the pane has let go of the old model but has no new
    // one yet.
    ASSERT_TRUE(settle([&] { return host->model() != old.data() && host->model() != nullptr; }));
    EXPECT_EQ(host->model(), model->browsers().value(QStringLiteral("s1")));
    EXPECT_EQ(host->model()->phase(), Phase::idle());
    EXPECT_EQ(host->content(), nullptr);
    ASSERT_NE(host->findChild<QPushButton*>(QStringLiteral("connectButton")), nullptr);
    EXPECT_EQ(placeholder(*host)->titleLabel()->text(), "Renamed");
    EXPECT_EQ(host->title(), "Renamed");
    ASSERT_FALSE(titles.isEmpty());
    EXPECT_EQ(titles.last().front().toString(), "Renamed");
    // Lets a wrongly started connect surface, so that the count of 1 stands for the connect before
    // the save alone.
    letItRun();
    EXPECT_EQ(script.count("connect"), 1u);
}

}  // namespace
}  // namespace olvex::app
