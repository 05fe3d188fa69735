/*
 * Mirrors the app's transfers into one row widget for each top-level transfer. AppModel's signals
 * change source_, rows_ is the proxy over it that the view reads, and the signals of rows_ lead to
 * syncRows when rows come, go or move and to updateRows when only their data changes. Widgets are
 * kept by transfer id, so a transfer that moves or progresses keeps its row. A pressed button
 * comes back as its label through actionTriggered to act, which turns it into a call on the app,
 * the desktop services or the preview dialog.
 */
#include "views/transfers_view.hpp"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStandardPaths>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "models/app_model.hpp"
#include "views/empty_state.hpp"
#include "views/entry_symbols.hpp"
#include "views/desktop_services.hpp"
#include "views/preview_dialog.hpp"
#include "views/text_style.hpp"

namespace olvex::app {
namespace {

constexpr int directionSize = 24;
constexpr int folderSize = 12;
constexpr int progressSteps = 1000;

// These texts are compared as well as shown. rebuildButtons looks for showInFinder and share among
// the model's labels, and act tells the file actions apart by the others. A text that no longer
// equals the model's label would leave its button without effect.
const QString showInFinder = QStringLiteral("Show in Finder");
// No Finder here: the button says what it does on this desktop.
const QString showInFolder = QStringLiteral("Show in Folder");
const QString quickLook = QStringLiteral("Quick Look");
const QString share = QStringLiteral("Share");
const QString sendByEmail = QStringLiteral("Send by Email");
const QString copyFile = QStringLiteral("Copy File");


// Red is the one fixed colour; the other tones follow the palette, which is why paintSymbols has
// to run again when the palette changes. The return after the switch covers a value outside the
// four tones.
QColor toneColour(Tone tone, const QPalette& palette) {
    switch (tone) {
        case Tone::accent: return palette.color(QPalette::Highlight);
        case Tone::primary: return palette.color(QPalette::Text);
        case Tone::secondary: return palette.color(QPalette::PlaceholderText);
        case Tone::red: return QColor(Qt::red);
    }
    return palette.color(QPalette::Text);
}

// An overload of the shared plainLabel that takes no text, for labels that showItem fills later.
QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

// ---- one row ----

TransferRow::TransferRow(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 4, 12, 4);
    row->setSpacing(10);
    row->setAlignment(Qt::AlignTop);

    direction_ = new QLabel(this);
    direction_->setFixedSize(directionSize, directionSize);
    row->addWidget(direction_, 0, Qt::AlignTop);

    auto* info = new QVBoxLayout;
    info->setSpacing(4);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(4);
    folder_ = new QLabel(this);
    folder_->setFixedSize(folderSize, folderSize);
    nameLine->addWidget(folder_);
    name_ = plainLabel(this);
    QFont nameFont = name_->font();
    nameFont.setWeight(QFont::Medium);
    name_->setFont(nameFont);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // one line, cut when narrow
    nameLine->addWidget(name_, 1);
    info->addLayout(nameLine);
    progress_ = new QProgressBar(this);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(8);
    progress_->setAccessibleName(QStringLiteral("Progress"));
    info->addWidget(progress_);
    status_ = plainLabel(this);
    QFont caption = status_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    status_->setFont(caption);
    status_->setForegroundRole(QPalette::PlaceholderText);
    status_->setWordWrap(true);
    info->addWidget(status_);
    row->addLayout(info, 1);

    buttons_ = new QHBoxLayout;
    buttons_->setSpacing(8);
    row->addLayout(buttons_);
}

// Keeps a copy of the item in item_. The button handlers read item_ at the moment of the click, so
// they send the latest state without being connected again after each update.
void TransferRow::showItem(const QModelIndex& index) {
    item_ = index.data(TransferListModel::ItemRole).value<TransferItem>();
    tone_ = index.data(TransferListModel::SymbolToneRole).value<Tone>();
    directionSymbol_ = index.data(TransferListModel::DirectionSymbolRole).toString();
    folder_->setVisible(index.data(TransferListModel::IsFolderRole).toBool());
    setNameText(name_, item_.name);
    name_->setToolTip(displayName(item_.name));

    const bool active = index.data(TransferListModel::IsActiveRole).toBool();
    progress_->setVisible(active);
    const QVariant progress = index.data(TransferListModel::ProgressRole);
    if (progress.isValid()) {
        progress_->setRange(0, progressSteps);
        // The fraction is clamped before it is scaled: 0.4567 becomes step 457 of 1000, and 1.2
        // shows as a full bar instead of a value outside the range, which the bar would ignore.
        progress_->setValue(int(std::lround(std::clamp(progress.toDouble(), 0.0, 1.0) * progressSteps)));
    } else {
        progress_->setRange(0, 0);  // indeterminate
    }

    status_->setText(index.data(TransferListModel::StatusTextRole).toString());
    status_->setObjectName(index.data(TransferListModel::StatusAccessibilityIdRole).toString());
    status_->setAccessibleName(status_->text());

    const QStringList labels = index.data(TransferListModel::ActionLabelsRole).toStringList();
    // A progress tick usually brings the same labels, and then the buttons are left alone, so a
    // press under way is not lost. The symbols are taken as settled by the labels and are not
    // compared.
    if (labels != labels_) rebuildButtons(labels, index.data(TransferListModel::ActionSymbolsRole).toStringList());
    paintSymbols();
}

void TransferRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The tinted pixmaps hold the colours of the moment they were painted, so a new palette or
    // style needs them painted again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) paintSymbols();
}

void TransferRow::paintSymbols() {
    direction_->setPixmap(tintedPixmap(symbolIcon(directionSymbol_, this), toneColour(tone_, palette()), directionSize));
    folder_->setPixmap(
        tintedPixmap(symbolIcon(QStringLiteral("folder.fill"), this), toneColour(Tone::secondary, palette()), folderSize));
}

void TransferRow::rebuildButtons(const QStringList& labels, const QStringList& symbols) {
    // The model's own wording is kept here, before any translation. Storing the translated text
    // would make the comparison in showItem differ each time and rebuild the buttons on every
    // update.
    labels_ = labels;
    while (QLayoutItem* old = buttons_->takeAt(0)) {
        // Out of the row now, deleted later: the change may come while one of them is handling a
        // click.
        if (QWidget* button = old->widget()) {
            button->hide();
            button->setParent(nullptr);
            // Without a parent the button is no longer freed with the row, so this call is what
            // frees it.
            button->deleteLater();
        }
        // takeAt hands over the layout item and not its widget; the item has no click to finish
        // and can go at once.
        delete old;
    }
    for (int i = 0; i < labels.size(); ++i) {
        // Translated before its first use, so the tooltip, the accessible name and the label that
        // reaches act all carry the same wording.
        const QString label = labels[i] == showInFinder ? showInFolder : labels[i];
        auto* button = new QToolButton(this);
        button->setAutoRaise(true);
        // value() gives an empty name when there are fewer symbols than labels, where operator[]
        // would read past the end.
        button->setIcon(symbolIcon(symbols.value(i), this));
        button->setIconSize(QSize(20, 20));
        button->setAccessibleName(label);
        button->setToolTip(label);
        button->setFocusPolicy(Qt::StrongFocus);
        // Share itself is never sent: the button only opens its menu, and the choice made there is
        // emitted under its own text.
        if (label == share) {
            auto* menu = new QMenu(button);
            menu->setAccessibleName(share);
            for (const QString& choice : {sendByEmail, copyFile}) {
                menu->addAction(choice, this, [this, choice] { emit actionTriggered(item_, choice); });
            }
            button->setMenu(menu);
            button->setPopupMode(QToolButton::InstantPopup);
        } else {
            connect(button, &QToolButton::clicked, this, [this, label] { emit actionTriggered(item_, label); });
        }
        buttons_->addWidget(button, 0, Qt::AlignTop);
    }
}

// ---- the list ----

TransfersView::TransfersView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
    rows_.setSourceModel(&source_);
    stack_ = new QStackedLayout(this);

    placeholder_ = new EmptyStateWidget(QStringLiteral("arrow.left.arrow.right.circle"), QStringLiteral("No transfers"),
                                        QStringLiteral("Downloads and uploads show up here."), this);
    stack_->addWidget(placeholder_);

    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    list_ = new QScrollArea(content_);
    list_->setObjectName(QStringLiteral("transferList"));
    list_->setAccessibleName(QStringLiteral("Transfers"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* rowsHolder = new QWidget(list_);
    rowsLayout_ = new QVBoxLayout(rowsHolder);
    rowsLayout_->setContentsMargins(0, 4, 0, 4);
    rowsLayout_->setSpacing(0);
    // The stretch stays behind the rows, since syncRows inserts each row at an index in front of
    // it. It keeps a short list at the top.
    rowsLayout_->addStretch(1);
    list_->setWidget(rowsHolder);
    column->addWidget(list_, 1);
    auto* divider = new QFrame(content_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(10, 10, 10, 10);
    bar->addStretch(1);
    clear_ = new QPushButton(QStringLiteral("Clear finished"), content_);
    clear_->setObjectName(QStringLiteral("clearFinished"));
    clear_->setAccessibleName(QStringLiteral("Clear finished"));
    clear_->setAutoDefault(false);
    bar->addWidget(clear_);
    column->addLayout(bar);
    stack_->addWidget(content_);

    connect(clear_, &QPushButton::clicked, this, [this] { (void)app_.clearFinished(); });

    // The app's list, change by change: one replaced row is one dataChanged here.
    connect(&app_, &AppModel::transfersReset, this, [this] { source_.setItems(app_.transfers()); });
    connect(&app_, &AppModel::transferReplaced, this, [this](int row) {
        // The row number indexes the app's list and then source_, so both have to hold the
        // transfers in the same order. The check drops a number that the app's list does not have.
        if (row >= 0 && row < app_.transfers().size()) source_.replaceRow(row, app_.transfers()[row]);
    });
    connect(&app_, &AppModel::transferAppended, this, [this](int row) {
        if (row >= 0 && row < app_.transfers().size()) source_.appendRow(app_.transfers()[row]);
    });

    // An insert, a removal, a move, a reset and a new layout all take the same pass: syncRows
    // compares the whole order, so it need not know which of them happened.
    connect(&rows_, &QAbstractItemModel::rowsInserted, this, &TransfersView::syncRows);
    connect(&rows_, &QAbstractItemModel::rowsRemoved, this, &TransfersView::syncRows);
    connect(&rows_, &QAbstractItemModel::rowsMoved, this, &TransfersView::syncRows);
    connect(&rows_, &QAbstractItemModel::modelReset, this, &TransfersView::syncRows);
    connect(&rows_, &QAbstractItemModel::layoutChanged, this, &TransfersView::syncRows);
    connect(&rows_, &QAbstractItemModel::dataChanged, this, &TransfersView::updateRows);

    // The signals report only later changes, so transfers that the app already has are loaded
    // here. The direct call to syncRows settles the rows and the placeholder whether or not
    // loading them caused a signal.
    source_.setItems(app_.transfers());
    syncRows();
}

// Reads the ids in order, drops the widgets whose id is gone, then creates, moves and fills the
// rest. With widgets for 3, 2, 1 and the new order 4, 3, 1, widget 2 goes, 4 is created and
// inserted at 0, and 3 and 1 are then already at places 1 and 2 and stay put.
void TransfersView::syncRows() {
    QList<quint64> order;
    for (int r = 0; r < rows_.rowCount(); ++r)
        order << rows_.index(r, 0).data(TransferListModel::IdRole).value<quint64>();

    for (auto it = rowWidgets_.begin(); it != rowWidgets_.end();) {
        if (order.contains(it.key())) {
            ++it;
        } else {
            // Deleted later, because the change may come while a button of this very row is
            // handling a click. Until then the row is out of the layout and hidden, so it leaves
            // no gap.
            it.value()->deleteLater();
            rowsLayout_->removeWidget(it.value());
            it.value()->hide();
            it = rowWidgets_.erase(it);
        }
    }
    for (int r = 0; r < order.size(); ++r) {
        TransferRow* row = rowWidgets_.value(order[r]);
        if (!row) {
            row = new TransferRow(list_->widget());
            connect(row, &TransferRow::actionTriggered, this, &TransfersView::act);
            rowWidgets_.insert(order[r], row);
        }
        // A new row is not in the layout yet, so indexOf gives -1 and it is inserted by the same
        // branch that moves an old one. Places before r are already settled.
        if (rowsLayout_->indexOf(row) != r) {
            rowsLayout_->removeWidget(row);
            rowsLayout_->insertWidget(r, row);
        }
        row->showItem(rows_.index(r, 0));
    }
    updateContent();
}

// Fills only widgets that exist; a row without one is left to syncRows. The call to updateContent
// is needed here too, since a transfer that stops being active can enable the clear button without
// any row being added or removed.
void TransfersView::updateRows(const QModelIndex& first, const QModelIndex& last) {
    for (int r = first.row(); r <= last.row(); ++r) {
        const QModelIndex index = rows_.index(r, 0);
        if (TransferRow* row = rowWidgets_.value(index.data(TransferListModel::IdRole).value<quint64>()))
            row->showItem(index);
    }
    updateContent();
}

// Finished means no more than not active here, and one such row is enough to enable the button, so
// the search stops at the first.
void TransfersView::updateContent() {
    const bool empty = rows_.rowCount() == 0;
    stack_->setCurrentWidget(empty ? static_cast<QWidget*>(placeholder_) : content_);
    bool anyFinished = false;
    for (int r = 0; r < rows_.rowCount() && !anyFinished; ++r)
        anyFinished = !rows_.index(r, 0).data(TransferListModel::IsActiveRole).toBool();
    clear_->setEnabled(anyFinished);
}

bool TransfersView::fileStillThere(const TransferItem& item) {
    if (QFileInfo::exists(item.local)) return true;
    // The form of arg() with two texts fills both places in one pass, so a file name that itself
    // contains %2 is not taken for a place to fill.
    app_.setMessage(QStringLiteral("\u201C%1\u201D is no longer at %2. It may have been moved or deleted.")
                        .arg(item.name, item.local));
    return false;
}

// The order of the tests matters. Pause, Resume and Cancel come before the file check because they
// need no local file; the labels after it work on item.local, and a missing file ends the call
// with a message.
void TransfersView::act(const TransferItem& item, const QString& label) {
    if (label == QLatin1String("Pause")) {
        app_.pause(item.id);
    } else if (label == QLatin1String("Resume")) {
        app_.resume(item.id);
    } else if (label == QLatin1String("Cancel")) {
        app_.cancel(item.id);
    } else if (!fileStillThere(item)) {
        return;
    } else if (label == quickLook) {
        setPreview(item.local);
    } else if (label == sendByEmail) {
        if (!desktopServices().sendFileByEmail(QFileInfo(item.local).absoluteFilePath()))
            app_.setMessage(QStringLiteral("No mail program could be started to send \u201C%1\u201D.").arg(item.name));
    } else if (label == copyFile) {
        desktopServices().copyFile(item.local);
    } else if (label == showInFolder) {
        if (!desktopServices().showInFolder(item.local))
            app_.setMessage(QStringLiteral("No file manager could show \u201C%1\u201D.").arg(item.name));
    }
}

void TransfersView::setPreview(const std::optional<QString>& path) {
    // Asking for the path already on show keeps its dialog, and absent with nothing on show does
    // nothing. The test of dialog_ lets the same path open again if its dialog was destroyed
    // without reporting that it finished.
    if (preview_ == path && (dialog_ || !path)) return;
    preview_ = path;
    if (dialog_) {
        PreviewDialog* old = dialog_;
        dialog_ = nullptr;  // its closing no longer speaks for `preview`
        old->close();
        old->deleteLater();
    }
    if (!path) return;
    auto* dialog = new PreviewDialog(*path, this);
    dialog_ = dialog;
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        // A replaced dialog reports its end too, while old->close() runs. dialog_ is null by then,
        // so the handler stops here and preview_, which already holds the new path, is not
        // cleared.
        if (dialog_ != dialog) return;
        dialog_ = nullptr;
        preview_.reset();
        dialog->deleteLater();
    });
    connect(dialog, &PreviewDialog::openFailed, this, [this](const QString& sentence) { app_.setMessage(sentence); });
    // open() returns at once and the end arrives through finished. Both connections are made
    // before it, so a failure during opening is reported as well.
    dialog->open();
}

}  // namespace olvex::app
