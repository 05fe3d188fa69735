#pragma once

// The app's one window: the sites sidebar beside the selected site's pane, the menus, and the
// app-wide dialogs. Each dialog follows one field of the app model: the site editor `editor`,
// About `showAbout`, the delete confirmation `siteToDelete` and the error alert `message`. Setting
// the field opens the dialog, clearing it elsewhere closes it, and closing the dialog by any path
// clears the field.
//
// The pane belongs to the selected id: another id builds a new pane, while the same id keeps it,
// also when the site's record is replaced by a save or a trust decision.

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <optional>

#include "bridge/wire.hpp"

class QAction;
class QMenu;
class QSplitter;

namespace olvex::app {

class AboutView;
class AlertDialog;
class AppModel;
class BrowserHost;
class EmptyStateWidget;
class SettingsView;
class SiteEditorView;
class SitesView;

class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(AppModel& app, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The selected site's pane, or nullptr while "Select a server" shows.
    [[nodiscard]] BrowserHost* host() const;
    [[nodiscard]] QSplitter* splitter() const { return splitter_; }
    // The menu of the folder view's own actions; its menu action is visible only while one shows.
    [[nodiscard]] QMenu* folderMenu() const { return folderMenu_; }
    [[nodiscard]] QAction* addServerAction() const { return addServer_; }
    [[nodiscard]] QAction* settingsAction() const { return settings_; }
    [[nodiscard]] QAction* quitAction() const { return quit_; }
    [[nodiscard]] QAction* aboutAction() const { return about_; }

    // The dialogs that are up, or nullptr.
    [[nodiscard]] SiteEditorView* editorDialog() const;
    [[nodiscard]] AboutView* aboutDialog() const;
    [[nodiscard]] AlertDialog* deleteAlert() const;
    [[nodiscard]] AlertDialog* messageAlert() const;
    [[nodiscard]] SettingsView* settingsDialog() const;

    // "“<name>” and its saved password or key will be removed from this device. Files on the
    // server are not touched."
    [[nodiscard]] static QString deleteMessage(const Site& site);

private:
    void buildMenus();
    void showDetail();
    void showTitle();
    void followContent();
    void followEditor();
    void followAbout();
    void followSiteToDelete();
    void followMessage();
    void openSettings();

    AppModel& app_;
    QSplitter* splitter_;
    SitesView* sites_;
    QPointer<BrowserHost> host_;
    QPointer<EmptyStateWidget> placeholder_;

    QMenu* folderMenu_ = nullptr;
    QAction* addServer_ = nullptr;
    QAction* settings_ = nullptr;
    QAction* quit_ = nullptr;
    QAction* about_ = nullptr;

    QPointer<SiteEditorView> editorDialog_;
    QPointer<AboutView> aboutDialog_;
    QPointer<AlertDialog> deleteAlert_;
    std::optional<Site> presentedDelete_;
    QPointer<AlertDialog> messageAlert_;
    QPointer<SettingsView> settingsDialog_;
};

}  // namespace olvex::app
