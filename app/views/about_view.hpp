#pragma once

// "About olvex" and the Settings dialog (the download folder). Both are window-modal dialogs
// opened with open(); Settings is built anew at each opening.

#include <QDialog>

namespace olvex::app {

class AppModel;

class AboutView final : public QDialog {
    Q_OBJECT

public:
    explicit AboutView(AppModel& app, QWidget* parent = nullptr);

private:
    AppModel& app_;
};

class SettingsView final : public QDialog {
    Q_OBJECT

public:
    explicit SettingsView(QWidget* parent = nullptr);
};

}  // namespace olvex::app
