#pragma once

// The folder view's toolbar: refresh, the add menu, the sort menu and the transfers button with
// its badge, then the buttons that act on the selected entries. It opens no dialog itself: it asks
// the folder view through its signals, as the entry table does.

#include <QList>
#include <QPointer>
#include <QToolBar>

#include "bridge/wire.hpp"

class QAction;

namespace olvex::app {

class AppModel;
class BrowserModel;

class BrowserToolbar final : public QToolBar {
    Q_OBJECT

public:
    BrowserToolbar(BrowserModel* browser, AppModel& app, QWidget* parent = nullptr);

    // Refresh (Ctrl+R and F5) and New folder (Ctrl+N): the window's menu shows these same actions.
    [[nodiscard]] QAction* refreshAction() const { return refresh_; }
    [[nodiscard]] QAction* newFolderAction() const { return newFolder_; }

signals:
    void uploadRequested(bool folder);
    void newFolderRequested();
    void renameRequested(const olvex::app::Entry& entry);
    void deleteRequested(const QList<olvex::app::Entry>& entries);
    void infoRequested(const olvex::app::Entry& entry);

private:
    QPointer<BrowserModel> browser_;
    AppModel& app_;
    QAction* refresh_ = nullptr;
    QAction* newFolder_ = nullptr;
};

}  // namespace olvex::app
