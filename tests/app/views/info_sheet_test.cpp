// The info sheet on the real browser model over a scripted core: which rows it shows and their
// texts, server text kept verbatim, and its two actions.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTextEdit>

#include <filesystem>

#include "models/app_model.hpp"
#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "views/info_sheet.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

// The label and value texts of the details, in order.
std::vector<std::pair<QString, QString>> detailRows(const InfoSheet& sheet) {
    // Pairs each form row's label with its value, whichever of the two widget kinds holds it. A
    // field of another kind gives an empty value, and a sheet without a form gives no rows, so a
    // comparison fails instead of crashing.
    std::vector<std::pair<QString, QString>> rows;
    const auto* form = sheet.findChild<QFormLayout*>();
    if (!form) return rows;
    for (int row = 0; row < form->rowCount(); ++row) {
        const auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        QWidget* field = form->itemAt(row, QFormLayout::FieldRole)->widget();
        QString value;
        if (const auto* text = qobject_cast<QLabel*>(field)) value = text->text();
        if (const auto* edit = qobject_cast<QTextEdit*>(field)) value = edit->toPlainText();
        rows.emplace_back(label ? label->text() : QString(), value);
    }
    return rows;
}

// Null when no button has exactly this text; the tests assert on that before they click.
QPushButton* button(const InfoSheet& sheet, const QString& text) {
    for (QPushButton* b : sheet.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

class InfoSheetTest : public ::testing::Test {
protected:
    // The browser is not connected here: the sheet is handed its Entry directly and needs none
    // from a listing.
    void SetUp() override {
        scriptBasics(script, {scriptedSite()});
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
        browser = model->browser(scriptedSite());
    }

    // Fixes the language and number format that the expected texts are written in.
    LocaleScope locale{QStringLiteral("en_US")};
    TestPlatform platform;
    ScriptedCore script;
    std::unique_ptr<AppModel> model;
    BrowserModel* browser = nullptr;
};

TEST_F(InfoSheetTest, ShowsTheRowsTheEntryHasInOrder) {
    using Rows = std::vector<std::pair<QString, QString>>;
    struct Case {
        const char* name;
        Entry entry;
        Rows rows;
    };
    // Computed with the helper and not spelled out, so the expectation doesn't depend on how the
    // date is formatted.
    const QString when = dateText(1700000000);
    // A missing optional leaves its row out, while a present zero is shown: "p" has size 0 and
    // permissions 0 and gets both rows. The folder has a size, 4096, but no Size row. Permissions
    // are the octal digits without the file type, so 040755 becomes 755 and 0100644 becomes 644.
    const Case cases[] = {
        {"a folder never shows a size",
         Entry{"docs", "/home/me/docs", EntryKind::dir, 4096, 1700000000, 040755},
         {{"Kind", "Folder"}, {"Modified", when}, {"Permissions", "755"}, {"Path", "/home/me/docs"}}},
        {"a link shows its size",
         Entry{"l", "/l", EntryKind::symlink, 1024, std::nullopt, std::nullopt},
         {{"Kind", "Link"}, {"Size", "1 KB (1024 bytes)"}, {"Path", "/l"}}},
        {"a file without date or permissions",
         Entry{"a", "/a", EntryKind::file, std::nullopt, std::nullopt, std::nullopt},
         {{"Kind", "File"}, {"Path", "/a"}}},
        {"everything, type bits dropped",
         Entry{"f.txt", "/x/f.txt", EntryKind::file, 1234567, 1700000000, 0100644},
         {{"Kind", "File"}, {"Size", "1.2 MB (1234567 bytes)"}, {"Modified", when}, {"Permissions", "644"},
          {"Path", "/x/f.txt"}}},
        {"other, set-id bits kept, zero permissions",
         Entry{"p", "/p", EntryKind::other, 0, std::nullopt, 0},
         {{"Kind", "Other"}, {"Size", "0 bytes (0 bytes)"}, {"Permissions", "0"}, {"Path", "/p"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InfoSheet sheet(c.entry, browser);
        EXPECT_EQ(detailRows(sheet), c.rows);
        EXPECT_EQ(sheet.windowTitle(), "Info");
        EXPECT_EQ(sheet.size(), QSize(420, 440));
        // Equal minimum and maximum mean that the user can't resize the sheet.
        EXPECT_EQ(sheet.minimumSize(), sheet.maximumSize());
    }
}

TEST_F(InfoSheetTest, TextsKeepPlainDigitsAndOnlyTheLowTwelveBits) {
    // The mask is 07777. In 04755 the set-id digit lies inside it and stays; in 0120777 the
    // leading 0120000 is the file type and goes, which leaves 777.
    EXPECT_EQ(InfoSheet::permissionsText(04755), "4755");
    EXPECT_EQ(InfoSheet::permissionsText(0120777), "777");
    // The largest unsigned 64-bit value doesn't fit a signed one, so the rounded part stops at
    // 9223372036854775807, while the count in brackets stays exact.
    EXPECT_EQ(InfoSheet::sizeText(18446744073709551615ull),
              byteCountText(9223372036854775807ull) + " (18446744073709551615 bytes)");
}

TEST_F(InfoSheetTest, ServerTextIsShownVerbatim) {
    // As rich text the tag would vanish from the display and the ampersand could be read as
    // markup, so a label that interpreted the name would look different.
    const QString name = QStringLiteral("<b>R&D");
    InfoSheet sheet(Entry{name, "/x/<b>R&D", EntryKind::file, 5, std::nullopt, std::nullopt}, browser);
    const QLabel* shown = nullptr;
    for (const QLabel* label : sheet.findChildren<QLabel*>())
        if (label->text() == name) shown = label;
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);
    // Covers the remaining labels too, since a QLabel left at its default format guesses whether
    // its text is rich.
    for (const QLabel* label : sheet.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(detailRows(sheet).back().second, "/x/<b>R&D");
    for (const QWidget* w : sheet.findChildren<QWidget*>()) {
        // Widgets that can't take the focus need no accessible name of their own here; the others
        // must have one.
        if (w->focusPolicy() == Qt::NoFocus) continue;
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
}

TEST_F(InfoSheetTest, CopyPathKeepsTheSheetOpenAndDownloadClosesItAndStartsTheDownload) {
    QSettings settings(platform.settingsFile(), QSettings::IniFormat);
    AppModel::setDownloadFolder(settings, platform.dir.qpath("down"));
    std::filesystem::create_directories(platform.dir.path() / "down");
    // QSettings may hold changes back, so they are written out now, before the download needs the
    // folder from this file.
    settings.sync();
    script.handle("transfers.download", [](const Json&) -> ScriptedCore::Reply { return okReply(1); });

    InfoSheet sheet(Entry{"f", "/r/f", EntryKind::file, 3, std::nullopt, std::nullopt}, browser);
    // open() returns at once, unlike exec(), so the test can go on to click the buttons.
    sheet.open();
    QGuiApplication::clipboard()->clear();

    QPushButton* copy = button(sheet, "Copy path");
    ASSERT_NE(copy, nullptr);
    QTest::mouseClick(copy, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "/r/f");
    EXPECT_TRUE(sheet.isVisible());
    // Copying must not start a download; the count of one at the end relies on this as well.
    EXPECT_TRUE(script.requestsOf("transfers.download").empty());

    QPushButton* download = button(sheet, "Download");
    ASSERT_NE(download, nullptr);
    QTest::mouseClick(download, Qt::LeftButton);
    EXPECT_FALSE(sheet.isVisible());
    // The sheet closes during the click, but the request reaches the core later, so it is waited
    // for.
    ASSERT_TRUE(settle([&] { return !script.requestsOf("transfers.download").empty(); }));
    const auto sent = script.requestsOf("transfers.download");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"]["remote"], "/r/f");
    // The local path is the download folder from the settings plus the entry's name: "down" and
    // "f" give down/f.
    EXPECT_EQ(sent[0]["params"]["local"], platform.dir.qpath("down/f").toStdString());
}

TEST_F(InfoSheetTest, DoneClosesTheSheet) {
    InfoSheet sheet(entry("/r/f"), browser);
    sheet.open();
    QPushButton* done = button(sheet, "Done");
    ASSERT_NE(done, nullptr);
    QTest::mouseClick(done, Qt::LeftButton);
    EXPECT_FALSE(sheet.isVisible());
}

}  // namespace
}  // namespace olvex::app
