#include "views/sites_view.hpp"

#include "models/app_model.hpp"

namespace olvex::app {

SitesView::SitesView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {}

}  // namespace olvex::app
