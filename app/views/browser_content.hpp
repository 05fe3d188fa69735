#pragma once

// The folder view of a connected site: the plain-FTP bar, the breadcrumbs, the filter field, the
// entry table with its placeholders and the toolbar; the drop target and the file importer for
// uploads; the new-folder, rename, delete and error dialogs and the info sheet.

#include <QList>
#include <QPointer>
#include <QWidget>

class QAction;

namespace olvex::app {

class AppModel;
class BrowserModel;

class BrowserContent final : public QWidget {
    Q_OBJECT

public:
    BrowserContent(BrowserModel* model, AppModel& app, QWidget* parent = nullptr);

    // The view's own keyboard actions (refresh, new folder, rename, delete, filter, parent folder…),
    // each bound to its keys once; the window's menu lists these same actions.
    [[nodiscard]] QList<QAction*> viewActions() const { return actions_; }

private:
    QPointer<BrowserModel> model_;
    AppModel& app_;
    QList<QAction*> actions_;
};

}  // namespace olvex::app
