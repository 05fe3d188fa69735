/*
 * Builds the folder view and joins three flows. Requests from the toolbar, the table and the
 * shortcuts meet in the same start, ask and show methods, which write a field and open a dialog;
 * the dialog's button then calls the model. Model signals come back to refresh the placeholder,
 * the plain-FTP bar, the enabled actions and the error alert. Files dropped or chosen go straight
 * to the model's upload. Every dialog is registered through track(), whose closing handler clears
 * its field, so a replaced dialog must be dismissed before the new value is written.
 */
#include "views/browser_content.hpp"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "models/app_model.hpp"
#include "models/browser_model.hpp"
#include "models/helpers.hpp"
#include "views/alert_dialog.hpp"
#include "views/breadcrumb_bar.hpp"
#include "views/browser_toolbar.hpp"
#include "views/empty_state.hpp"
#include "views/entry_symbols.hpp"
#include "views/entry_table.hpp"
#include "views/file_picker.hpp"
#include "views/info_sheet.hpp"

namespace olvex::app {

BrowserContent::BrowserContent(BrowserModel* model, AppModel& app, QWidget* parent)
    : QWidget(parent), model_(model), app_(app) {
    setAcceptDrops(true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The toolbar, and at its trailing end the filter field, where a desktop window keeps its search.
    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 8, 0);
    top->setSpacing(6);
    toolbar_ = new BrowserToolbar(model, app_, this);
    top->addWidget(toolbar_, 1);
    filter_ = new QLineEdit(this);
    filter_->setPlaceholderText(tr("Filter"));
    filter_->setAccessibleName(tr("Filter"));
    filter_->setClearButtonEnabled(true);
    filter_->addAction(symbolIcon(QStringLiteral("magnifyingglass"), this), QLineEdit::LeadingPosition);
    filter_->setMaximumWidth(240);
    top->addWidget(filter_);
    outer->addLayout(top);

    listing_ = new QWidget(this);
    listingLayout_ = new QVBoxLayout(listing_);
    listingLayout_->setContentsMargins(0, 0, 0, 0);
    listingLayout_->setSpacing(0);
    crumbs_ = new BreadcrumbBar(model, listing_);
    listingLayout_->addWidget(crumbs_);
    auto* divider = new QFrame(listing_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    listingLayout_->addWidget(divider);
    table_ = new EntryTable(model, listing_);
    listingLayout_->addWidget(table_, 1);
    outer->addWidget(listing_, 1);

    // Laid over the bars and the table; clicks go through to the table below, so its empty-area
    // menu ("New folder") still opens over "This folder is empty".
    overlay_ = new QWidget(listing_);
    overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* overlayLayout = new QVBoxLayout(overlay_);
    emptyState_ = new EmptyStateWidget(QStringLiteral("folder"), tr("This folder is empty"), {}, overlay_);
    overlayLayout->addWidget(emptyState_);
    progress_ = new QProgressBar(overlay_);
    // A range of 0 to 0 makes Qt show a moving bar without a percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedWidth(160);
    progress_->setAccessibleName(tr("Loading"));
    overlayLayout->addWidget(progress_, 0, Qt::AlignCenter);
    // The filters go in once overlay_ and table_ exist, because eventFilter() uses both.
    listing_->installEventFilter(this);
    table_->viewport()->installEventFilter(this);

    connect(toolbar_, &BrowserToolbar::uploadRequested, this,
            [this](bool folder) { startImport(folder ? ImportKind::folder : ImportKind::files); });
    connect(toolbar_, &BrowserToolbar::newFolderRequested, this, &BrowserContent::startNewFolder);
    connect(toolbar_, &BrowserToolbar::renameRequested, this, &BrowserContent::startRename);
    connect(toolbar_, &BrowserToolbar::deleteRequested, this, &BrowserContent::askDelete);
    connect(toolbar_, &BrowserToolbar::infoRequested, this, &BrowserContent::showInfo);
    connect(table_, &EntryTable::newFolderRequested, this, &BrowserContent::startNewFolder);
    connect(table_, &EntryTable::renameRequested, this, &BrowserContent::startRename);
    connect(table_, &EntryTable::deleteRequested, this, &BrowserContent::askDelete);
    connect(table_, &EntryTable::infoRequested, this, &BrowserContent::showInfo);

    // Needs the toolbar and the table, which it reads, and must run before enableActions(), which
    // uses the actions it makes.
    makeActions();

    if (model_) {
        // Set before textChanged is connected, so showing the model's search doesn't write it
        // back.
        filter_->setText(model_->search());
        connect(filter_, &QLineEdit::textChanged, this, [this](const QString& text) {
            if (model_) model_->setSearch(text);
        });
        // The comparison ends the round trip: text typed here comes back equal and is left alone,
        // where setText() would move the cursor.
        connect(model_, &BrowserModel::searchChanged, this, [this] {
            if (filter_->text() != model_->search()) filter_->setText(model_->search());
        });
        connect(model_, &BrowserModel::isEncryptedChanged, this, &BrowserContent::showEncryption);
        // These are the three inputs of showPlaceholder(); the list below holds those of
        // enableActions().
        for (auto changed : {&BrowserModel::entriesChanged, &BrowserModel::loadingChanged, &BrowserModel::searchChanged})
            connect(model_, changed, this, &BrowserContent::showPlaceholder);
        for (auto changed : {&BrowserModel::entriesChanged, &BrowserModel::selectionChanged, &BrowserModel::pathChanged})
            connect(model_, changed, this, &BrowserContent::enableActions);
        // After the event that set it: an alert raised by a dialog's own button (a name with a
        // slash) then opens once that dialog has gone, not as a child of it that goes with it.
        connect(model_, &BrowserModel::alertChanged, this, &BrowserContent::showAlert, Qt::QueuedConnection);
        // Shows an alert the model already held before this view was connected to it.
        QMetaObject::invokeMethod(this, &BrowserContent::showAlert, Qt::QueuedConnection);
    }
    // The signals report only later changes, so the starting state is applied by hand. Without a
    // model this hides the overlay and disables rename, delete and parent folder.
    showEncryption();
    showPlaceholder();
    enableActions();
}

BrowserContent::~BrowserContent() {
    // The alerts sit on the window, not on this view: they go with it, writing nothing back.
    for (QDialog* dialog : std::initializer_list<QDialog*>{newFolderAlert_, renameAlert_, deleteAlert_, errorAlert_,
                                                          infoSheet_}) {
        if (!dialog) continue;
        // Has to come before the delete, which emits destroyed: track()'s handler would then run,
        // and for the error alert it would clear the model's message. Left in place, that message
        // is shown by the next view built on the model.
        dialog->disconnect(this);
        delete dialog;
    }
}

QWidget* BrowserContent::makePlainFtpBar() {
    auto* bar = new QFrame(listing_);
    // The style rule selects this name because QLabel is itself a QFrame: a rule for QFrame alone
    // would also reach the labels inside.
    bar->setObjectName(QStringLiteral("plainFtpBar"));
    bar->setStyleSheet(QStringLiteral("QFrame#plainFtpBar { background-color: rgba(255, 149, 0, 90%); }"
                                      "QLabel { color: rgba(0, 0, 0, 85%); background: transparent; }"));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(6);

    QFont footnote = font();
    footnote.setPointSizeF(footnote.pointSizeF() * 0.77);
    footnote.setWeight(QFont::Medium);
    const int symbolSize = QFontMetrics(footnote).height();
    auto* symbol = new QLabel(bar);
    // Alpha 217 is 85% of 255 rounded up from 216.75, the same strength as the label text.
    symbol->setPixmap(tintedSymbolIcon(QStringLiteral("exclamationmark.triangle.fill"), QColor(0, 0, 0, 217), symbolSize,
                                       this)
                          .pixmap(symbolSize, symbolSize));
    layout->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* text = new QLabel(tr("Not encrypted. Anyone on the network can read the password and files."), bar);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setFont(footnote);
    layout->addWidget(text, 1, Qt::AlignVCenter);
    bar->setAccessibleName(text->text());
    return bar;
}

void BrowserContent::makeActions() {
    // Adding the action to `on` with this shortcut context makes its keys work only while `on` or
    // one of its children has the focus.
    auto add = [this](const QString& text, QList<QKeySequence> keys, QWidget* on, auto run) {
        auto* action = new QAction(text, on);
        action->setShortcuts(keys);
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(action, &QAction::triggered, this, run);
        on->addAction(action);
        return action;
    };
    rename_ = add(tr("Rename\u2026"), {QKeySequence(Qt::Key_F2)}, this, [this] {
        if (!model_) return;
        // The selection is read when the action runs, not when it is made, and anything but a
        // single entry is ignored.
        const QList<Entry> selected = model_->selectedEntries();
        if (selected.size() == 1) startRename(selected.front());
    });
    // On the table alone: in the filter field, Delete edits the text.
    delete_ = add(tr("Delete\u2026"), {QKeySequence(QKeySequence::Delete)}, table_, [this] {
        if (model_) askDelete(model_->selectedEntries());
    });
    auto* find = add(tr("Filter"), {QKeySequence(QKeySequence::Find)}, this, [this] {
        filter_->setFocus(Qt::ShortcutFocusReason);
        filter_->selectAll();
    });
    // In the filter field Backspace still deletes: a line edit claims its editing keys first.
    parentFolder_ = add(tr("Parent folder"), {QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::ALT | Qt::Key_Up)},
                        this, [this] { goToParent(); });

    // The toolbar's own actions are listed, not copied, so their shortcuts aren't registered
    // twice. They come first in viewActions().
    for (QAction* action : {toolbar_->refreshAction(), toolbar_->newFolderAction()})
        if (action) actions_.append(action);
    actions_ << rename_ << delete_ << find << parentFolder_;
}

// With 0, 1 and 2 entries selected, rename is off, on, off and delete is off, on, on. Parent
// folder needs a path of at least two crumbs.
void BrowserContent::enableActions() {
    const QList<Entry> selected = model_ ? model_->selectedEntries() : QList<Entry>{};
    rename_->setEnabled(selected.size() == 1);
    delete_->setEnabled(!selected.isEmpty());
    parentFolder_->setEnabled(model_ && pathCrumbs(model_->path()).size() > 1);
}

void BrowserContent::goToParent() {
    if (model_ && pathCrumbs(model_->path()).size() > 1) (void)model_->load(remoteParent(model_->path()));
}

// The bar exists only while the connection is plain. Calling this again without a change does
// nothing.
void BrowserContent::showEncryption() {
    const bool plain = model_ && !model_->isEncrypted();
    if (plain && !plainFtpBar_) {
        plainFtpBar_ = makePlainFtpBar();
        listingLayout_->insertWidget(0, plainFtpBar_);
        // A new child is stacked above its older siblings, so the overlay has to be brought back
        // to the top.
        overlay_->raise();
    } else if (!plain && plainFtpBar_) {
        delete plainFtpBar_;
        plainFtpBar_ = nullptr;
    }
}

// The order of the cases matters: a folder without entries is called empty even when a search is
// set. With 12 entries, a search matching none shows the search text, and one matching 3 hides the
// overlay.
void BrowserContent::showPlaceholder() {
    if (!model_) {
        overlay_->hide();
        return;
    }
    const bool empty = model_->entries().isEmpty();
    // A folder listed again keeps its old entries on show, without a progress indicator.
    if (model_->loading() && empty) {
        emptyState_->hide();
        progress_->show();
    } else if (empty) {
        emptyState_->setContent(QStringLiteral("folder"), tr("This folder is empty"), {});
        emptyState_->show();
        progress_->hide();
    } else if (model_->visibleEntries().isEmpty()) {
        emptyState_->setContent(QStringLiteral("magnifyingglass"), EmptyStateWidget::searchTitle(model_->search()),
                                EmptyStateWidget::searchDescription());
        emptyState_->show();
        progress_->hide();
    } else {
        overlay_->hide();
        return;
    }
    placeOverlay();
    overlay_->show();
    overlay_->raise();
}

// The overlay is a child of listing_ but in no layout, so nothing else sizes it. This runs on each
// resize of listing_ and before the overlay is shown.
void BrowserContent::placeOverlay() { overlay_->setGeometry(listing_->rect()); }

// Returning true keeps a drag event from the table. The handlers read only the actions and the
// data, never the position, so it doesn't matter that the event is in the viewport's coordinates.
bool BrowserContent::eventFilter(QObject* watched, QEvent* event) {
    if (watched == listing_ && event->type() == QEvent::Resize) placeOverlay();
    // Should the table ever take drops itself, its drops are still this view's uploads.
    if (watched == table_->viewport()) {
        switch (event->type()) {
        case QEvent::DragEnter:
            dragEnterEvent(static_cast<QDragEnterEvent*>(event));
            return true;
        case QEvent::DragMove:
            dragMoveEvent(static_cast<QDragMoveEvent*>(event));
            return true;
        case QEvent::Drop:
            dropEvent(static_cast<QDropEvent*>(event));
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---- drops and the file importer ----

QList<QUrl> BrowserContent::droppedFiles(const QMimeData* data) {
    // Asked first: reading the URLs of olvex's own drag would start its download.
    if (!data || data->hasFormat(QLatin1String(ownDragFormat)) || !data->hasUrls()) return {};
    // Other URLs are skipped, not refused: two local files and a web link give two files. Only a
    // list left empty turns the drop down.
    QList<QUrl> files;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) files.append(url);
    return files;
}

// Always a copy: a move would have the source delete the files it dropped.
void BrowserContent::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

// Also serves drag enter, so both give the same answer. A source that offers only a move is
// refused.
void BrowserContent::dragMoveEvent(QDragMoveEvent* event) {
    if ((event->possibleActions() & Qt::CopyAction) && !droppedFiles(event->mimeData()).isEmpty()) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void BrowserContent::dropEvent(QDropEvent* event) {
    const QList<QUrl> files = droppedFiles(event->mimeData());
    if (files.isEmpty() || !(event->possibleActions() & Qt::CopyAction)) {
        event->ignore();
        return;
    }
    // Taken at once, whatever becomes of the upload: its failures show in the transfers list.
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (model_) (void)model_->upload(files);
}

void BrowserContent::startImport(ImportKind kind) {
    importKind_ = kind;
    if (importing_) return;  // its chooser is up already
    // Set before the chooser is called, because the callback is what clears it: a callback run
    // within the call would otherwise leave it stuck at true.
    importing_ = true;
    // The callback holds this weak pointer instead of `this`, so an answer arriving after the view
    // has gone is dropped.
    QPointer<BrowserContent> self(this);
    filePicker().chooseUploads(this, kind == ImportKind::folder, [self](const QList<QUrl>& urls) {
        if (!self) return;
        self->importing_ = false;
        // A cancel or a failure gives nothing, and nothing is said about it.
        if (!urls.isEmpty() && self->model_) (void)self->model_->upload(urls);
    });
}

// ---- the dialogs ----

template <class Dialog>
void BrowserContent::track(Dialog*& slot, Dialog* dialog, std::function<void()> closed) {
    // `slot` must be a member of this view: the handler keeps a reference to it and runs long
    // after track() returns.
    slot = dialog;
    auto end = [&slot, dialog, closed = std::move(closed)] {
        // The handler can run twice for one dialog, on finished and again on destroyed. If A
        // closes and B takes the slot, A's late destroyed finds B there and leaves it alone.
        // `dialog` is only compared, never dereferenced, as it may be half destroyed.
        if (slot != dialog) return;
        slot = nullptr;
        closed();
    };
    connect(dialog, &QDialog::finished, this, end);
    // A dialog may also go without closing, with the window it sits on.
    connect(dialog, &QObject::destroyed, this, end);
}

template <class Dialog>
void BrowserContent::dismiss(Dialog* dialog) {
    // done() emits finished before it returns, so the slot is empty and the field cleared when the
    // caller goes on. No button action runs.
    if (dialog) dialog->done(QDialog::Rejected);
}

// An alert already up is kept and its field emptied, so asking again starts over in the same
// dialog.
void BrowserContent::startNewFolder() {
    newName_.clear();
    if (newFolderAlert_) newFolderAlert_->textField()->clear();
    setCreating(true);
}

void BrowserContent::setCreating(bool creating) {
    creating_ = creating;
    if (!creating) {
        dismiss(newFolderAlert_);
        return;
    }
    if (newFolderAlert_) return;
    auto* alert = new AlertDialog(tr("New folder"), {}, this);
    // The field starts from newName_ and writes each edit back to it, so the Create button reads
    // the member and not the widget.
    QLineEdit* field = alert->addTextField(tr("Folder name"), newName_);
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) { newName_ = text; });
    QPushButton* create = alert->addButton(tr("Create"), AlertDialog::Role::normal, [this] {
        if (model_) model_->createFolder(newName_);
    });
    alert->addButton(tr("Cancel"), AlertDialog::Role::cancel);
    alert->setReturnButton(create);
    track(newFolderAlert_, alert, [this] { creating_ = false; });
    alert->present();
}

// The text is written first because setRenaming() fills the field from it. Closing an older rename
// dialog resets renaming_ but leaves this text alone.
void BrowserContent::startRename(const Entry& entry) {
    renameText_ = entry.name;
    setRenaming(entry);
}

void BrowserContent::setRenaming(std::optional<Entry> entry) {
    // Another entry gets a dialog of its own.
    dismiss(renameAlert_);
    // Written only after the dismissal: the old dialog's closing handler resets renaming_ and
    // would wipe a value stored earlier.
    renaming_ = std::move(entry);
    if (!renaming_) return;
    auto* alert = new AlertDialog(tr("Rename"), {}, this);
    QLineEdit* field = alert->addTextField(tr("Name"), renameText_);
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) { renameText_ = text; });
    // The alert runs the action before it closes, so renaming_ still holds the entry here.
    QPushButton* rename = alert->addButton(tr("Rename"), AlertDialog::Role::normal, [this] {
        if (model_ && renaming_) model_->rename(*renaming_, renameText_);
    });
    alert->addButton(tr("Cancel"), AlertDialog::Role::cancel);
    alert->setReturnButton(rename);
    track(renameAlert_, alert, [this] { renaming_.reset(); });
    alert->present();
}

QString BrowserContent::deleteTitle(const QList<Entry>& entries) {
    // There is a single arg() call, so a name that itself contains %1 is shown as it is.
    if (entries.size() == 1) return tr("Delete \u201C%1\u201D?").arg(entries.front().name);
    return tr("Delete %1 items?").arg(entries.size());
}

// An empty request leaves a confirmation that is already up alone, whereas setDeleting() with an
// empty list closes it.
void BrowserContent::askDelete(const QList<Entry>& entries) {
    if (!entries.isEmpty()) setDeleting(entries);
}

void BrowserContent::setDeleting(QList<Entry> entries) {
    dismiss(deleteAlert_);
    // The Delete button passes on this stored list, the one the title describes, even if the
    // selection has changed since.
    deleting_ = std::move(entries);
    if (deleting_.isEmpty()) return;
    auto* alert = new AlertDialog(deleteTitle(deleting_), deleteConfirmationText(deleting_), this);
    alert->addButton(tr("Delete"), AlertDialog::Role::destructive, [this] {
        if (model_) model_->deleteSelected(deleting_);
    });
    // Return, like Escape, keeps the files: a delete can't be undone.
    alert->setReturnButton(alert->addButton(tr("Cancel"), AlertDialog::Role::cancel));
    track(deleteAlert_, alert, [this] { deleting_.clear(); });
    alert->present();
}

// Reads the model's alert when it runs, not when the signal was sent, so after several quick
// changes the latest text is shown.
void BrowserContent::showAlert() {
    const std::optional<QString> text = model_ ? model_->alert() : std::nullopt;
    if (!text) {
        dismiss(errorAlert_);
        return;
    }
    // One alert at a time: a newer message replaces the text of the one on show.
    if (errorAlert_) {
        errorAlert_->setMessage(*text);
        return;
    }
    auto* alert = new AlertDialog(tr("Something went wrong"), *text, this);
    alert->setReturnButton(alert->addButton(tr("OK"), AlertDialog::Role::cancel));
    // Closing the alert clears the model's message. The slot is already empty by then, so a
    // showAlert() that follows finds nothing to dismiss and the exchange ends.
    track(errorAlert_, alert, [this] {
        if (model_) model_->setAlert(std::nullopt);
    });
    alert->present();
}

void BrowserContent::showInfo(const Entry& entry) { setInfo(entry); }

// Asking for the entry already on show keeps its sheet. An absent entry passes this test and
// closes the sheet.
void BrowserContent::setInfo(std::optional<Entry> entry) {
    // The sheet belongs to one entry: another one gets a sheet of its own.
    if (infoSheet_ && entry && infoSheet_->entry().id() == entry->id()) return;
    dismiss(infoSheet_);
    info_ = std::move(entry);
    if (!info_) return;
    auto* sheet = new InfoSheet(*info_, model_, this);
    // AlertDialog deletes itself once closed; here the attribute does that for the sheet.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    track(infoSheet_, sheet, [this] { info_.reset(); });
    sheet->open();
}

}  // namespace olvex::app
