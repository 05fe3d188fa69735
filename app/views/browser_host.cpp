#include "views/browser_host.hpp"

#include "models/app_model.hpp"
#include "models/browser_model.hpp"
#include "views/browser_content.hpp"

namespace olvex::app {

BrowserHost::BrowserHost(AppModel& app, Site site, QWidget* parent)
    : QWidget(parent), app_(app), siteId_(site.id) {}

}  // namespace olvex::app
