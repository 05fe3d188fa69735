// The listing's item model: the texts and roles of a row, and how a new list reaches the views
// (row changes where they suffice, a reset only for a list with nothing to follow).

#include "models/entry_list_model.hpp"

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include "models/helpers.hpp"
#include "models/text.hpp"
#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_signals.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app {
namespace {

using test::LocaleScope;
using test::ModelSignals;
using Tester = QAbstractItemModelTester;

// Checks EntryListModel from a view's side: what its rows answer for texts, roles and flags, and
// which change signals a new list produces. Lists are built from short names, with the path
// serving as the identity that ties an old row to a new one. Tests set one list, then another, and
// compare the recorded signals, the resulting rows and the persistent indexes. A
// QAbstractItemModelTester watches several of them and aborts if the model breaks Qt's rules. The
// last test repeats this over a long pseudo-random run.
constexpr std::int64_t afternoon = 1704207840;  // 2024-01-02 15:04 UTC

// The path is always "/d/" plus the name, so two entries with the same name share an id even when
// their size or date differs.
Entry entry(const QString& name, EntryKind kind, std::optional<std::uint64_t> size,
            std::optional<std::int64_t> modified) {
    return Entry{name, QStringLiteral("/d/") + name, kind, size, modified, std::nullopt};
}

// A listing written as names: "a b c". A name ending in "+" is the same entry with another size.
QList<Entry> listing(const QString& names) {
    QList<Entry> entries;
    // Skipping empty parts makes "" an empty list, which the rows that start from or end in
    // nothing depend on.
    for (QString name : names.split(u' ', Qt::SkipEmptyParts)) {
        const bool changed = name.endsWith(u'+');
        if (changed) name.chop(1);
        // "b+" becomes b with size 2 instead of 1. The path is unchanged, so the model should see
        // a changed row and not a different one.
        entries.push_back(entry(name, EntryKind::file, changed ? 2 : 1, afternoon));
    }
    return entries;
}

// Reads ids through the Size column, which also requires the id role to work outside the first
// column.
QStringList rowIds(const EntryListModel& model) {
    QStringList ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids.push_back(model.index(row, EntryListModel::SizeColumn).data(EntryListModel::IdRole).toString());
    return ids;
}

QStringList pathsOf(const QList<Entry>& entries) {
    QStringList paths;
    for (const Entry& e : entries) paths.push_back(e.path);
    return paths;
}

TEST(EntryListModel, RowTextsFollowTheEntry) {
    // Pins number and date formatting, since texts such as "18.9 MB" depend on the locale.
    const LocaleScope scope(QStringLiteral("en_US"));
    // The expected date comes from the same helper and not from a literal, so the test does not
    // depend on the machine's time zone.
    const QString date = dateText(afternoon);
    ASSERT_FALSE(date.isEmpty());
    struct Case {
        std::string_view name;
        Entry entry;
        QString modified;
        QString size;
        QString detail;
    };
    // A folder shows a dash even when it reports 4096 bytes, and its detail is just the date. A
    // missing file size reads as 0 bytes. Units are decimal: 18874368 bytes give 18.9 MB. The
    // largest unsigned size would be about 18.4 EB, but it is capped at the signed maximum, 9.22
    // EB.
    const Case cases[] = {
        {"folder", entry("docs", EntryKind::dir, 4096, afternoon), date, QStringLiteral("\u2014"), date},
        {"folder without a date", entry("docs", EntryKind::dir, std::nullopt, std::nullopt), {}, QStringLiteral("\u2014"),
         {}},
        {"file", entry("a.txt", EntryKind::file, 2048, afternoon), date, "2 KB", "2 KB \u00b7 " + date},
        {"file without a size or date", entry("empty", EntryKind::file, std::nullopt, std::nullopt), {}, "0 bytes",
         "0 bytes"},
        {"one byte", entry("one", EntryKind::file, 1, std::nullopt), {}, "1 byte", "1 byte"},
        {"link", entry("l", EntryKind::symlink, 18874368, afternoon), date, "18.9 MB", "18.9 MB \u00b7 " + date},
        {"other", entry("fifo", EntryKind::other, 0, afternoon), date, "0 bytes", "0 bytes \u00b7 " + date},
        {"a size past the signed 64-bit range counts as its largest",
         entry("huge", EntryKind::file, std::numeric_limits<std::uint64_t>::max(), std::nullopt), {}, "9.22 EB",
         "9.22 EB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntryListModel model;
        model.setEntries({c.entry});
        ASSERT_EQ(model.rowCount(), 1);
        EXPECT_EQ(model.index(0, EntryListModel::NameColumn).data().toString(), c.entry.name);
        EXPECT_EQ(model.index(0, EntryListModel::ModifiedColumn).data().toString(), c.modified);
        EXPECT_EQ(model.index(0, EntryListModel::SizeColumn).data().toString(), c.size);
        EXPECT_EQ(model.index(0, 0).data(EntryListModel::DetailTextRole).toString(), c.detail);
    }
}

TEST(EntryListModel, RolesAndFlagsOfARow) {
    struct Case {
        std::string_view name;
        Entry entry;
        QString symbol;
        Tone tone;
        bool draggable;
    };
    // Plain files are the only draggable kind here; folders, links and others are not. The file's
    // symbol is taken from symbolName because it can depend on the name, while the other kinds
    // expect fixed symbols.
    const Case cases[] = {
        {"folder", entry("docs", EntryKind::dir, std::nullopt, std::nullopt), "folder.fill", Tone::accent, false},
        {"file", entry("x:y", EntryKind::file, 1, std::nullopt), symbolName(entry("x:y", EntryKind::file, 1, {})),
         Tone::secondary, true},
        {"link", entry("l", EntryKind::symlink, 1, std::nullopt), "link", Tone::secondary, false},
        {"other", entry("o", EntryKind::other, 1, std::nullopt), "questionmark.square", Tone::secondary, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntryListModel model;
        model.setEntries({c.entry});
        // Roles and flags belong to the row, so they must be the same whichever column a view or
        // delegate asks.
        for (int column = 0; column < EntryListModel::ColumnCount; ++column) {
            const QModelIndex index = model.index(0, column);
            EXPECT_EQ(index.data(EntryListModel::IdRole).toString(), c.entry.path);
            // The name, never the path: UI tests find a row by what it shows.
            EXPECT_EQ(index.data(EntryListModel::AccessibilityIdRole).toString(), "entry-" + c.entry.name);
            EXPECT_EQ(index.data(EntryListModel::EntryRole).value<Entry>(), c.entry);
            EXPECT_EQ(index.data(EntryListModel::SymbolNameRole).toString(), c.symbol);
            EXPECT_EQ(index.data(EntryListModel::SymbolToneRole).value<Tone>(), c.tone);
            EXPECT_EQ(index.data(EntryListModel::IsFolderRole).toBool(), c.entry.kind == EntryKind::dir);
            EXPECT_EQ(model.flags(index).testFlag(Qt::ItemIsDragEnabled), c.draggable);
            EXPECT_TRUE(model.flags(index).testFlag(Qt::ItemIsSelectable));
        }
    }
}

TEST(EntryListModel, ColumnTitles) {
    const EntryListModel model;
    EXPECT_EQ(model.columnCount(), 3);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Name");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Modified");
    EXPECT_EQ(model.headerData(2, Qt::Horizontal).toString(), "Size");
    // A section past the last column gives an invalid value rather than an empty title.
    EXPECT_FALSE(model.headerData(3, Qt::Horizontal).isValid());
}

TEST(EntryListModel, ANewListArrivesAsTheChangesItMakes) {
    struct Case {
        std::string_view name;
        QString before;
        QString after;
        // Expected signals in order, as the kind and its first and last row. Row numbers are those
        // valid when the signal is sent, not those of the final list.
        QStringList signals_;
    };
    // Removals run from the back, so "a b c d e" to "b e" drops rows 2-3 and then row 0 without
    // shifting what is left to remove. Insertions run from the front: "a b c" to "a x c y" removes
    // row 1, then inserts at 1 and at 3. Changes come last. Reordering with the same ids is a
    // layout change; reordering while growing, sharing no id, or repeating an id gives a reset.
    const Case cases[] = {
        {"the same list", "a b c", "a b c", {}},
        {"one entry changed", "a b c", "a b+ c", {"change 1-1"}},
        {"two runs changed", "a b c d", "a+ b c+ d+", {"change 0-0", "change 2-3"}},
        {"entries appended", "a b", "a b c d", {"insert 2-3"}},
        {"entries inserted in front and between", "b d", "a b c d", {"insert 0-0", "insert 2-2"}},
        {"a filter narrows the list", "a b c d e", "b e", {"remove 2-3", "remove 0-0"}},
        {"a filter widens it again", "b e", "a b c d e", {"insert 0-0", "insert 2-3"}},
        {"removed, and a kept one changed", "a b c", "a+ c", {"remove 1-1", "change 0-0"}},
        {"removed and inserted", "a b c", "a x c y", {"remove 1-1", "insert 1-1", "insert 3-3"}},
        {"sorted another way", "a b c", "c a b", {"layout"}},
        {"sorted another way, one changed", "a b c", "c+ a b", {"layout", "change 0-0"}},
        {"another folder", "a b", "x y", {"reset"}},
        {"sorted another way and grown", "a b", "b a c", {"reset"}},
        {"from nothing", "", "a b", {"insert 0-1"}},
        {"to nothing", "a b", "", {"remove 0-1"}},
        {"to a list that repeats an id", "a b", "a a b", {"reset"}},
        {"from a list that repeats an id", "a a b", "a b", {"reset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EntryListModel model;
        // In Fatal mode the tester aborts the program on a violation, such as a row count that
        // disagrees with the announced insertions.
        const Tester tester(&model, Tester::FailureReportingMode::Fatal);
        model.setEntries(listing(c.before));
        // Attached after the first list is set, so filling the model is not recorded among the
        // expected signals.
        ModelSignals seen(model);
        model.setEntries(listing(c.after));
        EXPECT_EQ(seen.take(), c.signals_);
        EXPECT_EQ(model.entries(), listing(c.after));
        EXPECT_EQ(rowIds(model), pathsOf(listing(c.after)));
    }
}

TEST(EntryListModel, PersistentIndexesFollowTheirEntries) {
    EntryListModel model;
    const Tester tester(&model, Tester::FailureReportingMode::Fatal);
    model.setEntries(listing("a b c"));
    // Held in the middle column so that the test can tell whether a move keeps the column as well
    // as the row.
    const QPersistentModelIndex c(model.index(2, EntryListModel::ModifiedColumn));
    const QPersistentModelIndex a(model.index(0, EntryListModel::NameColumn));

    // The same three ids in another order: c moves from row 2 to 0 and a from 0 to 1, with both
    // indexes still valid.
    model.setEntries(listing("c a b"));  // a new sort order
    EXPECT_EQ(c.row(), 0);
    EXPECT_EQ(c.column(), int(EntryListModel::ModifiedColumn));
    EXPECT_EQ(a.row(), 1);

    // a and b leave and x arrives in front, so c moves from row 0 to 1. The index on a becomes
    // invalid instead of sliding onto a neighbour.
    model.setEntries(listing("x c"));  // filtered, with a new entry in front
    EXPECT_EQ(c.row(), 1);
    EXPECT_EQ(c.data(EntryListModel::IdRole).toString(), "/d/c");
    EXPECT_FALSE(a.isValid());
}

TEST(EntryListModel, FindsARowByIdWhileRowsMove) {
    EntryListModel model;
    model.setEntries(listing("b d f"));
    // Counts lookups so that the test cannot pass merely because no signal reached the lambda.
    int checks = 0;
    QObject context;
    // Run from inside the signals, when the list is only partly updated. Entries and the id lookup
    // must already agree at that point, because views query the model from these same slots.
    const auto allFound = [&] {
        for (int row = 0; row < model.entries().size(); ++row) {
            EXPECT_EQ(model.indexForId(model.entries()[row].path).row(), row) << "row " << row;
            ++checks;
        }
    };
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &context, allFound);
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &context, allFound);
    // Drops d and adds a and c, so rows shift in both directions and lookups remembered from the
    // old list would be wrong.
    model.setEntries(listing("a b c f"));
    EXPECT_GT(checks, 0);
    allFound();
    EXPECT_EQ(model.indexForId("/d/c", EntryListModel::SizeColumn), model.index(2, EntryListModel::SizeColumn));
    EXPECT_FALSE(model.indexForId("/d/d").isValid());
    // The id exists but the column is one past the last, so the result is invalid. The next check
    // does the same for rows: with four entries, row 4 is out of range.
    EXPECT_FALSE(model.indexForId("/d/a", EntryListModel::ColumnCount).isValid());
    EXPECT_FALSE(model.entryAt(4).has_value());
    EXPECT_EQ(model.entryAt(0)->path, "/d/a");
}

// A long, fixed run of the lists a browser gives as its user filters, sorts, refreshes and changes
// folders: the model always shows exactly the list given, passes the tester at every step, and
// keeps each surviving persistent index on its entry unless it reset.
TEST(EntryListModel, StaysConsistentUnderAFeedOfLists) {
    EntryListModel model;
    const Tester tester(&model, Tester::FailureReportingMode::Fatal);
    ModelSignals seen(model);
    QStringList kinds;  // what kinds of change the run made, to know it covered them all
    bool wasReset = false;
    QObject context;
    QObject::connect(&model, &QAbstractItemModel::modelReset, &context, [&] { wasReset = true; });

    // A fixed seed repeats the same number sequence on each run. std::shuffle may use those
    // numbers differently between standard libraries, so a failing step number need not match
    // elsewhere.
    std::mt19937 random(16);
    const QStringList pool{"a", "b", "c", "d", "e", "f", "g", "h"};
    // Returns 0 to n - 1; n must be positive, as it is the divisor.
    const auto pick = [&](int n) { return int(random() % unsigned(n)); };
    QList<Entry> shown;
    for (int step = 0; step < 400; ++step) {
        SCOPED_TRACE(step);
        QList<Entry> next;
        // Six outcomes: 0 and 1 both filter, making that twice as likely as any other, and 5 falls
        // to the default.
        switch (pick(6)) {
            case 0:  // a filter: a subset, in pool order
            case 1:
                // Each name stays with a chance of two in three. Starting from the pool and not
                // from shown lets the list grow again after it has shrunk.
                for (const QString& name : pool)
                    if (pick(3) != 0) next.push_back(entry(name, EntryKind::file, 1, afternoon));
                break;
            case 2:  // another sort order of what is shown
                next = shown;
                std::shuffle(next.begin(), next.end(), random);
                break;
            case 3:  // a refresh that changed some sizes
                next = shown;
                // About half the entries get a size from 0 to 999, while ids and order stay as
                // they were.
                for (Entry& e : next)
                    if (pick(2) == 0) e.size = std::uint64_t(pick(1000));
                break;
            case 4: {  // another folder
                // Zero to four entries, so an empty folder occurs as well.
                const int count = pick(5);
                for (int i = 0; i < count; ++i)
                    next.push_back(entry(pool[i], EntryKind::file, 1, afternoon));
                // The step number in the path gives this folder ids that no earlier list used,
                // although the names repeat.
                for (Entry& e : next) e.path = "/other" + QString::number(step) + "/" + e.name;
                break;
            }
            default:  // a server that lists a name twice
                next = shown;
                // Appending the first entry again repeats its path, so ids are no longer unique.
                // An empty list has nothing to repeat and stays empty.
                if (!next.isEmpty()) next.push_back(next.front());
                break;
        }
        // Holds a persistent index for every row, cycling through the three columns, with the id
        // it pointed to before the change.
        std::vector<std::pair<QPersistentModelIndex, QString>> held;
        for (int row = 0; row < model.rowCount(); ++row)
            held.emplace_back(model.index(row, row % 3), model.entries()[row].path);

        // Cleared right before the update, so the flag tells whether this step reset the model.
        wasReset = false;
        model.setEntries(next);
        // Fatal, because the next step builds on this list and would only add follow-on failures.
        ASSERT_EQ(model.entries(), next);
        ASSERT_EQ(rowIds(model), pathsOf(next));
        // A reset invalidates persistent indexes, so following them makes sense only for steps
        // without one.
        if (!wasReset) {
            for (const auto& [index, id] : held) {
                // An index whose entry left must be invalid; one whose entry stayed must still
                // report the same id, wherever its row went.
                if (!pathsOf(next).contains(id)) {
                    EXPECT_FALSE(index.isValid()) << id.toStdString();
                } else {
                    ASSERT_TRUE(index.isValid()) << id.toStdString();
                    EXPECT_EQ(index.data(EntryListModel::IdRole).toString(), id);
                }
            }
        }
        // Keeps the first word, so "insert 2-3" is recorded as insert.
        for (const QString& signal : seen.take()) kinds.push_back(signal.section(u' ', 0, 0));
        shown = next;
    }
    // Without this check, a change in the random run could leave one kind of update untested while
    // everything still passed.
    for (const char* kind : {"reset", "insert", "remove", "change", "layout"})
        EXPECT_TRUE(kinds.contains(QString::fromLatin1(kind))) << kind;
}

}  // namespace
}  // namespace olvex::app
