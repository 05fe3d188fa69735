#pragma once

// The folder view of a connected site: the plain-FTP bar, the breadcrumbs, the filter field, the
// entry table with its placeholders and the toolbar; the drop target and the file importer for
// uploads; the new-folder, rename, delete and error dialogs and the info sheet.
//
// Each dialog is driven by a field of this view (a flag or an optional value): the toolbar and the
// table open one only by writing its field, closing it writes the field back, and a field cleared
// from elsewhere closes its dialog. The error alert follows the browser model's `alert` the same
// way. The fields start empty whenever the host builds the view anew.

#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "bridge/wire.hpp"

class QAction;
class QDialog;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QVBoxLayout;

namespace olvex::app {

class AlertDialog;
class AppModel;
class BreadcrumbBar;
class BrowserModel;
class BrowserToolbar;
class EmptyStateWidget;
class EntryTable;
class InfoSheet;

// What the file importer accepts: files, or a folder.
enum class ImportKind { files, folder };

// The format that marks a drag starting in olvex's own entry table. The folder view refuses such a
// drop: it would download a remote file and upload a renamed copy of it beside the original.
inline constexpr char ownDragFormat[] = "application/x-olvex-drag";

class BrowserContent final : public QWidget {
    Q_OBJECT

public:
    BrowserContent(BrowserModel* model, AppModel& app, QWidget* parent = nullptr);
    ~BrowserContent() override;

    // The view's own keyboard actions (refresh, new folder, rename, delete, filter, parent folder…),
    // each bound to its keys once; the window's menu lists these same actions.
    [[nodiscard]] QList<QAction*> viewActions() const { return actions_; }

    [[nodiscard]] BrowserToolbar* toolbar() const { return toolbar_; }
    [[nodiscard]] EntryTable* table() const { return table_; }
    [[nodiscard]] QLineEdit* filterField() const { return filter_; }

    // ---- the dialogs' fields ----
    [[nodiscard]] ImportKind importKind() const { return importKind_; }
    [[nodiscard]] bool importing() const { return importing_; }
    [[nodiscard]] const std::optional<Entry>& renaming() const { return renaming_; }
    [[nodiscard]] const QString& renameText() const { return renameText_; }
    [[nodiscard]] bool creating() const { return creating_; }
    [[nodiscard]] const QString& newName() const { return newName_; }
    [[nodiscard]] const QList<Entry>& deleting() const { return deleting_; }
    [[nodiscard]] const std::optional<Entry>& info() const { return info_; }

    // The writes of the user's actions: each opens its dialog.
    void startImport(ImportKind kind);
    void startNewFolder();
    void startRename(const Entry& entry);
    // Nothing for an empty list.
    void askDelete(const QList<Entry>& entries);
    void showInfo(const Entry& entry);

    // Writing a field absent or empty closes its dialog.
    void setCreating(bool creating);
    void setRenaming(std::optional<Entry> entry);
    void setDeleting(QList<Entry> entries);
    void setInfo(std::optional<Entry> entry);

    // The delete confirmation's title: Delete “<name>”? for one entry, else Delete <n> items?.
    [[nodiscard]] static QString deleteTitle(const QList<Entry>& entries);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* makePlainFtpBar();
    void makeActions();
    void showEncryption();
    void showPlaceholder();
    void placeOverlay();
    void showAlert();
    void goToParent();
    void enableActions();
    // Keeps `dialog` in `slot` until it closes, by any path, then empties the slot and runs
    // `closed`, which writes the dialog's field back.
    template <class Dialog>
    void track(Dialog*& slot, Dialog* dialog, std::function<void()> closed);
    template <class Dialog>
    static void dismiss(Dialog* dialog);
    // The local files a drag carries, in order; none when the drop is not one to take.
    [[nodiscard]] static QList<QUrl> droppedFiles(const QMimeData* data);

    QPointer<BrowserModel> model_;
    AppModel& app_;
    QList<QAction*> actions_;

    BrowserToolbar* toolbar_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QWidget* plainFtpBar_ = nullptr;
    BreadcrumbBar* crumbs_ = nullptr;
    QWidget* listing_ = nullptr;  // the bars and the table, which the placeholder covers
    QVBoxLayout* listingLayout_ = nullptr;
    EntryTable* table_ = nullptr;
    QWidget* overlay_ = nullptr;
    EmptyStateWidget* emptyState_ = nullptr;
    QProgressBar* progress_ = nullptr;

    ImportKind importKind_ = ImportKind::files;
    bool importing_ = false;
    std::optional<Entry> renaming_;
    QString renameText_;
    bool creating_ = false;
    QString newName_;
    QList<Entry> deleting_;
    std::optional<Entry> info_;

    QAction* rename_ = nullptr;
    QAction* delete_ = nullptr;
    QAction* parentFolder_ = nullptr;

    // The dialogs up, each until it closes (not until it is deleted, which comes later).
    AlertDialog* newFolderAlert_ = nullptr;
    AlertDialog* renameAlert_ = nullptr;
    AlertDialog* deleteAlert_ = nullptr;
    AlertDialog* errorAlert_ = nullptr;
    InfoSheet* infoSheet_ = nullptr;
};

}  // namespace olvex::app
