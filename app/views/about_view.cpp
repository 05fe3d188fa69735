#include "views/about_view.hpp"

#include "models/app_model.hpp"

namespace olvex::app {

AboutView::AboutView(AppModel& app, QWidget* parent) : QDialog(parent), app_(app) {}

SettingsView::SettingsView(QWidget* parent) : QDialog(parent) {}

}  // namespace olvex::app
