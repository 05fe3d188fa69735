/*
 * Turns each new listing into row signals that leave the view as undisturbed as possible.
 * setEntries() compares ids through two id-to-row maps, picks the kind of change, and first brings
 * the rows into the new order with their old values. updateRows() then stores the changed values
 * and reports them, so structure and content are never mixed in one signal. entries_ and rowOfId_
 * belong together: once setEntries() is done they describe the same list, and the map is empty
 * when an id repeats.
 */
#include "models/entry_list_model.hpp"

#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "models/helpers.hpp"
#include "models/text.hpp"

namespace olvex::app {

namespace {

// Each id's row, or none when an id repeats.
std::optional<QHash<QString, int>> rowsById(const QList<Entry>& entries) {
    QHash<QString, int> rows;
    rows.reserve(entries.size());
    for (int row = 0; row < entries.size(); ++row) {
        // Checked before inserting because QHash::insert would overwrite the earlier row and hide
        // the repeat.
        if (rows.contains(entries[row].path)) return std::nullopt;
        rows.insert(entries[row].path, row);
    }
    return rows;
}

}  // namespace

QString entrySizeText(const Entry& entry) {
    if (entry.kind == EntryKind::dir) return {};
    // The platform formatter this text follows takes a signed 64-bit count.
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    return byteCountText(std::min(entry.size.value_or(0), largest));
}

QString entryDetailText(const Entry& entry) {
    QStringList parts;
    // A folder has no size text, so its line is the date alone, with no separator in front.
    for (const QString& part : {entrySizeText(entry), dateText(entry.modifiedUnix)})
        if (!part.isEmpty()) parts.push_back(part);
    return parts.join(QStringLiteral(" \u00b7 "));
}

EntryListModel::EntryListModel(QObject* parent) : QAbstractTableModel(parent) {}

void EntryListModel::setEntries(const QList<Entry>& next) {
    // An identical listing ends here without a signal, which also means that the two lists can't
    // both be empty further down.
    if (next == entries_) return;
    const std::optional<QHash<QString, int>> nextRows = rowsById(next);
    // The map is left empty for a list with a repeated id, so the sizes differ exactly in that
    // case; an empty list gives 0 and 0 and doesn't count as repeating.
    const bool shownRepeats = rowOfId_.size() != entries_.size();
    if (!nextRows || shownRepeats) return reset(next);

    // The rows as they were before any change; the code below needs them both to tell new entries
    // from kept ones and to fetch old values.
    const QHash<QString, int> shownRows = rowOfId_;
    if (entries_.isEmpty() || next.isEmpty()) {
        // From or to nothing: one insert or one remove says it all, and keeps the view's header state.
        if (!entries_.isEmpty()) {
            beginRemoveRows({}, 0, int(entries_.size()) - 1);
            entries_.clear();
            rowOfId_.clear();
            endRemoveRows();
        } else {
            // `next` has at least one entry here, so the last row, which Qt counts inclusively, is
            // never -1.
            beginInsertRows({}, 0, int(next.size()) - 1);
            entries_ = next;
            rowOfId_ = *nextRows;
            endInsertRows();
        }
        return;
    }

    // Both lists hold the same ids, once in the shown order and once in the new one. Shown a b c d
    // and next a x c d both give a c d: nothing kept has moved, so removals and insertions are
    // enough.
    QStringList keptInShownOrder;
    for (const Entry& e : entries_)
        if (nextRows->contains(e.path)) keptInShownOrder.push_back(e.path);
    QStringList keptInNextOrder;
    for (const Entry& e : next)
        if (shownRows.contains(e.path)) keptInNextOrder.push_back(e.path);

    if (keptInShownOrder.isEmpty()) return reset(next);

    if (keptInShownOrder == keptInNextOrder) {
        // rowOfId_ goes stale while rows move; indexForId() checks what it finds, and the map is
        // rebuilt once at the end.
        for (int row = int(entries_.size()) - 1; row >= 0; --row) {
            if (nextRows->contains(entries_[row].path)) continue;
            // Going from the end keeps the lower row numbers valid after each removal. With a b c
            // d shown and b and c gone, the run is found at row 2, grows down to row 1, and rows 1
            // to 2 leave in one signal.
            const int last = row;
            while (row > 0 && !nextRows->contains(entries_[row - 1].path)) --row;
            beginRemoveRows({}, row, last);
            entries_.remove(row, last - row + 1);
            endRemoveRows();
        }
        // What is left is the kept entries in their new relative order, so inserting each run of
        // new entries at its final row, front to back, builds `next`'s order.
        for (int row = 0; row < next.size(); ++row) {
            if (shownRows.contains(next[row].path)) continue;
            int last = row;
            while (last + 1 < next.size() && !shownRows.contains(next[last + 1].path)) ++last;
            beginInsertRows({}, row, last);
            // Makes room for the whole run with blank entries, which are overwritten before
            // endInsertRows() lets the views read them.
            entries_.insert(row, last - row + 1, Entry{});
            std::copy(next.begin() + row, next.begin() + last + 1, entries_.begin() + row);
            endInsertRows();
            row = last;
        }
        // From here each row has the id it has in `next`, which updateRows() relies on.
        rowOfId_ = *nextRows;
        return updateRows(next);
    }

    if (keptInShownOrder.size() == entries_.size() && keptInNextOrder.size() == next.size()) {
        // The same entries in another order: move them, persistent indexes (the selection, the
        // current row) with them.
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        // Read only after layoutAboutToBeChanged, since a view or proxy may create persistent
        // indexes in answer to that signal.
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        // Goes from old row to id to new row, so it must run while entries_ still has the old
        // order. `to` must match `from` position by position.
        for (const QModelIndex& index : from)
            to.push_back(this->index(nextRows->value(entries_[index.row()].path), index.column()));
        // Takes the old values, not those of `next`: otherwise updateRows() would find no
        // difference and emit no dataChanged for entries that also changed.
        QList<Entry> moved;
        moved.reserve(next.size());
        for (const Entry& e : next) moved.push_back(entries_[shownRows.value(e.path)]);
        entries_ = std::move(moved);
        rowOfId_ = *nextRows;
        changePersistentIndexList(from, to);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
        return updateRows(next);
    }

    // Entries moved while others came or went: shown a b c and next c a x, for example.
    reset(next);
}

void EntryListModel::reset(const QList<Entry>& entries) {
    beginResetModel();
    entries_ = entries;
    rowOfId_ = rowsById(entries_).value_or(QHash<QString, int>{});
    endResetModel();
}

// Rows 2, 3 and 5 differing give two signals, 2 to 3 and 5 alone. Values are stored before each
// signal because views read them back at once.
void EntryListModel::updateRows(const QList<Entry>& next) {
    for (int row = 0; row < next.size(); ++row) {
        if (entries_[row] == next[row]) continue;
        const int first = row;
        while (row + 1 < next.size() && entries_[row + 1] != next[row + 1]) ++row;
        std::copy(next.begin() + first, next.begin() + row + 1, entries_.begin() + first);
        emit dataChanged(index(first, 0), index(row, ColumnCount - 1));
    }
}

std::optional<Entry> EntryListModel::entryAt(int row) const {
    if (row < 0 || row >= entries_.size()) return std::nullopt;
    return entries_[row];
}

// With a repeated id the map is empty and the scan returns the first row that has it. An id that
// isn't shown costs a scan of all rows.
QModelIndex EntryListModel::indexForId(const QString& id, int column) const {
    if (column < 0 || column >= ColumnCount) return {};
    const int row = rowOfId_.value(id, -1);
    if (row >= 0 && row < entries_.size() && entries_[row].path == id) return index(row, column);
    // A stale map (rows are moving) or a repeated id: look it up row by row.
    for (int r = 0; r < entries_.size(); ++r)
        if (entries_[r].path == id) return index(r, column);
    return {};
}

// A valid index has no negative row or column, so only the upper bounds need a check.
bool EntryListModel::holds(const QModelIndex& index) const {
    return index.isValid() && index.model() == this && index.row() < entries_.size() && index.column() < ColumnCount;
}

// Cells have no children; a count other than 0 for a valid parent would make this table look like
// a tree.
int EntryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(entries_.size());
}

int EntryListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant EntryListModel::data(const QModelIndex& index, int role) const {
    if (!holds(index)) return {};
    const Entry& entry = entries_[index.row()];
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case NameColumn: return displayName(entry.name);
                case ModifiedColumn: return dateText(entry.modifiedUnix);
                // The table shows a dash for a folder, while the compact row's detail text leaves
                // the size out.
                case SizeColumn: return entry.kind == EntryKind::dir ? QStringLiteral("\u2014") : entrySizeText(entry);
                default: return {};
            }
        case IdRole: return entry.path;
        case AccessibilityIdRole: return QStringLiteral("entry-") + entry.name;
        case EntryRole: return QVariant::fromValue(entry);
        case SymbolNameRole: return symbolName(entry);
        case SymbolToneRole: return QVariant::fromValue(entry.kind == EntryKind::dir ? Tone::accent : Tone::secondary);
        case IsFolderRole: return entry.kind == EntryKind::dir;
        case DetailTextRole: return entryDetailText(entry);
        default: return {};
    }
}

QVariant EntryListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers get nothing here; Qt's default would number the rows.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case NameColumn: return tr("Name");
        case ModifiedColumn: return tr("Modified");
        case SizeColumn: return tr("Size");
        default: return {};
    }
}

Qt::ItemFlags EntryListModel::flags(const QModelIndex& index) const {
    if (!holds(index)) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    // Only a file can be dragged out: the drop target gets a downloaded copy of it.
    if (entries_[index.row()].kind == EntryKind::file) flags |= Qt::ItemIsDragEnabled;
    return flags;
}

QHash<int, QByteArray> EntryListModel::roleNames() const {
    // Starts from Qt's own names so that delegates can still use "display" and the other standard
    // roles.
    QHash<int, QByteArray> names = QAbstractTableModel::roleNames();
    names.insert(IdRole, "entryId");
    names.insert(AccessibilityIdRole, "accessibilityId");
    names.insert(EntryRole, "entry");
    names.insert(SymbolNameRole, "symbolName");
    names.insert(SymbolToneRole, "symbolTone");
    names.insert(IsFolderRole, "isFolder");
    names.insert(DetailTextRole, "detailText");
    return names;
}

}  // namespace olvex::app
