#include "views/browser_content.hpp"

#include "models/app_model.hpp"
#include "models/browser_model.hpp"

namespace olvex::app {

BrowserContent::BrowserContent(BrowserModel* model, AppModel& app, QWidget* parent)
    : QWidget(parent), model_(model), app_(app) {}

}  // namespace olvex::app
