#include "views/site_editor.hpp"

#include "models/app_model.hpp"

namespace olvex::app {

SiteEditorView::SiteEditorView(AppModel& app, SiteDraft draft, QWidget* parent)
    : QDialog(parent), app_(app), draft_(std::move(draft)) {}

}  // namespace olvex::app
