#pragma once

// What an item model told its views, in order, as short texts: "reset", "insert 2-3",
// "remove 0-0", "change 1-1", "layout". Tests compare the list with the changes they expect, so a
// model that resets where a row change would do fails.

#include <QAbstractItemModel>
#include <QObject>
#include <QString>
#include <QStringList>

#include <utility>

namespace olvex::app::test {

class ModelSignals {
public:
    explicit ModelSignals(QAbstractItemModel& model) {
        const auto span = [](const QString& what, int first, int last) {
            return what + u' ' + QString::number(first) + u'-' + QString::number(last);
        };
        QObject::connect(&model, &QAbstractItemModel::modelReset, &context_, [this] { seen_ << "reset"; });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, &context_,
                         [this, span](const QModelIndex&, int first, int last) { seen_ << span("insert", first, last); });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &context_,
                         [this, span](const QModelIndex&, int first, int last) { seen_ << span("remove", first, last); });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, &context_,
                         [this, span](const QModelIndex& from, const QModelIndex& to) {
                             seen_ << span("change", from.row(), to.row());
                         });
        QObject::connect(&model, &QAbstractItemModel::layoutChanged, &context_, [this] { seen_ << "layout"; });
    }

    // What was seen since the last call.
    [[nodiscard]] QStringList take() { return std::exchange(seen_, {}); }

private:
    QObject context_;
    QStringList seen_;
};

}  // namespace olvex::app::test
