#pragma once

// The inspector's "Transfers" tab: every top-level transfer of the app, newest first, each row with
// its direction, progress, status line and the actions its state allows; "Clear finished" below.
// A progress tick of one transfer updates that one row in place, so its buttons stay under the
// pointer. Quick Look shows a finished download in the preview dialog, which this view owns.

#include <QMap>
#include <QModelIndex>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

#include "models/transfer_list_model.hpp"
#include "views/preview_dialog.hpp"

class QLabel;
class QProgressBar;
class QPushButton;
class QHBoxLayout;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace olvex::app {

class AppModel;
class EmptyStateWidget;

// One row of the list. It shows what the list's model says of one item and reports the button
// pressed by its accessibility label ("Pause", "Send by Email"…).
class TransferRow final : public QWidget {
    Q_OBJECT

public:
    explicit TransferRow(QWidget* parent = nullptr);

    // Shows the item at `index` of a TopLevelTransfersModel.
    void showItem(const QModelIndex& index);
    [[nodiscard]] const TransferItem& item() const { return item_; }

signals:
    void actionTriggered(const olvex::app::TransferItem& item, const QString& label);

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuildButtons(const QStringList& labels, const QStringList& symbols);
    void paintSymbols();

    TransferItem item_;
    Tone tone_ = Tone::accent;
    QString directionSymbol_;
    QLabel* direction_;
    QLabel* folder_;
    QLabel* name_;
    QProgressBar* progress_;
    QLabel* status_;
    QHBoxLayout* buttons_;
    QStringList labels_;
};

class TransfersView final : public QWidget {
    Q_OBJECT

public:
    explicit TransfersView(AppModel& app, QWidget* parent = nullptr);

    // The file shown in the preview dialog, if any. Setting it opens the dialog (closing one that
    // showed another file); absent closes it. Closing the dialog clears it.
    [[nodiscard]] const std::optional<QString>& preview() const { return preview_; }
    void setPreview(const std::optional<QString>& path);
    [[nodiscard]] PreviewDialog* previewDialog() const { return dialog_; }

private:
    void syncRows();
    void updateRows(const QModelIndex& first, const QModelIndex& last);
    void updateContent();
    void act(const TransferItem& item, const QString& label);
    // Whether the item's downloaded file is still there; if not, the app's message says so.
    bool fileStillThere(const TransferItem& item);

    AppModel& app_;
    TransferListModel source_;
    TopLevelTransfersModel rows_;
    QStackedLayout* stack_;
    EmptyStateWidget* placeholder_;
    QWidget* content_;
    QScrollArea* list_;
    QVBoxLayout* rowsLayout_;
    QPushButton* clear_;
    QMap<quint64, TransferRow*> rowWidgets_;
    std::optional<QString> preview_;
    QPointer<PreviewDialog> dialog_;
};

}  // namespace olvex::app
