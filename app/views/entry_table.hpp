#pragma once

// The listing of the folder view: a table of the browser model's visible entries in three
// columns, "Name", "Modified" and "Size". Its selection follows the model's `selection` both ways
// by path; a new listing never writes `selection`, so selected entries that the filter hides stay
// selected. The primary action (double-click, Return or Enter) opens one folder or asks for the
// info of one other entry; the context menu (right click, the Menu key, Shift+F10) holds the entry
// menu. What needs a dialog (new folder, rename, delete, info) is asked for by a signal: the
// folder view owns those dialogs. File rows can be dragged out of the window: the drop target gets
// a downloaded copy (drag_out.hpp).

#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTableView>

#include "bridge/wire.hpp"

class QMenu;
class QMimeData;

namespace olvex::app {

class BrowserModel;
class EntryListModel;
class RemoteFileMimeData;

class EntryTable final : public QTableView {
    Q_OBJECT

public:
    explicit EntryTable(BrowserModel* browser, QWidget* parent = nullptr);

    [[nodiscard]] EntryListModel* entryModel() const { return rows_; }

    // The entries of the listing whose path is in `ids`, in the listing's stored order; ids with no
    // entry any more are left out.
    [[nodiscard]] QList<Entry> entriesFor(const QSet<QString>& ids) const;
    // The entry menu for these entries (none: the empty area's menu), owned by `parent`.
    [[nodiscard]] QMenu* entryMenu(const QList<Entry>& entries, QWidget* parent);
    // Opens one folder, or asks for the info of one other entry; anything else does nothing.
    void primaryAction(const QSet<QString>& ids);
    // The drag payload of the file rows among `indexes`, in row order, fetching for the site shown
    // now; none when they hold no file row. The caller owns it.
    [[nodiscard]] RemoteFileMimeData* dragData(const QModelIndexList& indexes);

signals:
    void newFolderRequested();
    void renameRequested(const olvex::app::Entry& entry);
    void deleteRequested(const QList<olvex::app::Entry>& entries);
    void infoRequested(const olvex::app::Entry& entry);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void startDrag(Qt::DropActions supportedActions) override;

private:
    void showRows();
    void showSelection();
    void takeSelection();
    // The ids a menu opened on this row applies to: the whole selection when the row is part of
    // it, else the row alone; none for the empty area.
    [[nodiscard]] QSet<QString> idsAt(const QModelIndex& index) const;
    void openMenu(const QModelIndex& index, const QPoint& globalPos);
    // The menu the keyboard asks for: for the current row, shown at it.
    void openMenuAtCurrent();

    QPointer<BrowserModel> browser_;
    EntryListModel* rows_;
    bool syncing_ = false;  // set while the view's selection is being made to follow the model
};

}  // namespace olvex::app
