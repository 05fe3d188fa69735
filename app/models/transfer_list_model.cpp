#include "models/transfer_list_model.hpp"

#include <algorithm>
#include <limits>

#include "models/helpers.hpp"
#include "models/text.hpp"

namespace olvex::app {

namespace {

using Type = TransferState::Type;

// A byte count as the file views write it; the platform formatter this follows takes a signed
// 64-bit count, so larger ones are written as the largest.
QString bytesText(std::uint64_t bytes) {
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    return byteCountText(std::min(bytes, largest));
}

QString stateWord(const TransferState& state) {
    switch (state.type) {
        case Type::queued: return QStringLiteral("Queued");
        case Type::running: return QStringLiteral("Running");
        case Type::paused: return QStringLiteral("Paused");
        case Type::done: return QStringLiteral("Done");
        case Type::skipped: return QStringLiteral("Skipped");
        case Type::cancelled: return QStringLiteral("Cancelled");
        case Type::failed: return QStringLiteral("Failed: ") + friendlyMessage(state.code, state.message);
    }
    return {};
}

Tone symbolTone(Type type) {
    switch (type) {
        case Type::skipped:
        case Type::cancelled: return Tone::secondary;
        case Type::failed: return Tone::red;
        default: return Tone::accent;
    }
}

// The bar's value, for an active item of known, non-zero size.
std::optional<double> progress(const TransferItem& item) {
    if (!isActiveTransferState(item.state.type) || !item.totalBytes || *item.totalBytes == 0) return std::nullopt;
    return double(std::min(item.doneBytes, *item.totalBytes)) / double(*item.totalBytes);
}

}  // namespace

bool isActiveTransferState(TransferState::Type type) {
    return type == Type::queued || type == Type::running || type == Type::paused;
}

QString transferStatusText(const TransferItem& item) {
    const bool active = isActiveTransferState(item.state.type);
    QStringList parts{stateWord(item.state)};
    if (!item.totalBytes) {
        if (item.doneBytes != 0) parts.push_back(bytesText(item.doneBytes));
    } else if (active) {
        parts.push_back(bytesText(item.doneBytes) + QStringLiteral(" of ") + bytesText(*item.totalBytes));
    } else {
        parts.push_back(bytesText(*item.totalBytes));
    }
    if (item.state.type == Type::running && item.bytesPerSecond != 0) {
        parts.push_back(bytesText(item.bytesPerSecond) + QStringLiteral("/s"));
        if (item.totalBytes && *item.totalBytes >= item.doneBytes) {
            const std::uint64_t left = *item.totalBytes - item.doneBytes;
            // Whole seconds, rounded up, without the overflow of (left + rate - 1).
            const std::uint64_t seconds = left / item.bytesPerSecond + (left % item.bytesPerSecond != 0 ? 1 : 0);
            constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
            parts.push_back(timeLeftText(std::int64_t(std::min(seconds, largest))));
        }
    }
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString transferStatusAccessibilityId(const TransferItem& item) {
    return QStringLiteral("transferState-") +
           (item.direction == TransferDirection::download ? QStringLiteral("down") : QStringLiteral("up")) +
           u'-' + item.name;
}

QList<TransferAction> transferActions(const TransferItem& item) {
    const TransferAction cancel{QStringLiteral("Cancel"), QStringLiteral("xmark.circle")};
    switch (item.state.type) {
        case Type::queued:
        case Type::running: return {{QStringLiteral("Pause"), QStringLiteral("pause.circle")}, cancel};
        case Type::paused: return {{QStringLiteral("Resume"), QStringLiteral("play.circle")}, cancel};
        case Type::done:
            // Only a downloaded file is on this machine to look at, share or show.
            if (item.direction == TransferDirection::download && !item.isFolder)
                return {{QStringLiteral("Quick Look"), QStringLiteral("eye")},
                        {QStringLiteral("Share"), QStringLiteral("square.and.arrow.up")},
                        {QStringLiteral("Show in Finder"), QStringLiteral("magnifyingglass.circle")}};
            return {};
        default: return {};
    }
}

// ---- TransferListModel ----

TransferListModel::TransferListModel(QObject* parent) : QAbstractListModel(parent) {}

void TransferListModel::setItems(const QList<TransferItem>& items) {
    if (items == items_) return;
    beginResetModel();
    items_ = items;
    endResetModel();
}

void TransferListModel::replaceRow(int row, const TransferItem& item) {
    if (row < 0 || row >= items_.size() || items_[row] == item) return;
    items_[row] = item;
    emit dataChanged(index(row), index(row));
}

void TransferListModel::appendRow(const TransferItem& item) {
    const int row = int(items_.size());
    beginInsertRows({}, row, row);
    items_.push_back(item);
    endInsertRows();
}

std::optional<TransferItem> TransferListModel::itemAt(int row) const {
    if (row < 0 || row >= items_.size()) return std::nullopt;
    return items_[row];
}

bool TransferListModel::holds(const QModelIndex& index) const {
    return index.isValid() && index.model() == this && index.row() < items_.size() && index.column() == 0;
}

int TransferListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(items_.size()); }

QVariant TransferListModel::data(const QModelIndex& index, int role) const {
    if (!holds(index)) return {};
    const TransferItem& item = items_[index.row()];
    switch (role) {
        case Qt::DisplayRole: return displayName(item.name);
        case IdRole: return qulonglong(item.id);
        case ItemRole: return QVariant::fromValue(item);
        case IsTopLevelRole: return !item.parentId.has_value();
        case IsFolderRole: return item.isFolder;
        case IsActiveRole: return isActiveTransferState(item.state.type);
        case ProgressRole: {
            const std::optional<double> value = progress(item);
            return value ? QVariant(*value) : QVariant();
        }
        case DirectionSymbolRole:
            return item.direction == TransferDirection::download ? QStringLiteral("arrow.down.circle.fill")
                                                                  : QStringLiteral("arrow.up.circle.fill");
        case SymbolToneRole: return QVariant::fromValue(symbolTone(item.state.type));
        case StatusTextRole: return transferStatusText(item);
        case StatusAccessibilityIdRole: return transferStatusAccessibilityId(item);
        case ActionLabelsRole:
        case ActionSymbolsRole: {
            QStringList texts;
            for (const TransferAction& action : transferActions(item))
                texts.push_back(role == ActionLabelsRole ? action.label : action.symbol);
            return texts;
        }
        default: return {};
    }
}

Qt::ItemFlags TransferListModel::flags(const QModelIndex& index) const {
    if (!holds(index)) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

QHash<int, QByteArray> TransferListModel::roleNames() const {
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(IdRole, "transferId");
    names.insert(ItemRole, "item");
    names.insert(IsTopLevelRole, "isTopLevel");
    names.insert(IsFolderRole, "isFolder");
    names.insert(IsActiveRole, "isActive");
    names.insert(ProgressRole, "progress");
    names.insert(DirectionSymbolRole, "directionSymbol");
    names.insert(SymbolToneRole, "symbolTone");
    names.insert(StatusTextRole, "statusText");
    names.insert(StatusAccessibilityIdRole, "statusAccessibilityId");
    names.insert(ActionLabelsRole, "actionLabels");
    names.insert(ActionSymbolsRole, "actionSymbols");
    return names;
}

// ---- TopLevelTransfersModel ----

TopLevelTransfersModel::TopLevelTransfersModel(QObject* parent) : QSortFilterProxyModel(parent) {
    setDynamicSortFilter(true);
    sort(0, Qt::DescendingOrder);
}

bool TopLevelTransfersModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    return sourceModel()->index(sourceRow, 0, sourceParent).data(TransferListModel::IsTopLevelRole).toBool();
}

bool TopLevelTransfersModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    // Ids grow with every enqueue and never repeat, so they order the rows fully.
    return left.data(TransferListModel::IdRole).toULongLong() < right.data(TransferListModel::IdRole).toULongLong();
}

}  // namespace olvex::app
