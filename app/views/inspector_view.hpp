#pragma once

// The inspector column: the "Transfers" and "Log" tabs over the app's transfers list and the
// transcript of the shown site. The tab follows the model's inspectorTab both ways, and the chosen
// tab's view is built afresh on each switch, so neither keeps state of its own across one.

#include <QPointer>
#include <QWidget>

class QTabBar;
class QVBoxLayout;

namespace olvex::app {

class AppModel;

class InspectorView final : public QWidget {
    Q_OBJECT

public:
    explicit InspectorView(AppModel& app, QWidget* parent = nullptr);

    // The shown tab's view: a TransfersView or a LogView.
    [[nodiscard]] QWidget* tabContent() const { return content_; }

private:
    void showTab();

    AppModel& app_;
    QTabBar* tabs_;
    QVBoxLayout* column_;
    QPointer<QWidget> content_;
};

}  // namespace olvex::app
