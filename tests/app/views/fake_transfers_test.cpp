// The sample transfers of a UI-test run as a user meets them: the inspector beside a folder
// toolbar, on the real application model started with the launch arguments, over a scripted core.
// The rows newest first, the badge on the transfers button, the texts of the running and the failed
// row, and the file actions on the one finished file download.

#include <QLabel>
#include <QMainWindow>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>

#include "models/app_model.hpp"
#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "views/browser_toolbar.hpp"
#include "views/inspector_view.hpp"
#include "views/transfers_view.hpp"

namespace olvex::app {
namespace {

using namespace test;

// The shown rows, top to bottom.
QList<TransferRow*> shownRows(const QWidget* root) {
    QList<TransferRow*> rows;
    for (TransferRow* row : root->findChildren<TransferRow*>())
        if (row->isVisible()) rows << row;
    std::sort(rows.begin(), rows.end(), [](const TransferRow* a, const TransferRow* b) {
        return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y();
    });
    return rows;
}

// The accessible names of a row's shown buttons, in order.
QStringList buttonNames(const TransferRow* row) {
    QStringList names;
    for (const QToolButton* b : row->findChildren<QToolButton*>())
        if (b->isVisible()) names << b->accessibleName();
    return names;
}

QString statusText(const QWidget* root, const char* id) {
    const QLabel* label = root->findChild<QLabel*>(QString::fromLatin1(id));
    return label ? label->text() : QStringLiteral("(no %1)").arg(QString::fromLatin1(id));
}

TEST(FakeTransfersTest, TheSixSampleRowsShowInTheInspectorWithTheBadgeBeside) {
    struct Case {
        std::string_view name;
        QStringList arguments;
    };
    // The two launch arguments work independently of each other.
    const Case cases[] = {
        {"in a UI-test run", {QStringLiteral("-UITest"), QStringLiteral("-UITestFakeTransfers")}},
        {"in a normal run", {QStringLiteral("-UITestFakeTransfers")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LocaleScope locale{QStringLiteral("en_US")};
        TestPlatform platform;
        testing::ScriptedCore script;
        scriptBasics(script, {scriptedSite()});
        AppModel app(platform.make(c.arguments, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
        EXPECT_EQ(app.isUITest(), c.arguments.contains(QStringLiteral("-UITest")));

        QMainWindow window;
        auto* toolbar = new BrowserToolbar(app.browser(scriptedSite()), app);
        window.addToolBar(toolbar);
        auto* inspector = new InspectorView(app);
        window.setCentralWidget(inspector);
        window.resize(480, 760);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

        auto* tabs = inspector->findChild<QTabBar*>(QStringLiteral("inspectorTab"));
        ASSERT_NE(tabs, nullptr);
        EXPECT_EQ(tabs->tabText(tabs->currentIndex()), "Transfers");

        QList<std::uint64_t> ids;
        const QList<TransferRow*> rows = shownRows(inspector);
        for (const TransferRow* row : rows) ids << row->item().id;
        EXPECT_EQ(ids, (QList<std::uint64_t>{sampleTransferBase + 6, sampleTransferBase + 5, sampleTransferBase + 4,
                                             sampleTransferBase + 3, sampleTransferBase + 2, sampleTransferBase + 1}));

        const TransferBadge* badge = toolbar->findChild<TransferBadge*>(QStringLiteral("transferBadge"));
        ASSERT_NE(badge, nullptr);
        EXPECT_TRUE(badge->isVisible());
        EXPECT_EQ(badge->text(), "4");

        EXPECT_EQ(statusText(inspector, "transferState-down-backup.tar.gz"),
                  "Running \u00B7 432 MB of 1.01 GB \u00B7 18.9 MB/s \u00B7 31 s left");
        EXPECT_EQ(statusText(inspector, "transferState-up-archive.7z"),
                  "Failed: There's no space left for this account on the server. \u00B7 94.4 MB");

        const QStringList fileActions{QStringLiteral("Quick Look"), QStringLiteral("Share"),
                                      QStringLiteral("Show in Folder")};
        for (const TransferRow* row : rows) {
            SCOPED_TRACE(row->item().name.toStdString());
            const QStringList names = buttonNames(row);
            if (row->item().name == QStringLiteral("notes.txt")) {
                EXPECT_EQ(names, fileActions);
                continue;
            }
            for (const QString& action : fileActions) EXPECT_FALSE(names.contains(action)) << action.toStdString();
        }
        // The failed upload offers nothing at all.
        ASSERT_EQ(rows.size(), 6);
        EXPECT_EQ(buttonNames(rows.back()), QStringList());
    }
}

}  // namespace
}  // namespace olvex::app
