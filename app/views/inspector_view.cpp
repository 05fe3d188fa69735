#include "views/inspector_view.hpp"

#include "models/app_model.hpp"

namespace olvex::app {

InspectorView::InspectorView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {}

}  // namespace olvex::app
