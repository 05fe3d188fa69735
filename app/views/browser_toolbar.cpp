#include "views/browser_toolbar.hpp"

#include <QAction>

#include "models/app_model.hpp"
#include "models/browser_model.hpp"

namespace olvex::app {

BrowserToolbar::BrowserToolbar(BrowserModel* browser, AppModel& app, QWidget* parent)
    : QToolBar(parent), browser_(browser), app_(app) {
    refresh_ = addAction(tr("Refresh"));
    newFolder_ = new QAction(tr("New folder"), this);
}

}  // namespace olvex::app
