#pragma once

// "About olvex" and the Settings dialog (the download folder). Both are window-modal dialogs
// opened with open(); Settings is built anew at each opening.

#include <QDialog>
#include <QString>
#include <QUrl>

namespace olvex::app {

class AppModel;
class ElidedLabel;

// The logo, "olvex", the core's version, the tagline and the link to the product's web address.
// It follows AppModel.showAbout: closing it, by any path, writes false, and a false written
// elsewhere closes it. The version is asked of the core each time one is built.
class AboutView final : public QDialog {
    Q_OBJECT

public:
    explicit AboutView(AppModel& app, QWidget* parent = nullptr);

    // The build's web domain (the link's text) and web address (where it goes).
    [[nodiscard]] static QString webDomain();
    [[nodiscard]] static QUrl webAddress();

private:
    AppModel& app_;
};

// Where downloads go: the folder's path, "Choose…" and "Reset". It has no model: it uses the
// app's download-folder setting directly. The folder is read once, when the dialog is built.
class SettingsView final : public QDialog {
    Q_OBJECT

public:
    explicit SettingsView(QWidget* parent = nullptr);

    // The folder the dialog shows.
    [[nodiscard]] const QString& folder() const { return folder_; }

private:
    void choose();
    void reset();
    void showFolder(const QString& folder);

    QString folder_;
    ElidedLabel* path_;
    // While the folder picker is up, a second "Choose…" does not open another.
    bool choosing_ = false;
};

}  // namespace olvex::app
