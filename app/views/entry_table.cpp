#include "views/entry_table.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QScopedValueRollback>
#include <QStyledItemDelegate>

#include <algorithm>

#include "models/browser_model.hpp"
#include "models/entry_list_model.hpp"
#include "models/helpers.hpp"
#include "models/tone.hpp"
#include "views/drag_out.hpp"
#include "views/entry_symbols.hpp"
#include "views/text_style.hpp"

namespace olvex::app {
namespace {

// Paints the Name cell's symbol in its tone, and the Modified and Size texts in the secondary style.
class EntryDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const auto* view = qobject_cast<const QWidget*>(parent());
        const QPalette palette = view ? view->palette() : QApplication::palette();
        const QColor secondary = palette.color(QPalette::PlaceholderText);
        if (index.column() == EntryListModel::NameColumn) {
            const auto tone = index.data(EntryListModel::SymbolToneRole).value<Tone>();
            const QColor tint = tone == Tone::accent ? palette.color(QPalette::Highlight) : secondary;
            option->icon = tintedSymbolIcon(index.data(EntryListModel::SymbolNameRole).toString(), tint, 20, view);
            option->features |= QStyleOptionViewItem::HasDecoration;
            option->decorationSize = QSize(20, 20);
        } else if (!(option->state & QStyle::State_Selected)) {
            option->palette.setColor(QPalette::Text, secondary);
        }
    }
};

// The columns' least and first widths.
struct ColumnWidth {
    int minimum;
    int ideal;
};
constexpr ColumnWidth columnWidths[] = {{140, 260}, {150, 170}, {60, 90}};

}  // namespace

EntryTable::EntryTable(BrowserModel* browser, QWidget* parent)
    : QTableView(parent), browser_(browser), rows_(new EntryListModel(this)) {
    setAccessibleName(tr("Files"));
    setModel(rows_);
    setItemDelegate(new EntryDelegate(this));
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the table for the next control: the arrow keys move between rows, and a row is
    // chosen whole, so stepping through its cells would only trap a keyboard user here.
    setTabKeyNavigation(false);
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setSortingEnabled(false);
    verticalHeader()->hide();
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setMinimumSectionSize(columnWidths[EntryListModel::SizeColumn].minimum);
    for (int column = 0; column < EntryListModel::ColumnCount; ++column)
        horizontalHeader()->resizeSection(column, columnWidths[column].ideal);
    horizontalHeader()->setStretchLastSection(false);
    // Name takes whatever width the table has beyond the other columns, so no gap opens at its right.
    horizontalHeader()->setSectionResizeMode(EntryListModel::NameColumn, QHeaderView::Stretch);
    // The header has one least width for all; each column keeps its own.
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int column, int, int size) {
        if (column < EntryListModel::ColumnCount && size < columnWidths[column].minimum)
            horizontalHeader()->resizeSection(column, columnWidths[column].minimum);
    });

    // Right click and the platform's menu requests arrive as context-menu events. Shift+F10 and a
    // Menu key that comes as a plain key press (as on some platforms) open the same menu.
    setContextMenuPolicy(Qt::DefaultContextMenu);
    auto* menuKey = new QAction(this);
    menuKey->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10));
    menuKey->setShortcutContext(Qt::WidgetShortcut);
    connect(menuKey, &QAction::triggered, this, &EntryTable::openMenuAtCurrent);
    addAction(menuKey);

    // File rows (the model's drag-enabled rows) can be dragged out; the drops the folder view takes
    // are its own business.
    setDragEnabled(true);

    connect(this, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) primaryAction(idsAt(index));
    });
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { takeSelection(); });

    if (browser_) {
        for (auto changed : {&BrowserModel::entriesChanged, &BrowserModel::searchChanged,
                             &BrowserModel::sortKeyChanged, &BrowserModel::ascendingChanged})
            connect(browser_, changed, this, &EntryTable::showRows);
        connect(browser_, &BrowserModel::selectionChanged, this, &EntryTable::showSelection);
    }
    showRows();
}

QList<Entry> EntryTable::entriesFor(const QSet<QString>& ids) const {
    QList<Entry> out;
    if (!browser_) return out;
    for (const Entry& e : browser_->entries())
        if (ids.contains(e.id())) out.push_back(e);
    return out;
}

QMenu* EntryTable::entryMenu(const QList<Entry>& entries, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setAccessibleName(tr("Actions"));
    auto add = [&](const QString& text, const char* symbol, auto run) {
        QAction* action = menu->addAction(symbolIcon(QLatin1String(symbol), this), mnemonicSafe(text));
        connect(action, &QAction::triggered, this, run);
    };
    if (entries.isEmpty()) {
        add(tr("New folder"), "folder.badge.plus", [this] { emit newFolderRequested(); });
        return menu;
    }
    const bool one = entries.size() == 1;
    const Entry first = entries.front();
    if (one && first.kind == EntryKind::dir)
        add(tr("Open"), "folder", [this, first] {
            if (browser_) browser_->open(first);
        });
    add(tr("Download"), "arrow.down.circle", [this, entries] {
        if (browser_) (void)browser_->download(entries);
    });
    if (one) {
        add(tr("Rename\u2026"), "pencil", [this, first] { emit renameRequested(first); });
        add(tr("Get info"), "info.circle", [this, first] { emit infoRequested(first); });
        add(tr("Copy path"), "doc.on.doc", [first] { QApplication::clipboard()->setText(first.path); });
    }
    menu->addSeparator();
    add(tr("Delete\u2026"), "trash", [this, entries] { emit deleteRequested(entries); });
    return menu;
}

void EntryTable::primaryAction(const QSet<QString>& ids) {
    const QList<Entry> entries = entriesFor(ids);
    if (entries.size() != 1 || !browser_) return;
    if (entries.front().kind == EntryKind::dir)
        browser_->open(entries.front());
    else
        emit infoRequested(entries.front());
}

void EntryTable::keyPressEvent(QKeyEvent* event) {
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (enter && plain) {
        if (browser_) primaryAction(browser_->selection());
        return;
    }
    if (event->key() == Qt::Key_Menu && plain) {
        openMenuAtCurrent();
        return;
    }
    QTableView::keyPressEvent(event);
}

void EntryTable::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        openMenuAtCurrent();
        return;
    }
    // A mouse request comes through the viewport, in its coordinates.
    openMenu(indexAt(event->pos()), event->globalPos());
}

RemoteFileMimeData* EntryTable::dragData(const QModelIndexList& indexes) {
    if (!browser_ || !browser_->app()) return nullptr;
    QList<int> rows;
    for (const QModelIndex& index : indexes)
        if (index.isValid() && index.model() == rows_ && !rows.contains(index.row())) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    QList<Entry> files;
    for (int row : rows) {
        const std::optional<Entry> entry = rows_->entryAt(row);
        if (entry && entry->kind == EntryKind::file) files.push_back(*entry);
    }
    if (files.isEmpty()) return nullptr;
    return new RemoteFileMimeData(files, remoteFileFetch(*browser_->app(), browser_->site().id), this);
}

void EntryTable::startDrag(Qt::DropActions) {
    RemoteFileMimeData* data = dragData(selectionModel()->selectedIndexes());
    if (!data) return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->setPixmap(symbolIcon(symbolName(data->files().front()), this).pixmap(32, 32));
    // The target gets a copy; the remote file stays where it is.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

void EntryTable::showRows() {
    if (!browser_) return;
    {
        // The rows changing may drop selected rows from the view; that is no choice of the user's.
        const QScopedValueRollback guard(syncing_, true);
        rows_->setEntries(browser_->visibleEntries());
    }
    showSelection();
}

void EntryTable::showSelection() {
    if (!browser_) return;
    const QScopedValueRollback guard(syncing_, true);
    QItemSelection wanted;
    for (const QString& id : browser_->selection()) {
        const QModelIndex index = rows_->indexForId(id);
        if (index.isValid()) wanted.select(index, index.siblingAtColumn(EntryListModel::ColumnCount - 1));
    }
    selectionModel()->select(wanted, QItemSelectionModel::ClearAndSelect);
}

void EntryTable::takeSelection() {
    if (syncing_ || !browser_) return;
    // Selected entries the filter hides stay selected: only the shown rows are the user's to change.
    QSet<QString> next = browser_->selection();
    for (const Entry& e : rows_->entries()) next.remove(e.id());
    for (const QModelIndex& index : selectionModel()->selectedRows())
        next.insert(index.data(EntryListModel::IdRole).toString());
    if (next != browser_->selection()) {
        const QScopedValueRollback guard(syncing_, true);
        browser_->setSelection(next);
    }
}

QSet<QString> EntryTable::idsAt(const QModelIndex& index) const {
    if (!index.isValid() || !browser_) return {};
    const QString id = index.data(EntryListModel::IdRole).toString();
    if (browser_->selection().contains(id)) return browser_->selection();
    return {id};
}

void EntryTable::openMenuAtCurrent() {
    const QModelIndex current = currentIndex();
    const QRect cell = current.isValid() ? visualRect(current) : QRect();
    openMenu(current, viewport()->mapToGlobal(cell.isValid() ? cell.center() : QPoint(0, 0)));
}

void EntryTable::openMenu(const QModelIndex& index, const QPoint& globalPos) {
    QMenu* menu = entryMenu(entriesFor(idsAt(index)), this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}

}  // namespace olvex::app
