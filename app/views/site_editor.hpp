#pragma once

// The editor of one site, new or saved, on its own copy of the draft. "Save" hands the draft to
// the app and closes the dialog once that succeeds; "Cancel" closes it and keeps nothing. The
// window opens it with open() and learns of its closing, by any path, from finished().

#include <QDialog>

#include "models/site_draft.hpp"

namespace olvex::app {

class AppModel;

class SiteEditorView final : public QDialog {
    Q_OBJECT

public:
    SiteEditorView(AppModel& app, SiteDraft draft, QWidget* parent = nullptr);

    [[nodiscard]] const SiteDraft& draft() const { return draft_; }

private:
    AppModel& app_;
    SiteDraft draft_;
};

}  // namespace olvex::app
