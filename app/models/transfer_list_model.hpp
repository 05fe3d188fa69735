#pragma once

// The transfers as Qt item models.
//
// TransferListModel mirrors the application model's transfer list row for row, folder children
// included, so the application model's own changes map onto it one to one: an item replaced in
// place is one dataChanged, a new item one rowsInserted, and only a reload of the whole list (start-up,
// clearing finished items) resets it. Three transfers at ten progress ticks a second each must not
// rebuild the rows, or their buttons would flicker and lose the pointer under them.
//
// TopLevelTransfersModel sits on top of it and shows what the transfers list shows: the items
// without a parent, newest (highest id) first.
//
// Each row answers the roles below with the texts and choices of one transfer row: direction
// symbol and its tone, name, progress, status text and its accessibility id, and the action buttons.

#include <QAbstractListModel>
#include <QList>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

#include "bridge/wire.hpp"
#include "models/tone.hpp"

namespace olvex::app {

class TransferListModel : public QAbstractListModel {
    Q_OBJECT

public:
    // The display role is the item's name.
    enum Role {
        IdRole = Qt::UserRole + 1,  // the item's id (qulonglong)
        ItemRole,                   // the whole TransferItem
        IsTopLevelRole,             // whether the item has no parent (bool)
        IsFolderRole,               // whether it is a folder item (bool): the "folder.fill" mark
        IsActiveRole,               // queued, running or paused (bool): the progress bar shows
        ProgressRole,               // min(done, total) / total in [0, 1] (double); none while the bar
                                    // is indeterminate (no or zero total) or hidden (not active)
        DirectionSymbolRole,        // "arrow.down.circle.fill" or "arrow.up.circle.fill"
        SymbolToneRole,             // the direction symbol's Tone, by state
        StatusTextRole,             // transferStatusText()
        StatusAccessibilityIdRole,  // transferStatusAccessibilityId()
        ActionLabelsRole,           // the action buttons' accessibility labels, in order (QStringList)
        ActionSymbolsRole,          // their symbols, in the same order (QStringList)
    };

    explicit TransferListModel(QObject* parent = nullptr);

    // Replaces every row: a reset, unless the list is the one shown.
    void setItems(const QList<TransferItem>& items);
    // Puts `item` in row `row`: one dataChanged when it differs from the shown one. A row out of
    // range changes nothing.
    void replaceRow(int row, const TransferItem& item);
    // Adds `item` as the last row: one rowsInserted.
    void appendRow(const TransferItem& item);

    [[nodiscard]] const QList<TransferItem>& items() const { return items_; }
    [[nodiscard]] std::optional<TransferItem> itemAt(int row) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

private:
    // Whether `index` is a cell of this model: views and testers also ask about invalid ones.
    [[nodiscard]] bool holds(const QModelIndex& index) const;

    QList<TransferItem> items_;
};

// The transfers list's rows: the top-level items of a TransferListModel, by id, highest first.
// Follows the source's changes as they come (a dynamic sort and filter).
class TopLevelTransfersModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit TopLevelTransfersModel(QObject* parent = nullptr);

protected:
    [[nodiscard]] bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    [[nodiscard]] bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

// Whether a state is active (queued, running, paused) rather than final.
[[nodiscard]] bool isActiveTransferState(TransferState::Type type);

// The one-line status of a transfer row, its parts joined by " · ": the state word ("Failed: " and
// the friendly text of the failure); the bytes ("done" when the total is unknown and done is not 0,
// "done of total" while active, "total" once finished); while running at a non-zero rate, "rate/s"
// and then, when the total is known and not below done, the time left.
[[nodiscard]] QString transferStatusText(const TransferItem& item);

// "transferState-down-<name>" or "transferState-up-<name>".
[[nodiscard]] QString transferStatusAccessibilityId(const TransferItem& item);

// One action button of a transfer row: its accessibility label and its symbol.
struct TransferAction {
    QString label;
    QString symbol;

    friend bool operator==(const TransferAction&, const TransferAction&) = default;
};

// The buttons of a row, in order: Pause and Cancel while queued or running, Resume and Cancel
// while paused, Quick Look, Share and Show in Finder for a finished file download, none otherwise.
[[nodiscard]] QList<TransferAction> transferActions(const TransferItem& item);

}  // namespace olvex::app
