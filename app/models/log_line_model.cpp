/*
 * Turns each full copy of a transcript into the row changes a Qt view needs, and renders its rows.
 * setLines() has overlapStart() find which stored rows the new list still begins with, then trims
 * the top, appends at the end or resets; nothing else writes lines_. Row texts are built on demand
 * by logLineText(), which the display role and transcriptText() share.
 */
#include "models/log_line_model.hpp"

#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "models/text.hpp"

namespace olvex::app {

namespace {

QChar marker(LogDirection direction) {
    switch (direction) {
        case LogDirection::sent: return u'>';
        case LogDirection::received: return u'<';
        case LogDirection::info: return u'#';
        case LogDirection::error: return u'!';
    }
    return u'#';
}

Tone tone(LogDirection direction) {
    switch (direction) {
        case LogDirection::sent: return Tone::accent;
        case LogDirection::received: return Tone::primary;
        case LogDirection::info: return Tone::secondary;
        case LogDirection::error: return Tone::red;
    }
    return Tone::secondary;
}

// The first row of `shown` from which the rest of it is the start of `next`: shown.size() when
// none is (no line in common), 0 when `next` only adds lines after the shown ones.
qsizetype overlapStart(const QList<LogLine>& shown, const QList<LogLine>& next) {
    // The smallest match wins, so the fewest rows leave: for shown A B C and next B C D, row 0
    // fails at A and row 1 matches B C, giving 1.
    for (qsizetype from = 0; from < shown.size(); ++from) {
        const qsizetype kept = shown.size() - from;
        // std::equal is given no end for `next`, so a longer tail would be read past it.
        if (kept > next.size()) continue;
        if (std::equal(shown.begin() + from, shown.end(), next.begin())) return from;
    }
    return shown.size();
}

}  // namespace

QString logLineText(const LogLine& line) {
    // tsMs is unsigned: without this cap a value above the signed maximum would turn negative in
    // the cast.
    constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    return clockTimeText(std::int64_t(std::min(line.tsMs, largest))) + u' ' + marker(line.direction) + u' ' +
           line.text;
}

LogLineModel::LogLineModel(QObject* parent) : QAbstractListModel(parent) {}

void LogLineModel::setLines(const QList<LogLine>& next) {
    if (next == lines_) return;
    if (lines_.isEmpty()) {
        beginInsertRows({}, 0, int(next.size()) - 1);
        lines_ = next;
        endInsertRows();
        return;
    }
    const qsizetype from = overlapStart(lines_, next);
    // An empty `next` lands here too, as no tail fits in it.
    if (from == lines_.size()) {
        beginResetModel();
        lines_ = next;
        endResetModel();
        return;
    }
    if (from > 0) {
        beginRemoveRows({}, 0, int(from) - 1);
        lines_.remove(0, from);
        endRemoveRows();
    }
    // lines_ is now the start of `next`: with A B C shown and B C D E new, B C remain and rows 2
    // to 3 go in.
    if (next.size() > lines_.size()) {
        beginInsertRows({}, int(lines_.size()), int(next.size()) - 1);
        lines_.append(next.mid(lines_.size()));
        endInsertRows();
    }
}

QString LogLineModel::transcriptText() const {
    QStringList texts;
    texts.reserve(lines_.size());
    for (const LogLine& line : lines_) texts.push_back(logLineText(line));
    return texts.join(u'\n');
}

bool LogLineModel::holds(const QModelIndex& index) const {
    // An index kept from before a trim may lie past the end, and another model's index would pick
    // an unrelated line.
    return index.isValid() && index.model() == this && index.row() < lines_.size() && index.column() == 0;
}

int LogLineModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(lines_.size()); }

QVariant LogLineModel::data(const QModelIndex& index, int role) const {
    if (!holds(index)) return {};
    const LogLine& line = lines_[index.row()];
    switch (role) {
        case Qt::DisplayRole: return logLineText(line);
        case LineRole: return QVariant::fromValue(line);
        case DirectionRole: return rawValue(line.direction);
        case ToneRole: return QVariant::fromValue(tone(line.direction));
        default: return {};
    }
}

Qt::ItemFlags LogLineModel::flags(const QModelIndex& index) const {
    if (!holds(index)) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

QHash<int, QByteArray> LogLineModel::roleNames() const {
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(LineRole, "line");
    names.insert(DirectionRole, "direction");
    names.insert(ToneRole, "tone");
    return names;
}

}  // namespace olvex::app
