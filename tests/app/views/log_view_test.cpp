// The transcript view on the real models over a scripted core: which content shows for which state,
// the lines and "Copy log", and following the newest line.

#include "views/log_view.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <mutex>

#include "tests/app/models/model_fixture.hpp"

namespace olvex::app {
namespace {

using namespace test;

LogLine line(std::int64_t tsMs, LogDirection direction, const char* text) {
    return LogLine{std::uint64_t(tsMs), direction, QString::fromUtf8(text)};
}

// Lines 0 .. count-1 from `first` on, numbered so a shift shows.
QList<LogLine> numbered(int first, int count) {
    QList<LogLine> lines;
    for (int i = first; i < first + count; ++i)
        lines << LogLine{std::uint64_t(i) * 1000, LogDirection::received, QStringLiteral("line %1").arg(i)};
    return lines;
}

class LogViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        scriptBasics(script, {scriptedSite("s1"), scriptedSite("s2")});
        script.answer("conn.list", okReply(Json::array()));
        script.handle("conn.log", [this](const Json&) -> testing::ScriptedCore::Reply {
            std::lock_guard lock(mutex_);
            return okReply(Json(std::vector<LogLine>(transcript_.begin(), transcript_.end())));
        });
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
        view = std::make_unique<LogView>(*model);
        view->resize(360, 300);
    }

    void setTranscript(QList<LogLine> lines) {
        std::lock_guard lock(mutex_);
        transcript_ = std::move(lines);
    }

    // Selects `id` and connects its browser.
    void connectSite(const char* id) {
        BrowserModel* browser = model->browser(*model->site(QString::fromLatin1(id)));
        ASSERT_TRUE(finishes(browser->connect()));
        model->setSelection(QString::fromLatin1(id));
    }

    [[nodiscard]] bool showsPlaceholder() const {
        return !view->findChild<QPushButton*>(QStringLiteral("copyLog"))->isVisible();
    }

    [[nodiscard]] QScrollBar* scrollBar() const {
        return view->findChild<QListView*>()->verticalScrollBar();
    }

    // A first connect or a reload may still run on the pool when the test ends, and the script's
    // handlers read this fixture's members: let that work end before any member is destroyed.
    void TearDown() override {
        view.reset();
        model.reset();
        platform.pool->waitForDone();
    }

    TestPlatform platform;
    testing::ScriptedCore script;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<LogView> view;
    std::mutex mutex_;
    QList<LogLine> transcript_;
};

TEST_F(LogViewTest, PlaceholderWithoutSiteThenTheEmptyListOnceConnected) {
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    EXPECT_TRUE(showsPlaceholder());
    EXPECT_EQ(script.count("conn.log"), 0u);

    connectSite("s1");
    ASSERT_TRUE(settle([&] { return script.count("conn.log") > 0; }));
    EXPECT_FALSE(showsPlaceholder());
    EXPECT_EQ(view->lines().rowCount(), 0);
}

TEST_F(LogViewTest, ShowsEachLineAndCopyLogPutsExactlyThemOnTheClipboard) {
    setTranscript({line(1000, LogDirection::sent, "USER <b>me&"), line(2000, LogDirection::received, "331 ok")});
    connectSite("s1");
    view->show();
    ASSERT_TRUE(settle([&] { return view->lines().rowCount() == 2; }));
    const QString first = logLineText(transcript_[0]);
    const QString second = logLineText(transcript_[1]);
    EXPECT_TRUE(first.endsWith(QStringLiteral(" > USER <b>me&")));
    EXPECT_EQ(view->lines().index(0).data().toString(), first);
    EXPECT_EQ(view->lines().index(1).data().toString(), second);

    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("copyLog")), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), first + u'\n' + second);
}

TEST_F(LogViewTest, FollowsNewLinesAlsoAtTheCapButNotAnotherSitesLines) {
    setTranscript(numbered(0, 100));
    connectSite("s1");
    view->show();
    ASSERT_TRUE(settle([&] { return view->lines().rowCount() == 100; }));
    ASSERT_GT(scrollBar()->maximum(), 0);
    EXPECT_EQ(scrollBar()->value(), scrollBar()->maximum());

    struct Case {
        const char* name;
        QList<LogLine> next;
        bool scrolls;
    };
    const Case cases[] = {
        {"more lines", numbered(0, 120), true},
        {"the same lines", numbered(0, 120), false},
        {"shifted at the cap", numbered(5, 120), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scrollBar()->setValue(0);
        const auto asked = script.count("conn.log");
        setTranscript(c.next);
        // The view asks again only once it has applied the last answer: a second request means a
        // reply that came after the scroll to the top is in, also when its lines change nothing.
        ASSERT_TRUE(settle([&] { return script.count("conn.log") > asked + 1 && view->lines().lines() == c.next; }));
        EXPECT_EQ(scrollBar()->value() == scrollBar()->maximum(), c.scrolls);
        EXPECT_EQ(scrollBar()->value() == 0, !c.scrolls);
    }

    // Another site's transcript of as many lines replaces these without scrolling.
    scrollBar()->setValue(0);
    setTranscript(numbered(1000, 120));
    connectSite("s2");
    ASSERT_TRUE(settle([&] { return view->lines().lines() == numbered(1000, 120); }));
    EXPECT_EQ(scrollBar()->value(), 0);
}

TEST_F(LogViewTest, CtrlCCopiesTheSelectedLinesInTranscriptOrder) {
    setTranscript(numbered(0, 4));
    connectSite("s1");
    view->show();
    ASSERT_TRUE(settle([&] { return view->lines().rowCount() == 4; }));
    auto* list = view->findChild<QListView*>();

    // Nothing selected: the clipboard keeps what it held.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    list->clearSelection();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

    // Selected last line first: copied in the transcript's order all the same.
    list->selectionModel()->select(view->lines().index(3), QItemSelectionModel::Select);
    list->selectionModel()->select(view->lines().index(1), QItemSelectionModel::Select);
    list->selectionModel()->setCurrentIndex(view->lines().index(1), QItemSelectionModel::NoUpdate);
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              logLineText(numbered(0, 4)[1]) + u'\n' + logLineText(numbered(0, 4)[3]));
}

}  // namespace
}  // namespace olvex::app
