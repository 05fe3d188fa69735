// A server's name that would spoof its type ("\u202Etxt.exe" reads as "exe.txt" when its bidi
// control is obeyed) shows with the control escaped in the entry table, the transfers list, the
// info sheet and an alert, while identifiers and what goes back to the server keep the exact name.

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QTextEdit>

#include "models/app_model.hpp"
#include "models/entry_list_model.hpp"
#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "views/alert_dialog.hpp"
#include "views/entry_table.hpp"
#include "views/info_sheet.hpp"
#include "views/inspector_view.hpp"
#include "views/text_style.hpp"
#include "views/transfers_view.hpp"

namespace olvex::app {
namespace {

using namespace test;

const QString spoof = QStringLiteral("\u202Etxt.exe");
const QString shown = QStringLiteral("\\u202Etxt.exe");
const QString escape = QStringLiteral("\\u202E");

// The label among `root`'s children whose text holds the escaped name, and only it: the control
// itself must not reach any label.
QLabel* nameLabel(const QWidget& root) {
    QLabel* found = nullptr;
    for (QLabel* label : root.findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains(QChar(0x202E))) << label->text().toStdString();
        if (label->text().contains(escape)) found = label;
    }
    return found;
}

// The escape is in a muted colour, neither the label's text colour nor its background, and the
// rest of the name follows it as it is.
void expectMutedEscape(const QLabel* label) {
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::RichText);
    const QString colour = mutedColourName(label);
    EXPECT_NE(colour, label->palette().color(QPalette::WindowText).name());
    EXPECT_NE(colour, label->palette().color(QPalette::Window).name());
    EXPECT_TRUE(label->text().contains(QStringLiteral("<span style=\"color:%1\">\\u202E</span>txt.exe").arg(colour)))
        << label->text().toStdString();
}

TEST(SpoofedNames, TheTableTheTransfersListAndTheInfoSheetShowTheControlEscaped) {
    LocaleScope locale{QStringLiteral("en_US")};
    TestPlatform platform;
    testing::ScriptedCore script;
    scriptBasics(script, {scriptedSite()});
    const Entry file{spoof, QStringLiteral("/home/me/") + spoof, EntryKind::file, 7, std::nullopt, std::nullopt};
    always(script, "conn.list", okReply(Json(std::vector<Entry>{file})));
    AppModel app(platform.make({}, script.api()));
    ASSERT_TRUE(platform.fatals.empty());
    BrowserModel* browser = app.browser(scriptedSite());
    ASSERT_TRUE(finishes(browser->connect()));
    ASSERT_EQ(browser->entries().size(), 1);

    // The table: the cell shows the escape; the row's identifier and entry keep the exact name.
    EntryTable table(browser);
    table.show();
    ASSERT_EQ(table.model()->rowCount(), 1);
    const QModelIndex cell = table.model()->index(0, EntryListModel::NameColumn);
    EXPECT_EQ(cell.data().toString(), shown);
    EXPECT_EQ(cell.data(EntryListModel::AccessibilityIdRole).toString(), QStringLiteral("entry-") + spoof);
    EXPECT_EQ(cell.data(EntryListModel::EntryRole).value<Entry>().name, spoof);
    EXPECT_EQ(cell.data(EntryListModel::SymbolNameRole).toString(), "doc");  // by "exe", the real extension

    // The transfers list.
    TransferItem item;
    item.id = 1;
    item.siteId = QStringLiteral("s1");
    item.direction = TransferDirection::download;
    item.name = spoof;
    item.remote = file.path;
    item.local = QStringLiteral("/nowhere/") + spoof;
    item.state = TransferState{TransferState::Type::queued, {}, {}};
    app.setTransfers({item});
    InspectorView inspector(app);
    inspector.resize(360, 400);
    inspector.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&inspector));
    const QList<TransferRow*> rows = inspector.findChildren<TransferRow*>();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.front()->item().name, spoof);
    expectMutedEscape(nameLabel(*rows.front()));
    QLabel* rowName = nameLabel(*rows.front());
    ASSERT_NE(rowName, nullptr);
    EXPECT_EQ(rowName->toolTip(), shown);

    // The info sheet: the name and the path.
    InfoSheet sheet(file, browser);
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    expectMutedEscape(nameLabel(sheet));
    const auto* path = sheet.findChild<QTextEdit*>();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->toPlainText(), QStringLiteral("/home/me/") + shown);

    // An alert about it: its title and message.
    AlertDialog alert(QStringLiteral("Delete \u201C") + spoof + QStringLiteral("\u201D?"),
                      deleteConfirmationText({file}));
    EXPECT_EQ(alert.windowTitle(), QStringLiteral("Delete \u201C") + shown + QStringLiteral("\u201D?"));
    EXPECT_FALSE(alert.messageLabel()->text().contains(QChar(0x202E)));
    EXPECT_TRUE(alert.messageLabel()->text().contains(escape));
}

}  // namespace
}  // namespace olvex::app
