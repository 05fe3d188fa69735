// The transfers' item models: the status line and the choices of a row, and a feed of replaced and
// appended items that changes rows without ever resetting the list.

#include "models/transfer_list_model.hpp"

#include <QAbstractItemModelTester>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_signals.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app {
namespace {

using test::LocaleScope;
using test::ModelSignals;
using Tester = QAbstractItemModelTester;
using Type = TransferState::Type;

// Small builders make transfer items, which are then read back through the status function, the
// list model's roles and the top-level model stacked on it. The first two tests put one item at a
// time into a fresh model and check what it shows. The last keeps one pair of models alive through
// a sequence of edits, so each step relies on the rows left by the one before. Recorders on both
// models collect their signals and are emptied with take() between steps, which ties each signal
// to the edit that caused it.
constexpr std::uint64_t MiB = 1048576;
// Twice the signed 64-bit range plus one, used to show what happens to counts that a signed
// integer can't hold.
constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();

// The name and both paths follow from the id, so id 4 gives "file4", "/file4" and "/tmp/file4",
// and the tests can tell rows apart by id alone. An empty total means an unknown size, which is
// different from a total of 0. Only the state's type is set here; a failure's code and message
// need failed().
TransferItem item(std::uint64_t id, TransferDirection direction, Type type, std::optional<std::uint64_t> total,
                  std::uint64_t done, std::uint64_t rate = 0) {
    TransferItem t;
    t.id = id;
    t.siteId = QStringLiteral("s");
    t.direction = direction;
    t.name = QStringLiteral("file") + QString::number(id);
    t.remote = QStringLiteral("/") + t.name;
    t.local = QStringLiteral("/tmp/") + t.name;
    t.totalBytes = total;
    t.doneBytes = done;
    t.bytesPerSecond = rate;
    t.state.type = type;
    return t;
}

TransferItem failed(std::optional<std::uint64_t> total, QString code, QString message) {
    TransferItem t = item(1, TransferDirection::upload, Type::failed, total, 0);
    // Replaces the whole state set by item(), because the type alone carries no code or message
    // for the status line.
    t.state = TransferState::failed(std::move(code), std::move(message));
    return t;
}

// A file inside a folder transfer: parent must be the id of the folder's item, since parentId is
// what sets it apart from a top-level one.
TransferItem child(std::uint64_t id, std::uint64_t parent) {
    TransferItem t = item(id, TransferDirection::download, Type::queued, std::nullopt, 0);
    t.parentId = parent;
    return t;
}

constexpr auto down = TransferDirection::download;
constexpr auto up = TransferDirection::upload;

TEST(TransferStatusText, StateBytesRateAndTimeLeft) {
    const LocaleScope scope(QStringLiteral("en_US"));
    struct Case {
        std::string_view name;
        TransferItem item;
        QString text;
    };
    // Time left is the remaining bytes divided by the rate, rounded up: (960 - 412) / 18 = 30.4
    // gives 31 s, (300 - 96) / 6 gives exactly 34, and 10 / 3 gives 4. With 2000 of 1000 bytes
    // done nothing remains, and an unsigned subtraction would wrap to a huge number, so that part
    // is left out. In the last row the count is capped at the signed maximum, 9.22 EB, and at 1
    // byte/s that many seconds make 2562047788015215 h 30 min. A known failure code brings its own
    // sentence, while "io" lets the message through.
    const Case cases[] = {
        {"running at a rate: four parts", item(6, down, Type::running, 960 * MiB, 412 * MiB, 18 * MiB),
         "Running \u00b7 432 MB of 1.01 GB \u00b7 18.9 MB/s \u00b7 31 s left"},
        {"time left to the whole second", item(5, up, Type::running, 300 * MiB, 96 * MiB, 6 * MiB),
         "Running \u00b7 100.7 MB of 314.6 MB \u00b7 6.3 MB/s \u00b7 34 s left"},
        {"time left rounded up", item(7, down, Type::running, 10, 0, 3),
         "Running \u00b7 0 bytes of 10 bytes \u00b7 3 bytes/s \u00b7 4 s left"},
        {"hours left", item(7, down, Type::running, 10000, 0, 1),
         "Running \u00b7 0 bytes of 10 KB \u00b7 1 byte/s \u00b7 2 h 46 min left"},
        {"queued, nothing done yet", item(4, down, Type::queued, 4 * MiB, 0), "Queued \u00b7 0 bytes of 4.2 MB"},
        {"paused shows no rate", item(3, up, Type::paused, 800 * MiB, 150 * MiB, 5 * MiB),
         "Paused \u00b7 157.3 MB of 838.9 MB"},
        {"done shows the total alone", item(2, down, Type::done, 2048, 2048), "Done \u00b7 2 KB"},
        {"failed, a known code", failed(90 * MiB, "quota_exceeded", "no space"),
         "Failed: There's no space left for this account on the server. \u00b7 94.4 MB"},
        {"failed, the core's message", failed(std::nullopt, "io", "disk on fire"), "Failed: disk on fire"},
        {"cancelled", item(8, down, Type::cancelled, 2000, 10), "Cancelled \u00b7 2 KB"},
        {"skipped without a size", item(8, down, Type::skipped, std::nullopt, 0), "Skipped"},
        {"running, size unknown, nothing yet", item(9, down, Type::running, std::nullopt, 0), "Running"},
        {"running, size unknown: no time left",
         item(9, down, Type::running, std::nullopt, 2048, 1000), "Running \u00b7 2 KB \u00b7 1 KB/s"},
        {"done past the total: no time left", item(9, up, Type::running, 1000, 2000, 10),
         "Running \u00b7 2 KB of 1 KB \u00b7 10 bytes/s"},
        {"counts past the signed 64-bit range", item(9, down, Type::running, u64max, 0, 1),
         "Running \u00b7 0 bytes of 9.22 EB \u00b7 1 byte/s \u00b7 2562047788015215 h 30 min left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transferStatusText(c.item), c.text);
        TransferListModel model;
        model.setItems({c.item});
        // The same text must come out of the model's role, so a view reading the role and code
        // calling the function directly can't disagree.
        EXPECT_EQ(model.index(0).data(TransferListModel::StatusTextRole).toString(), c.text);
    }
}

TEST(TransferListModel, WhatARowShows) {
    struct Case {
        std::string_view name;
        TransferItem item;
        QString symbol;
        Tone tone;
        bool active;
        std::optional<double> progress;  // none: no bar, or an indeterminate one
        QStringList labels;
        QStringList symbols;
    };
    TransferItem folderDownload = item(5, down, Type::done, 10, 10);
    // Set by hand because item() has no parameter for it. Apart from the id, the flag is all that
    // separates this row from the finished file download, yet it removes all three actions.
    folderDownload.isFolder = true;
    const QString downSymbol = "arrow.down.circle.fill";
    const QString upSymbol = "arrow.up.circle.fill";
    // Labels and symbols are parallel lists: the entry at one index in both describes the same
    // action, so they must keep equal length and order.
    const QStringList pauseCancel{"Pause", "Cancel"};
    const QStringList pauseCancelSymbols{"pause.circle", "xmark.circle"};
    // Progress is done divided by total, capped at 1: 1 / 4 gives 0.25 and 30 / 10 gives 1.0. A
    // total of 0 gives no value, which also avoids dividing by zero. Rows that are no longer
    // active have no progress even when the total is known, as the cancelled one with 3 of 10
    // shows. The tone follows the state and not the direction: both finished directions keep the
    // accent.
    const Case cases[] = {
        {"running download", item(1, down, Type::running, 4, 1, 1), downSymbol, Tone::accent, true, 0.25, pauseCancel,
         pauseCancelSymbols},
        {"queued upload of unknown size", item(1, up, Type::queued, std::nullopt, 0), upSymbol, Tone::accent, true,
         std::nullopt, pauseCancel, pauseCancelSymbols},
        {"paused, zero total: indeterminate", item(1, up, Type::paused, 0, 0), upSymbol, Tone::accent, true,
         std::nullopt, {"Resume", "Cancel"}, {"play.circle", "xmark.circle"}},
        {"done past the total: a full bar", item(1, down, Type::running, 10, 30), downSymbol, Tone::accent, true, 1.0,
         pauseCancel, pauseCancelSymbols},
        {"done file download", item(1, down, Type::done, 10, 10), downSymbol, Tone::accent, false, std::nullopt,
         {"Quick Look", "Share", "Show in Finder"}, {"eye", "square.and.arrow.up", "magnifyingglass.circle"}},
        {"done folder download", folderDownload, downSymbol, Tone::accent, false, std::nullopt, {}, {}},
        {"done upload", item(1, up, Type::done, 10, 10), upSymbol, Tone::accent, false, std::nullopt, {}, {}},
        {"skipped", item(1, down, Type::skipped, 10, 0), downSymbol, Tone::secondary, false, std::nullopt, {}, {}},
        {"cancelled", item(1, up, Type::cancelled, 10, 3), upSymbol, Tone::secondary, false, std::nullopt, {}, {}},
        {"failed", failed(10, "network", "x"), upSymbol, Tone::red, false, std::nullopt, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferListModel model;
        model.setItems({c.item});
        const QModelIndex row = model.index(0);
        // data() without a role asks for the display role, which is the plain name.
        EXPECT_EQ(row.data().toString(), c.item.name);
        EXPECT_EQ(row.data(TransferListModel::IdRole).toULongLong(), c.item.id);
        EXPECT_EQ(row.data(TransferListModel::ItemRole).value<TransferItem>(), c.item);
        EXPECT_EQ(row.data(TransferListModel::DirectionSymbolRole).toString(), c.symbol);
        EXPECT_EQ(row.data(TransferListModel::SymbolToneRole).value<Tone>(), c.tone);
        EXPECT_EQ(row.data(TransferListModel::IsActiveRole).toBool(), c.active);
        EXPECT_EQ(row.data(TransferListModel::IsFolderRole).toBool(), c.item.isFolder);
        const QVariant progress = row.data(TransferListModel::ProgressRole);
        EXPECT_EQ(progress.isValid(), c.progress.has_value());
        // Reading an empty optional is undefined, so the number is compared only in rows that
        // expect one.
        if (c.progress) {
            EXPECT_DOUBLE_EQ(progress.toDouble(), *c.progress);
        }
        EXPECT_EQ(row.data(TransferListModel::ActionLabelsRole).toStringList(), c.labels);
        EXPECT_EQ(row.data(TransferListModel::ActionSymbolsRole).toStringList(), c.symbols);
        // The id is built from direction and name, for example "transferState-down-file1", so it
        // doesn't change when the state does.
        EXPECT_EQ(row.data(TransferListModel::StatusAccessibilityIdRole).toString(),
                  QString("transferState-") + (c.item.direction == down ? "down" : "up") + "-" + c.item.name);
    }
}

// The application model's feed as the list sees it: a reload, progress ticks replacing items in
// place, new items appended (a folder's files among them). Only the reload resets; the transfers
// list shows the top-level items, newest first, throughout.
TEST(TransferListModel, FollowsTheFeedRowByRow) {
    TransferListModel model;
    TopLevelTransfersModel topLevel;
    // Connected before the testers and recorders exist, so the signals of attaching the source
    // don't show up in the first take().
    topLevel.setSourceModel(&model);
    // Both testers watch their model through the whole sequence. Fatal mode ends the run at the
    // first broken model rule, such as an insert announced with the wrong row count.
    const Tester modelTester(&model, Tester::FailureReportingMode::Fatal);
    const Tester topLevelTester(&topLevel, Tester::FailureReportingMode::Fatal);
    ModelSignals seen(model);
    ModelSignals topSeen(topLevel);

    // Reads the stacked model afresh on each call, so it returns the ids in the order a view would
    // show them at that moment.
    const auto topIds = [&] {
        QList<qulonglong> ids;
        for (int row = 0; row < topLevel.rowCount(); ++row)
            ids.push_back(topLevel.index(row, 0).data(TransferListModel::IdRole).toULongLong());
        return ids;
    };

    // The ids arrive as 2, 4, 3 and the source keeps that order, so id 4 sits in row 1. The
    // stacked model shows 4, 3, 2, highest id first. Row numbers passed to replaceRow below are
    // the source's.
    model.setItems({item(2, down, Type::done, 10, 10), item(4, up, Type::running, 100, 0, 1),
                    item(3, down, Type::queued, 50, 0)});
    EXPECT_EQ(seen.take(), QStringList{"reset"});
    EXPECT_EQ(topIds(), (QList<qulonglong>{4, 3, 2}));
    EXPECT_EQ(topSeen.take(), QStringList{"reset"});

    // Progress ticks: each one row's dataChanged, never a reset.
    for (std::uint64_t done = 1; done <= 100; ++done) {
        model.replaceRow(1, item(4, up, Type::running, 100, done, 1));
        // take() also empties the record, so each round sees only its own signal. ASSERT stops at
        // the first bad tick instead of reporting up to a hundred.
        ASSERT_EQ(seen.take(), QStringList{"change 1-1"}) << done;
    }
    EXPECT_EQ(model.index(1).data(TransferListModel::ItemRole).value<TransferItem>().doneBytes, 100u);
    // Only a reset is ruled out here. The stacked model may pass the changes on in its own way.
    EXPECT_FALSE(topSeen.take().contains("reset"));

    // An unchanged item and a row out of range change nothing.
    model.replaceRow(1, item(4, up, Type::running, 100, 100, 1));
    // With three rows the last valid index is 2, so 3 is the first one past the end. It must be
    // ignored, not treated as an append.
    model.replaceRow(3, item(9, up, Type::running, 100, 100, 1));
    model.replaceRow(-1, item(9, up, Type::running, 100, 100, 1));
    EXPECT_EQ(seen.take(), QStringList{});

    // A folder download and its files: only the folder item shows, above the older ones.
    TransferItem folder = item(5, down, Type::running, std::nullopt, 0);
    folder.isFolder = true;
    // The folder takes id 5, which the next two items name as their parent.
    model.appendRow(folder);
    model.appendRow(child(6, 5));
    model.appendRow(child(7, 5));
    EXPECT_EQ(seen.take(), (QStringList{"insert 3-3", "insert 4-4", "insert 5-5"}));
    // Ids 6 and 7 are higher than 5 and would come first if they counted as top-level; their
    // parentId keeps them out, while the source below still holds all six rows.
    EXPECT_EQ(topIds(), (QList<qulonglong>{5, 4, 3, 2}));
    EXPECT_EQ(model.rowCount(), 6);

    // Row 4 is the file with id 6. The source reports its change, but a finished child neither
    // appears in the top-level list nor moves its folder.
    model.replaceRow(4, [] { TransferItem t = child(6, 5); t.state.type = Type::done; return t; }());
    EXPECT_EQ(seen.take(), QStringList{"change 4-4"});
    EXPECT_EQ(topIds(), (QList<qulonglong>{5, 4, 3, 2}));

    model.replaceRow(0, item(2, down, Type::failed, 10, 10));
    EXPECT_EQ(seen.take(), QStringList{"change 0-0"});
    // Row 0 of the source is id 2, the lowest, so it is the last of four rows on top. Its red tone
    // there shows that a source change reaches the right row through the sorting.
    EXPECT_EQ(topLevel.index(3, 0).data(TransferListModel::SymbolToneRole).value<Tone>(), Tone::red);
    EXPECT_FALSE(topSeen.take().contains("reset"));

    // Clearing finished items reloads the list.
    model.setItems({item(4, up, Type::running, 100, 100, 1), folder});
    // Replacing the list with a different set is announced as one reset, not as a removal for each
    // dropped row.
    EXPECT_EQ(seen.take(), QStringList{"reset"});
    EXPECT_EQ(topIds(), (QList<qulonglong>{5, 4}));
    model.setItems(model.items());
    // Setting a list equal to the current one must emit nothing, since a reset would make attached
    // views drop their selection and scroll position for no change.
    EXPECT_EQ(seen.take(), QStringList{});
}

}  // namespace
}  // namespace olvex::app
