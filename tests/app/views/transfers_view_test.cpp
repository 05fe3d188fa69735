// The inspector and its transfers list on the real application model over a scripted core: the rows'
// texts, symbols and buttons per state, their order, "Clear finished", updates in place, and what
// the buttons reach (the core, the desktop, the preview dialog); the preview dialog and the desktop's
// clipboard form of a file.

#include "views/transfers_view.hpp"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "models/text.hpp"
#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "tests/app/views/fake_desktop.hpp"
#include "views/desktop_services.hpp"
#include "views/empty_state.hpp"
#include "views/inspector_view.hpp"
#include "views/log_view.hpp"
#include "views/preview_dialog.hpp"

namespace olvex::app {
namespace {

using namespace test;
using T = TransferState::Type;

constexpr std::uint64_t mb = 1000 * 1000;

// The one place where a test transfer is built. The remote and local paths both follow from the
// name, and the local one points at a folder that is not meant to exist, so a test that needs a
// real file sets `local` itself. A total of nullopt means that the size is not known, which is
// different from zero.
TransferItem item(std::uint64_t id, TransferDirection direction, const char* name, TransferState state,
                  std::optional<std::uint64_t> total = std::nullopt, std::uint64_t done = 0, std::uint64_t rate = 0) {
    TransferItem i;
    i.id = id;
    i.siteId = QStringLiteral("s1");
    i.direction = direction;
    i.name = QString::fromUtf8(name);
    i.remote = QStringLiteral("/r/") + i.name;
    i.local = QStringLiteral("/nowhere/") + i.name;
    i.totalBytes = total;
    i.doneBytes = done;
    i.bytesPerSecond = rate;
    i.state = state;
    return i;
}

// A download; its row's status label is named "transferState-down-" and the name.
TransferItem down(std::uint64_t id, const char* name, TransferState state, std::optional<std::uint64_t> total = {},
                  std::uint64_t done = 0, std::uint64_t rate = 0) {
    return item(id, TransferDirection::download, name, state, total, done, rate);
}

// An upload; its row's status label is named "transferState-up-" and the name. The same file name
// can therefore appear once in each direction without the two rows being confused.
TransferItem up(std::uint64_t id, const char* name, TransferState state, std::optional<std::uint64_t> total = {},
                std::uint64_t done = 0, std::uint64_t rate = 0) {
    return item(id, TransferDirection::upload, name, state, total, done, rate);
}

// The model is ready after SetUp, but the view is made by makeView(), so a test can set the
// transfers before the view exists or watch them arrive in a view already on screen.
class TransfersViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        scriptBasics(script, {scriptedSite("s1")});
        // The four requests succeed with an empty result. None of the replies carries a transfer's
        // new state, so a row changes only through setTransfers, applyTransferUpdate or a list
        // fetched again.
        always(script, "transfers.pause", okReply(nullptr));
        always(script, "transfers.resume", okReply(nullptr));
        always(script, "transfers.cancel", okReply(nullptr));
        always(script, "transfers.clearFinished", okReply(nullptr));
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
    }

    TransfersView& makeView() {
        view = std::make_unique<TransfersView>(*model);
        view->resize(420, 600);
        view->show();
        // Visibility and positions mean something only once the window is on screen and laid out.
        // It is an EXPECT because an ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        return *view;
    }

    // The label's object name is built from direction and file name, not from the transfer's id,
    // so names must be unique per direction within a test.
    [[nodiscard]] QLabel* status(const QString& id) const { return view->findChild<QLabel*>(id); }

    [[nodiscard]] TransferRow* row(const QString& statusId) const {
        // The row is reached from its status label, which must be a direct child of it. The result
        // is null when there is no such label or its parent is something else.
        QLabel* label = status(statusId);
        return label ? qobject_cast<TransferRow*>(label->parentWidget()) : nullptr;
    }

    [[nodiscard]] static QStringList buttonNames(const TransferRow* row) {
        QStringList names;
        // findChildren also returns hidden widgets, so a button that does not apply to a state has
        // to be absent from the row, not just hidden. The names come in child order, which the
        // expected lists follow.
        for (const QToolButton* b : row->findChildren<QToolButton*>()) names << b->accessibleName();
        return names;
    }

    [[nodiscard]] static QToolButton* button(const TransferRow* row, const QString& name) {
        for (QToolButton* b : row->findChildren<QToolButton*>())
            if (b->accessibleName() == name) return b;
        return nullptr;
    }

    // The status ids of the rows, top to bottom.
    [[nodiscard]] QStringList rowOrder() const {
        QList<QLabel*> labels;
        // Child order says nothing about the place on screen, so the visible labels are sorted by
        // their height there. Each label sits in its own row, and only global coordinates make
        // those heights comparable.
        for (QLabel* l : view->findChildren<QLabel*>())
            if (l->objectName().startsWith(QStringLiteral("transferState-")) && l->isVisible()) labels << l;
        std::sort(labels.begin(), labels.end(), [](QLabel* a, QLabel* b) {
            return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y();
        });
        QStringList ids;
        for (QLabel* l : labels) ids << l->objectName();
        return ids;
    }

    [[nodiscard]] bool clearEnabled() const {
        // This tells whether the button is enabled, not whether it shows: with no transfers it is
        // hidden as well.
        return view->findChild<QPushButton*>(QStringLiteral("clearFinished"))->isEnabled();
    }

    // Declared first, so it is set before any text is formatted and restored last. The expected
    // texts depend on it, as in the decimal point of "1.01 GB". The rest is destroyed in reverse
    // order too, the view before the model it refers to.
    LocaleScope locale{QStringLiteral("en_US")};
    TestPlatform platform;
    testing::ScriptedCore script;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<TransfersView> view;
};

// Whether the row's direction symbol is painted in this colour (its most opaque pixel, as the
// edges are blended).
bool symbolTintedWith(const TransferRow* row, const QColor& colour) {
    // The direction symbol is the row's first label and the folder mark its second. Both are found
    // by child order alone, so a label added before them breaks these checks.
    const QLabel* symbol = row->findChildren<QLabel*>().value(0);
    const QImage image = symbol->pixmap().toImage();
    // The search starts from full transparency, so an empty picture leaves alpha at 0 and fails
    // the test below instead of matching a dark colour.
    QColor strongest(0, 0, 0, 0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y).alpha() > strongest.alpha()) strongest = image.pixelColor(x, y);
    // Two steps per channel are allowed for rounding when a symbol is tinted and blended.
    const auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
    return strongest.alpha() > 0 && near(strongest.red(), colour.red()) && near(strongest.green(), colour.green()) &&
           near(strongest.blue(), colour.blue());
}

TEST_F(TransfersViewTest, EachRowShowsItsStatusSymbolProgressAndButtons) {
    struct Case {
        const char* name;
        TransferItem item;
        const char* statusId;
        QString status;
        // In child order, from left to right in the list. It is empty where nothing can be done
        // from the row: failed, cancelled, a finished upload and a finished folder.
        QStringList buttons;
        bool progress;
        int progressMax;  // 0: indeterminate
        // In thousandths of the size, rounded: 432 of 1010 MB is 427.7, so 428, and 150 of 800 MB
        // is 187.5, so 188.
        int progressValue;
        bool folderMark;
        const char* tone;  // "accent", "secondary", "red"
    };
    // A finished folder is a case of its own: it has the folder mark, and none of the three file
    // buttons that a finished download of a file gets.
    TransferItem folder = down(8, "photos", {T::done, {}, {}}, 5 * mb, 5 * mb);
    folder.isFolder = true;
    // The time left is the rest divided by the rate: 1010 - 432 = 578 MB at 18.9 MB/s is 30.6,
    // shown as 31 s. A file that grew to 3 MB of 2 MB holds its bar at 1000 and shows no time. The
    // failed text comes from the code "quota_exceeded", not from the message "no space", and then
    // gives the full size, 94.4 MB, not the 12 MB sent. The cancelled row likewise shows 4 MB, not
    // 1 MB.
    const Case cases[] = {
        {"running with size and rate", down(1, "backup.tar.gz", {T::running, {}, {}}, 1010 * mb, 432 * mb, 18900000),
         "transferState-down-backup.tar.gz", "Running \u00B7 432 MB of 1.01 GB \u00B7 18.9 MB/s \u00B7 31 s left",
         {"Pause", "Cancel"}, true, 1000, 428, false, "accent"},
        {"running past its size", up(2, "grown.log", {T::running, {}, {}}, 2 * mb, 3 * mb, 1 * mb),
         "transferState-up-grown.log", "Running \u00B7 3 MB of 2 MB \u00B7 1 MB/s", {"Pause", "Cancel"}, true, 1000,
         1000, false, "accent"},
        {"running without size", up(3, "stream.bin", {T::running, {}, {}}, std::nullopt, 5 * mb, 2 * mb),
         "transferState-up-stream.bin", "Running \u00B7 5 MB \u00B7 2 MB/s", {"Pause", "Cancel"}, true, 0, 0, false,
         "accent"},
        {"paused", up(4, "video.mov", {T::paused, {}, {}}, 800 * mb, 150 * mb), "transferState-up-video.mov",
         "Paused \u00B7 150 MB of 800 MB", {"Resume", "Cancel"}, true, 1000, 188, false, "accent"},
        {"failed", up(5, "archive.7z", TransferState::failed("quota_exceeded", "no space"), 94400000, 12 * mb),
         "transferState-up-archive.7z",
         "Failed: There's no space left for this account on the server. \u00B7 94.4 MB", {}, false, 0, 0, false,
         "red"},
        {"done download", down(6, "notes.txt", {T::done, {}, {}}, 2048, 2048), "transferState-down-notes.txt",
         "Done \u00B7 2 KB", {"Quick Look", "Share", "Show in Folder"}, false, 0, 0, false, "accent"},
        {"done upload", up(7, "sent.txt", {T::done, {}, {}}, 2048, 2048), "transferState-up-sent.txt",
         "Done \u00B7 2 KB", {}, false, 0, 0, false, "accent"},
        {"done folder download", folder, "transferState-down-photos", "Done \u00B7 5 MB", {}, false, 0, 0, true,
         "accent"},
        {"cancelled", down(9, "big.iso", {T::cancelled, {}, {}}, 4 * mb, 1 * mb), "transferState-down-big.iso",
         "Cancelled \u00B7 4 MB", {}, false, 0, 0, false, "secondary"},
    };
    QList<TransferItem> all;
    for (const Case& c : cases) all << c.item;
    // All cases share one view, so a row that took its state from a neighbour would be noticed.
    model->setTransfers(all);
    makeView();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferRow* r = row(QString::fromLatin1(c.statusId));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(status(QString::fromLatin1(c.statusId))->text(), c.status);
        EXPECT_EQ(status(QString::fromLatin1(c.statusId))->textFormat(), Qt::PlainText);
        EXPECT_EQ(buttonNames(r), c.buttons);
        for (const QToolButton* b : r->findChildren<QToolButton*>()) {
            // The buttons show only a symbol, so the tooltip is what tells a mouse user the name
            // that a screen reader reads out.
            EXPECT_EQ(b->toolTip(), b->accessibleName());
            EXPECT_TRUE(b->text().isEmpty() || b->toolButtonStyle() == Qt::ToolButtonIconOnly);
        }
        // The bar is part of each row, whatever its state, and is only shown or hidden.
        auto* bar = r->findChild<QProgressBar*>();
        EXPECT_EQ(bar->isVisible(), c.progress);
        if (c.progress) {
            // A maximum of 0 makes a QProgressBar show movement without a value, so the value is
            // compared only when there is a scale.
            EXPECT_EQ(bar->maximum(), c.progressMax);
            if (c.progressMax > 0) {
                EXPECT_EQ(bar->value(), c.progressValue);
            }
        }
        const QPalette& p = r->palette();
        // Red is fixed, while the other two tones come from the row's own palette, so the check
        // holds under whatever colours the test runs with.
        const QColor tone = QLatin1String(c.tone) == QLatin1String("red")         ? QColor(Qt::red)
                            : QLatin1String(c.tone) == QLatin1String("secondary") ? p.color(QPalette::PlaceholderText)
                                                                                 : p.color(QPalette::Highlight);
        EXPECT_TRUE(symbolTintedWith(r, tone));
        EXPECT_EQ(r->findChildren<QLabel*>().value(1)->isVisible(), c.folderMark);
    }
}

TEST_F(TransfersViewTest, NewestFirstWithoutChildrenAndClearFinishedOnceOneIsFinished) {
    makeView();
    EXPECT_TRUE(view->findChild<EmptyStateWidget*>()->isVisible());
    EXPECT_EQ(view->findChild<EmptyStateWidget*>()->titleLabel()->text(), "No transfers");
    EXPECT_EQ(view->findChild<EmptyStateWidget*>()->descriptionLabel()->text(), "Downloads and uploads show up here.");
    // With nothing to list, the button is hidden and not merely disabled.
    EXPECT_FALSE(view->findChild<QPushButton*>(QStringLiteral("clearFinished"))->isVisible());

    TransferItem parent = down(3, "dir", {T::running, {}, {}});
    parent.isFolder = true;
    TransferItem child = down(4, "inside.txt", {T::done, {}, {}}, 10, 10);
    // The parent's id ties the child to "dir". Its state is done, so if children counted, it would
    // enable "Clear finished".
    child.parentId = 3;
    const TransferItem queued = down(1, "a", {T::queued, {}, {}});
    const TransferItem paused = up(5, "e", {T::paused, {}, {}});
    // The ids arrive as 1, 5, 3, 4, 2, so neither this order nor its reverse gives the expected
    // rows. They run by falling id: 5, 3, 2, 1, with the child 4 left out.
    model->setTransfers({queued, paused, parent, child, up(2, "b", {T::running, {}, {}})});
    EXPECT_FALSE(view->findChild<EmptyStateWidget*>()->isVisible());
    EXPECT_TRUE(view->findChild<QScrollArea*>(QStringLiteral("transferList"))->isVisible());
    EXPECT_EQ(rowOrder(), (QStringList{"transferState-up-e", "transferState-down-dir", "transferState-up-b",
                                       "transferState-down-a"}));
    EXPECT_EQ(status(QStringLiteral("transferState-down-inside.txt")), nullptr);
    // A finished child does not count: only top-level items do.
    EXPECT_FALSE(clearEnabled());

    // The update is matched to its row by id 2. Skipped counts as finished, although nothing was
    // transferred.
    model->applyTransferUpdate(up(2, "b", {T::skipped, {}, {}}));
    EXPECT_TRUE(clearEnabled());
    // The core keeps the unfinished ones; the model takes its list once the core has cleared, so the
    // rows, not the request, tell that the clearing is over.
    always(script, "transfers.list", okReply(Json(std::vector<TransferItem>{queued, paused, parent, child})));
    QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("clearFinished")), Qt::LeftButton);
    ASSERT_TRUE(settle([&] {
        return rowOrder() == QStringList{"transferState-up-e", "transferState-down-dir", "transferState-down-a"};
    }));
    EXPECT_EQ(script.count("transfers.clearFinished"), 1u);
    EXPECT_FALSE(clearEnabled());

    // The new row is placed when its layout next runs: wait for it rather than read the old places.
    model->applyTransferUpdate(down(9, "new", {T::queued, {}, {}}));
    EXPECT_TRUE(settle([&] { return rowOrder().value(0) == QStringLiteral("transferState-down-new"); }))
        << rowOrder().join(u' ').toStdString();
}

TEST_F(TransfersViewTest, TheSampleTransfersShowNewestFirstWithFileActionsOnTheFinishedDownloadOnly) {
    // This replaces the model from SetUp. It has to come before makeView(), because the view keeps
    // to the model it was given. The argument alone fills the list: the test sets no transfers.
    model = std::make_unique<AppModel>(platform.make({QStringLiteral("-UITestFakeTransfers")}, script.api()));
    makeView();
    EXPECT_EQ(rowOrder(), (QStringList{"transferState-down-backup.tar.gz", "transferState-up-site-photos.zip",
                                       "transferState-down-report.pdf", "transferState-up-video.mov",
                                       "transferState-down-notes.txt", "transferState-up-archive.7z"}));
    EXPECT_EQ(status(QStringLiteral("transferState-down-backup.tar.gz"))->text(),
              "Running \u00B7 432 MB of 1.01 GB \u00B7 18.9 MB/s \u00B7 31 s left");
    EXPECT_EQ(status(QStringLiteral("transferState-up-archive.7z"))->text(),
              "Failed: There's no space left for this account on the server. \u00B7 94.4 MB");
    for (const QString& id : rowOrder()) {
        SCOPED_TRACE(id.toStdString());
        // "Quick Look" stands for all three file buttons. The report is a download too but has
        // none, so the direction alone does not decide it.
        const bool fileActions = buttonNames(row(id)).contains(QStringLiteral("Quick Look"));
        EXPECT_EQ(fileActions, id == QStringLiteral("transferState-down-notes.txt"));
    }
    EXPECT_TRUE(clearEnabled());
}

TEST_F(TransfersViewTest, AProgressTickUpdatesItsRowInPlace) {
    model->setTransfers({down(1, "a.bin", {T::running, {}, {}}, 10 * mb, 1 * mb, 1 * mb),
                         down(2, "b.bin", {T::running, {}, {}}, 10 * mb, 1 * mb, 1 * mb)});
    makeView();
    // Kept as QPointers: a row deleted and made again could come back at the same address.
    const QPointer<TransferRow> before = row(QStringLiteral("transferState-down-a.bin"));
    const QPointer<QToolButton> pause = button(before, QStringLiteral("Pause"));
    const QPointer<TransferRow> other = row(QStringLiteral("transferState-down-b.bin"));
    // The pointers are checked before use, since the comparisons below would also hold between two
    // nulls.
    ASSERT_TRUE(before && pause && other);
    const QString otherText = status(QStringLiteral("transferState-down-b.bin"))->text();

    model->applyTransferUpdate(down(1, "a.bin", {T::running, {}, {}}, 10 * mb, 6 * mb, 1 * mb));
    // It must be the same row and the same button, not equal ones: a button replaced between press
    // and release would lose the click.
    EXPECT_EQ(row(QStringLiteral("transferState-down-a.bin")), before.data());
    EXPECT_EQ(button(before, QStringLiteral("Pause")), pause.data());
    // 10 - 6 = 4 MB are left at 1 MB/s, hence 4 s.
    EXPECT_EQ(status(QStringLiteral("transferState-down-a.bin"))->text(),
              "Running \u00B7 6 MB of 10 MB \u00B7 1 MB/s \u00B7 4 s left");
    EXPECT_EQ(row(QStringLiteral("transferState-down-b.bin")), other.data());
    EXPECT_EQ(status(QStringLiteral("transferState-down-b.bin"))->text(), otherText);

    // A change of state keeps the row as well, and only its buttons are exchanged. No rate is
    // given, so it falls to 0.
    model->applyTransferUpdate(down(1, "a.bin", {T::paused, {}, {}}, 10 * mb, 6 * mb));
    ASSERT_TRUE(before);
    EXPECT_EQ(buttonNames(before), (QStringList{"Resume", "Cancel"}));
}

TEST_F(TransfersViewTest, PauseResumeAndCancelReachTheCore) {
    model->setTransfers({down(1, "a", {T::running, {}, {}}), down(2, "b", {T::paused, {}, {}})});
    makeView();
    QTest::mouseClick(button(row(QStringLiteral("transferState-down-a")), QStringLiteral("Pause")), Qt::LeftButton);
    QTest::mouseClick(button(row(QStringLiteral("transferState-down-b")), QStringLiteral("Resume")), Qt::LeftButton);
    // The row still offers "Cancel" after "Resume" was pressed, because the press itself changes
    // nothing in the list.
    QTest::mouseClick(button(row(QStringLiteral("transferState-down-b")), QStringLiteral("Cancel")), Qt::LeftButton);
    // The replies applied too, not only the requests sent: they must change no row.
    ASSERT_TRUE(idle(*platform.pool));
    ASSERT_EQ(script.count("transfers.pause"), 1u);
    ASSERT_EQ(script.count("transfers.resume"), 1u);
    ASSERT_EQ(script.count("transfers.cancel"), 1u);
    // Each request names its transfer by id, so a button wired to the wrong row would send the
    // other number.
    EXPECT_EQ(script.requestsOf("transfers.pause").front()["params"]["id"], 1);
    EXPECT_EQ(script.requestsOf("transfers.resume").front()["params"]["id"], 2);
    EXPECT_EQ(script.requestsOf("transfers.cancel").front()["params"]["id"], 2);
    // Nothing changes until the feed says so.
    EXPECT_EQ(buttonNames(row(QStringLiteral("transferState-down-a"))), (QStringList{"Pause", "Cancel"}));
}

TEST_F(TransfersViewTest, FinishedDownloadActionsReachTheDesktopOrSayTheFileIsGone) {
    // The fake is not handed to the view, yet its `calls` fill up as the buttons are pressed. It
    // therefore has to exist before the first press and stay alive until the last.
    FakeDesktop desktop;
    const QString local = platform.dir.qpath("notes.txt");
    {
        // The inner scope closes the file, so its bytes are on disk before a button looks for it.
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("hello\n");
    }
    TransferItem done = down(2, "notes.txt", {T::done, {}, {}}, 6, 6);
    done.local = local;
    TransferItem gone = down(1, "gone.txt", {T::done, {}, {}}, 6, 6);
    // This path lies in the same folder but is never written, so the transfer is finished while
    // its file is missing.
    gone.local = platform.dir.qpath("gone.txt");
    model->setTransfers({done, gone});
    makeView();
    TransferRow* r = row(QStringLiteral("transferState-down-notes.txt"));

    QTest::mouseClick(button(r, QStringLiteral("Show in Folder")), Qt::LeftButton);
    auto* share = button(r, QStringLiteral("Share"));
    ASSERT_NE(share->menu(), nullptr);
    QStringList choices;
    for (QAction* a : share->menu()->actions()) choices << a->text();
    EXPECT_EQ(choices, (QStringList{"Send by Email", "Copy File"}));
    // The actions are triggered without opening the menu. The entries in `calls` then follow in
    // menu order, after the one from the click on "Show in Folder".
    for (QAction* a : share->menu()->actions()) a->trigger();
    EXPECT_EQ(desktop.calls, (QStringList{"show " + local, "mail " + local, "copy " + local}));
    // Success is silent: only a failure puts a message in the model.
    EXPECT_FALSE(model->message().has_value());

    desktop.succeeds = false;
    // The first action is "Send by Email", so the message speaks of a mail program and names the
    // file without its folder.
    share->menu()->actions().front()->trigger();
    ASSERT_TRUE(model->message().has_value());
    EXPECT_EQ(*model->message(), "No mail program could be started to send \u201Cnotes.txt\u201D.");

    // Both are reset, or the message and the calls from the first half could pass for results of
    // the second.
    model->setMessage(std::nullopt);
    desktop.calls.clear();
    TransferRow* goneRow = row(QStringLiteral("transferState-down-gone.txt"));
    QTest::mouseClick(button(goneRow, QStringLiteral("Quick Look")), Qt::LeftButton);
    // The missing file is noticed before anything is opened: no desktop call, no preview, just the
    // message.
    EXPECT_TRUE(desktop.calls.isEmpty());
    EXPECT_FALSE(view->preview().has_value());
    ASSERT_TRUE(model->message().has_value());
    // Only the beginning is compared, as the rest depends on the temporary folder.
    EXPECT_TRUE(model->message()->startsWith("\u201Cgone.txt\u201D is no longer at "));
}

TEST_F(TransfersViewTest, QuickLookOpensThePreviewAndClosingItClearsThePreview) {
    FakeDesktop desktop;
    const QString local = platform.dir.qpath("notes.txt");
    {
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The tags would vanish from the shown text if the preview read it as markup. The bytes
        // come to 16, the size given to the transfer below.
        file.write("<b>line one</b>\n");
    }
    TransferItem done = down(2, "notes.txt", {T::done, {}, {}}, 16, 16);
    done.local = local;
    model->setTransfers({done});
    makeView();
    QTest::mouseClick(button(row(QStringLiteral("transferState-down-notes.txt")), QStringLiteral("Quick Look")),
                      Qt::LeftButton);
    ASSERT_EQ(view->preview(), local);
    PreviewDialog* dialog = view->previewDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // The dialog blocks only the window it belongs to, and it is opened without waiting for it to
    // close, so the click above returns at once.
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->findChild<QPlainTextEdit*>()->toPlainText(), "<b>line one</b>\n");

    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("previewOpen")), Qt::LeftButton);
    EXPECT_EQ(desktop.calls, QStringList{"open " + local});
    // Pressing Escape in a QDialog calls reject() too. The view lets go of the dialog within this
    // call, so `dialog` must not be used after it.
    dialog->reject();
    EXPECT_FALSE(view->preview().has_value());
    EXPECT_EQ(view->previewDialog(), nullptr);
}

TEST(PreviewDialogTest, ShowsAnImageTheStartOfATextOrTheFilesFacts) {
    LocaleScope locale(QStringLiteral("en_US"));
    TempDir dir;
    const QString image = dir.qpath("dot.png");
    QImage pixels(40, 20, QImage::Format_RGB32);
    pixels.fill(Qt::blue);
    ASSERT_TRUE(pixels.save(image));
    // Writes a file into the temporary folder and returns its full path, so the cases below can
    // create their files while the table is being filled. The file is closed when the lambda ends,
    // before a dialog reads it.
    const auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(dir.qpath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    // The two-byte character straddles the limit: its first byte is the last one inside, its
    // second the first one outside. The preview must drop the half character instead of showing a
    // replacement for it or taking the text for something other than UTF-8.
    const QByteArray big = QByteArray(PreviewDialog::textLimit - 1, 'a') + "\xC3\xA9" + "tail";
    struct Case {
        const char* name;
        QString path;
        PreviewDialog::Kind kind;
        QString text;  // the text shown, or the facts' labels run together
    };
    // The bytes decide the kind. "ab\0cd" is valid UTF-8, but the NUL rules out text; its length
    // of 5 is given because a plain literal would end at the NUL. The byte FF cannot occur in
    // UTF-8, so that file shows its facts as well.
    const Case cases[] = {
        {"image", image, PreviewDialog::Kind::image, {}},
        {"utf-8 text", write("t.txt", "gr\xC3\xBC\xC3\x9F <i>"), PreviewDialog::Kind::text, u"grüß <i>"_qs},
        {"first MiB, whole characters", write("big.txt", big), PreviewDialog::Kind::text,
         QString(PreviewDialog::textLimit - 1, u'a')},
        {"a NUL", write("n.dat", QByteArray("ab\0cd", 5)), PreviewDialog::Kind::other,
         "Name n.dat Size 5 bytes Type "},
        {"not utf-8", write("x.bin", "\xFF\xFE\x01"), PreviewDialog::Kind::other, "Name x.bin Size 3 bytes Type "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreviewDialog dialog(c.path);
        EXPECT_EQ(dialog.kind(), c.kind);
        if (c.kind == PreviewDialog::Kind::text) {
            EXPECT_EQ(dialog.findChild<QPlainTextEdit*>()->toPlainText(), c.text);
            EXPECT_TRUE(dialog.findChild<QPlainTextEdit*>()->isReadOnly());
        } else if (c.kind == PreviewDialog::Kind::other) {
            QStringList texts;
            for (const QLabel* l : dialog.findChildren<QLabel*>()) {
                // Plain text keeps a file name with markup in it from being formatted.
                EXPECT_EQ(l->textFormat(), Qt::PlainText);
                texts << l->text();
            }
            // The labels are joined by spaces, which gives "Name n.dat Size 5 bytes Type " and
            // then the type's description. Its wording depends on the system, so here it only has
            // to be there.
            EXPECT_TRUE(texts.join(u' ').startsWith(c.text)) << texts.join(u' ').toStdString();
            EXPECT_FALSE(texts.last().isEmpty());  // the type's description
        } else {
            dialog.resize(200, 200);
            dialog.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            const QLabel* shown = dialog.findChildren<QLabel*>().front();
            EXPECT_FALSE(shown->pixmap().isNull());
            // The picture must fit its label, so that none of its width is cut off.
            EXPECT_LE(shown->pixmap().width(), shown->width());
        }
    }
}

TEST(DesktopServicesTest, CopyFilePutsTheFileOnTheClipboardForFileManagers) {
    // Null puts the real services in place, whatever an earlier test had set: the call below
    // reaches the application's own clipboard.
    setDesktopServices(nullptr);
    TempDir dir;
    // The space has to be encoded in the URL, as "a%20b&c.txt", so a path copied without encoding
    // would fail the comparison.
    const QString path = dir.qpath("a b&c.txt");
    desktopServices().copyFile(path);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    const QUrl url = QUrl::fromLocalFile(path);
    EXPECT_EQ(data->urls(), QList<QUrl>{url});
    // File managers of the GNOME family read this format: the word "copy" on its own line, then
    // the encoded URL. The plain URL list above serves other programs.
    EXPECT_EQ(data->data(QStringLiteral("x-special/gnome-copied-files")), "copy\n" + url.toEncoded());
}

// The fixture is reused for its model and scripted core under a suite name of its own. `view`
// stays empty, as the inspector makes its own TransfersView.
class InspectorViewTest : public TransfersViewTest {};

TEST_F(InspectorViewTest, TheTabFollowsTheModelBothWaysAndEachSwitchBuildsItAfresh) {
    InspectorView inspector(*model);
    inspector.resize(360, 500);
    inspector.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&inspector));
    auto* tabs = inspector.findChild<QTabBar*>(QStringLiteral("inspectorTab"));
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->accessibleName(), "Panel");
    EXPECT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), "Transfers");
    EXPECT_EQ(tabs->tabText(1), "Log");
    EXPECT_NE(qobject_cast<TransfersView*>(inspector.tabContent()), nullptr);
    // A QPointer turns null once its widget is deleted, so the later comparison cannot be misled
    // by a new view at the same address.
    QPointer<QWidget> first = inspector.tabContent();

    // The tab bar is a single widget, so the click has to be aimed at the second tab's rectangle.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
    EXPECT_EQ(model->inspectorTab(), InspectorTab::log);
    EXPECT_NE(qobject_cast<LogView*>(inspector.tabContent()), nullptr);
    // The old content is gone as soon as the tab has switched, not hidden and not waiting to be
    // deleted later.
    EXPECT_EQ(inspector.findChildren<TransfersView*>().size(), 0);

    // This is the other direction: the model changes first, and the tab bar and the content have
    // to follow.
    model->setInspectorTab(InspectorTab::transfers);
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_NE(qobject_cast<TransfersView*>(inspector.tabContent()), nullptr);
    EXPECT_NE(inspector.tabContent(), first.data());
    EXPECT_EQ(inspector.findChildren<LogView*>().size(), 0);
}

}  // namespace
}  // namespace olvex::app
