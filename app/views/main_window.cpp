/*
 * Keeps one window in step with the app model: the sidebar sits left in a splitter, and the right
 * side holds either the selected site's pane or a placeholder. Model signals lead to slots that
 * read the model's present value instead of an argument, so calling one again with nothing changed
 * is harmless. Menu actions for the editor and About just set a model field, and the slot
 * following that field builds the dialog. When such a dialog finishes, its pointer is cleared
 * before its field, so the model's answering signal finds nothing left to close.
 */
#include "views/main_window.hpp"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>

#include "models/app_model.hpp"
#include "views/about_view.hpp"
#include "views/alert_dialog.hpp"
#include "views/browser_content.hpp"
#include "views/browser_host.hpp"
#include "views/empty_state.hpp"
#include "views/site_editor.hpp"
#include "views/sites_view.hpp"

namespace olvex::app {

namespace {

// A starting width: in the first 1100-wide window it leaves 840 for the pane, and the user can
// drag the divider afterwards.
constexpr int sidebarWidth = 260;

// Alerts raised over a dialog are its children; when that dialog goes, they are moved back over
// the window (or the dialog up there) rather than going with it, unanswered.
void rescueAlerts(QDialog* closing, QWidget* window) {
    // findChildren returns a list of its own, so moving alerts to another parent inside the loop
    // does not disturb the iteration.
    for (AlertDialog* alert : closing->findChildren<AlertDialog*>(Qt::FindDirectChildrenOnly)) {
        // A hidden alert no longer waits for an answer and may go with the dialog.
        if (!alert->isVisible()) continue;
        // Passing the flags keeps the alert a separate window; setParent with a parent alone would
        // turn it into an embedded child. Changing the parent also hides it, hence present()
        // again.
        alert->setParent(window, alert->windowFlags());
        alert->present();
    }
}

}  // namespace

// The name is joined on rather than put in with arg(), so a name containing "%1" appears as it is.
QString MainWindow::deleteMessage(const Site& site) {
    return QStringLiteral("\u201C") + site.name +
           QStringLiteral("\u201D and its saved password or key will be removed from this device. "
                          "Files on the server are not touched.");
}

MainWindow::MainWindow(AppModel& app, QWidget* parent) : QMainWindow(parent), app_(app) {
    setMinimumSize(860, 640);
    resize(1100, 720);

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    sites_ = new SitesView(app_, splitter_);
    splitter_->addWidget(sites_);
    // With stretch 0 here and 1 on the pane, a growing window gives its extra width to the pane.
    splitter_->setStretchFactor(0, 0);
    setCentralWidget(splitter_);

    buildMenus();

    // A changed site list matters here too: the selected site may have a new name, or be gone
    // while its id is still selected.
    connect(&app_, &AppModel::selectionChanged, this, &MainWindow::showDetail);
    connect(&app_, &AppModel::sitesChanged, this, &MainWindow::showDetail);
    connect(&app_, &AppModel::editorChanged, this, &MainWindow::followEditor);
    connect(&app_, &AppModel::showAboutChanged, this, &MainWindow::followAbout);
    connect(&app_, &AppModel::siteToDeleteChanged, this, &MainWindow::followSiteToDelete);
    connect(&app_, &AppModel::messageChanged, this, &MainWindow::followMessage);

    // The pane has to be in the splitter before setSizes, which needs two widgets for its two
    // widths.
    showDetail();
    splitter_->setSizes({sidebarWidth, width() - sidebarWidth});
    // Fields set before the window existed open their dialogs once it shows.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Each of these returns without opening anything when its field is empty, or when a
            // signal has already opened its dialog. The queued call is dropped if the window is
            // destroyed first.
            followEditor();
            followAbout();
            followSiteToDelete();
            followMessage();
        },
        Qt::QueuedConnection);
}

// These are defined here because converting a QPointer needs the complete class, and the header
// only declares the names. They turn to nullptr by themselves once the widget is deleted.
BrowserHost* MainWindow::host() const { return host_; }
SiteEditorView* MainWindow::editorDialog() const { return editorDialog_; }
AboutView* MainWindow::aboutDialog() const { return aboutDialog_; }
AlertDialog* MainWindow::deleteAlert() const { return deleteAlert_; }
AlertDialog* MainWindow::messageAlert() const { return messageAlert_; }
SettingsView* MainWindow::settingsDialog() const { return settingsDialog_; }

// findChildren walks the whole tree below the window, and disconnect(this) also cuts lambdas
// connected with the window as their context.
MainWindow::~MainWindow() {
    // The children outlive this object's own members: nothing of theirs may call back in here.
    for (QObject* child : findChildren<QObject*>()) child->disconnect(this);
}

void MainWindow::buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    addServer_ = file->addAction(QStringLiteral("Add Server\u2026"));
    addServer_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    connect(addServer_, &QAction::triggered, this, [this] { app_.setEditor(SiteDraft()); });
    file->addSeparator();
    settings_ = file->addAction(QStringLiteral("Settings\u2026"));
    // Linux has no standard Preferences key (QKeySequence::Preferences is empty here).
    settings_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // Settings has no field in the model, so this action opens the dialog directly.
    connect(settings_, &QAction::triggered, this, &MainWindow::openSettings);
    file->addSeparator();
    quit_ = file->addAction(QStringLiteral("Quit"));
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit_->setMenuRole(QAction::QuitRole);
    // Queued, so that quitting starts from the event loop after the menu has finished handling the
    // click.
    connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    // The folder view's own actions, the very same QActions, so each key stays bound once.
    folderMenu_ = menuBar()->addMenu(QStringLiteral("F&older"));
    folderMenu_->menuAction()->setVisible(false);

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    about_ = help->addAction(QStringLiteral("About olvex"));
    about_->setMenuRole(QAction::AboutRole);
    connect(about_, &QAction::triggered, this, [this] { app_.setShowAbout(true); });
}

void MainWindow::showDetail() {
    const std::optional<Site> site = app_.site(app_.selection());
    // Set before the early return below, so a renamed site updates the title although its pane
    // stays.
    showTitle();
    if (site && host_ && host_->siteId() == site->id) return;

    QWidget* detail = nullptr;
    if (site) {
        // Made without a parent; the splitter takes ownership when the pane is put in.
        auto* host = new BrowserHost(app_, *site);
        connect(host, &BrowserHost::contentChanged, this, &MainWindow::followContent);
        detail = host;
    } else if (!placeholder_) {
        detail = new EmptyStateWidget(QStringLiteral("externaldrive"), QStringLiteral("Select a server"),
                                      QStringLiteral("Choose a server from the list to browse its files."));
    } else {
        return;  // the placeholder already shows
    }

    QWidget* old = splitter_->count() > 1 ? splitter_->widget(1) : nullptr;
    if (old) {
        // Saved and restored around the swap so a divider the user has dragged stays where it was.
        const QList<int> sizes = splitter_->sizes();
        splitter_->replaceWidget(1, detail);
        splitter_->setSizes(sizes);
        // Disconnected first: the old pane's last signals must not reach the menu of the new one.
        old->disconnect(this);
        // replaceWidget leaves the old pane without a parent, so it must be deleted here. Later
        // rather than at once, because one of its own signals may have led to this call.
        old->deleteLater();
    } else {
        splitter_->addWidget(detail);
    }
    splitter_->setStretchFactor(1, 1);
    // The cast that does not match gives nullptr, so one of the two pointers is set and the other
    // cleared.
    host_ = qobject_cast<BrowserHost*>(detail);
    placeholder_ = qobject_cast<EmptyStateWidget*>(detail);
    followContent();
}

void MainWindow::showTitle() {
    const std::optional<Site> site = app_.site(app_.selection());
    setWindowTitle(site ? displayName(site->name) : QStringLiteral("olvex"));
}

void MainWindow::followContent() {
    // clear() deletes only actions the menu owns; those lent by the folder view survive for its
    // other uses.
    folderMenu_->clear();
    BrowserContent* content = host_ ? host_->content() : nullptr;
    if (content) folderMenu_->addActions(content->viewActions());
    folderMenu_->menuAction()->setVisible(content && !folderMenu_->isEmpty());
}

// ---- the app-wide dialogs ----

void MainWindow::followEditor() {
    const std::optional<SiteDraft>& draft = app_.editor();
    if (!draft) {
        if (editorDialog_) editorDialog_->done(QDialog::Rejected);
        return;
    }
    if (editorDialog_) return;  // the editor works on the draft it opened with
    auto* dialog = new SiteEditorView(app_, *draft, this);
    editorDialog_ = dialog;
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        // Compared first, so a late finish cannot clear the pointer to a newer dialog.
        if (editorDialog_ == dialog) editorDialog_ = nullptr;
        // Must come before the dialog is deleted, which would take its child alerts along.
        rescueAlerts(dialog, this);
        dialog->deleteLater();
        app_.setEditor(std::nullopt);
    });
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

void MainWindow::followAbout() {
    if (!app_.showAbout()) {
        if (aboutDialog_) aboutDialog_->done(QDialog::Rejected);
        return;
    }
    if (aboutDialog_) return;
    auto* dialog = new AboutView(app_, this);
    aboutDialog_ = dialog;
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (aboutDialog_ == dialog) aboutDialog_ = nullptr;
        rescueAlerts(dialog, this);
        dialog->deleteLater();
        app_.setShowAbout(false);
    });
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

void MainWindow::followSiteToDelete() {
    const std::optional<Site>& site = app_.siteToDelete();
    if (!site) {
        presentedDelete_.reset();
        if (deleteAlert_) deleteAlert_->done(QDialog::Rejected);
        return;
    }
    // A copy of the site whose name the alert shows. The Delete button reads it when pressed, so
    // if the field moves from one site to another while the alert is up, text and action change
    // together.
    presentedDelete_ = site;
    if (deleteAlert_) {
        deleteAlert_->setMessage(deleteMessage(*site));
        return;
    }
    auto* alert = new AlertDialog(QStringLiteral("Delete server?"), deleteMessage(*site), this);
    deleteAlert_ = alert;
    alert->addButton(QStringLiteral("Delete"), AlertDialog::Role::destructive, [this] {
        if (presentedDelete_) app_.deleteSite(*presentedDelete_);
    });
    // A slip of Return or Escape must never delete: both press "Cancel".
    QPushButton* cancel = alert->addButton(QStringLiteral("Cancel"), AlertDialog::Role::cancel);
    alert->setReturnButton(cancel);
    connect(alert, &QDialog::finished, this, [this, alert] {
        if (deleteAlert_ != alert) return;
        deleteAlert_ = nullptr;
        presentedDelete_.reset();
        app_.setSiteToDelete(std::nullopt);
    });
    alert->present();
}

void MainWindow::followMessage() {
    const std::optional<QString>& message = app_.message();
    if (!message) {
        if (messageAlert_) messageAlert_->done(QDialog::Rejected);
        return;
    }
    // A second message replaces the text of the open alert instead of stacking another on top.
    if (messageAlert_) {
        messageAlert_->setMessage(*message);
        return;
    }
    auto* alert = new AlertDialog(QStringLiteral("Something went wrong"), *message, this);
    messageAlert_ = alert;
    QPushButton* ok = alert->addButton(QStringLiteral("OK"), AlertDialog::Role::cancel);
    alert->setReturnButton(ok);
    connect(alert, &QDialog::finished, this, [this, alert] {
        if (messageAlert_ != alert) return;
        messageAlert_ = nullptr;
        app_.setMessage(std::nullopt);
    });
    alert->present();
}

void MainWindow::openSettings() {
    // Built anew at each opening, so it reads the download folder as it is now.
    if (settingsDialog_) settingsDialog_->done(QDialog::Rejected);
    // done() above ran the finished handler synchronously, so the old dialog is already let go of
    // here.
    auto* dialog = new SettingsView(this);
    settingsDialog_ = dialog;
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        if (settingsDialog_ == dialog) settingsDialog_ = nullptr;
        rescueAlerts(dialog, this);
        dialog->deleteLater();
    });
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
}

}  // namespace olvex::app
