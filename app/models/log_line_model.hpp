#pragma once

// The protocol transcript of a connection as a Qt list model, one row per line.
//
// The transcript view asks the core for the whole transcript once a second and gets a new list
// each time. Resetting the view for each would drop the reader's selection and scroll position, so
// setLines() follows the way a transcript grows: the same lines change nothing; new lines after the
// shown ones are appended (rowsInserted); and once the core's cap on the transcript drops the
// oldest lines, those leave from the top (rowsRemoved) as the new ones arrive. Any other list (another
// connection's, a new attempt's) resets the model.

#include <QAbstractListModel>
#include <QList>
#include <QString>

#include "bridge/wire.hpp"
#include "models/tone.hpp"

namespace olvex::app {

class LogLineModel : public QAbstractListModel {
    Q_OBJECT

public:
    // The display role is logLineText().
    enum Role {
        LineRole = Qt::UserRole + 1,  // the whole LogLine
        DirectionRole,                // the direction's text: "sent", "received", "info" or "error"
        ToneRole,                     // the line's Tone: sent accent, received primary, info secondary, error red
    };

    explicit LogLineModel(QObject* parent = nullptr);

    // Shows `lines`, with the fewest change signals (see the top of this file).
    void setLines(const QList<LogLine>& lines);
    [[nodiscard]] const QList<LogLine>& lines() const { return lines_; }

    // The text "Copy log" copies: every line's text in order, joined by a line feed, with none after
    // the last.
    [[nodiscard]] QString transcriptText() const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] Qt::ItemFlags flags(const QModelIndex& index) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

private:
    // Whether `index` is a cell of this model: views and testers also ask about invalid ones.
    [[nodiscard]] bool holds(const QModelIndex& index) const;

    QList<LogLine> lines_;
};

// One transcript line as shown: its time of day (clockTimeText), a space, the direction's marker
// (">" sent, "<" received, "#" info, "!" error), a space and the text unchanged.
[[nodiscard]] QString logLineText(const LogLine& line);

}  // namespace olvex::app
