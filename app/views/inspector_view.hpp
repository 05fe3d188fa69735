#pragma once

// The inspector column: the "Transfers" and "Log" tabs over the app's transfers list and the
// transcript of the shown site.

#include <QWidget>

namespace olvex::app {

class AppModel;

class InspectorView final : public QWidget {
    Q_OBJECT

public:
    explicit InspectorView(AppModel& app, QWidget* parent = nullptr);

private:
    AppModel& app_;
};

}  // namespace olvex::app
