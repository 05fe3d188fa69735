#pragma once

// The rows of a folder listing as a Qt item model: one row per entry of a list the browser model
// has already filtered and sorted, in three columns, "Name", "Modified" and "Size".
//
// The model shows the list it is given and decides nothing about its order. What it does decide is
// how a new list reaches the views: a listing refreshed every few seconds, or a filter text typed
// one letter at a time, must not reset the view (a reset loses the selection, the current row and
// the scroll position). So setEntries() compares the new list with the shown one by entry id (the
// path) and emits the smallest change it can see cheaply:
//   - same ids in the same order: dataChanged for the rows whose values differ;
//   - the kept ids in the same relative order: rowsRemoved, then rowsInserted, then dataChanged;
//   - the same ids in another order (a new sort key): one layoutChanged that moves the persistent
//     indexes, then dataChanged;
//   - anything else, a folder with no entry in common with the shown one above all: a reset.
// A list that repeats an id (a server may list a name twice) has no identity to follow and resets.

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

#include "bridge/wire.hpp"
#include "models/tone.hpp"

namespace olvex::app {

class EntryListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { NameColumn = 0, ModifiedColumn, SizeColumn, ColumnCount };

    // Roles beyond the display texts; each gives the same value in every column of a row.
    enum Role {
        IdRole = Qt::UserRole + 1,  // the entry's id, its path (text)
        AccessibilityIdRole,        // "entry-" followed by the entry's name (not its path)
        EntryRole,                  // the whole Entry
        SymbolNameRole,             // symbolName() of the entry
        SymbolToneRole,             // the symbol's Tone: accent for a folder, secondary for the rest
        IsFolderRole,               // whether its kind is dir (bool): the compact row's chevron
        DetailTextRole,             // the compact row's second line: size and date, joined by " · "
    };

    explicit EntryListModel(QObject* parent = nullptr);

    // Shows `entries`, in this order, with the fewest change signals (see the top of this file).
    void setEntries(const QList<Entry>& entries);
    [[nodiscard]] const QList<Entry>& entries() const { return entries_; }

    // The entry of a row, or none for a row out of range.
    [[nodiscard]] std::optional<Entry> entryAt(int row) const;
    // The index of the entry with this id in `column`, or an invalid index when none is shown.
    [[nodiscard]] QModelIndex indexForId(const QString& id, int column = NameColumn) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                      int role = Qt::DisplayRole) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

private:
    // Whether `index` is a cell of this model: views and testers also ask about invalid ones.
    [[nodiscard]] bool holds(const QModelIndex& index) const;

    void reset(const QList<Entry>& entries);
    // Emits dataChanged for each run of rows whose entry differs from `next` (same ids, row by row)
    // and stores `next`.
    void updateRows(const QList<Entry>& next);

    QList<Entry> entries_;
    QHash<QString, int> rowOfId_;  // empty while entries_ repeats an id
};

// The size text of an entry: none (empty) for a folder; else its size as the file views write byte
// counts, an absent size counting as 0 and a size above the largest signed 64-bit value counting as
// that value.
[[nodiscard]] QString entrySizeText(const Entry& entry);

// The second line of a compact row: the size text and the date text, each left out when empty,
// joined by " · "; empty when both are.
[[nodiscard]] QString entryDetailText(const Entry& entry);

}  // namespace olvex::app
