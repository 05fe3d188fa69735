#pragma once

// The sidebar: the saved sites, whose selection is the app's selection, with the controls to add
// a server, to edit, duplicate or delete a saved one, and to open About.

#include <QWidget>

namespace olvex::app {

class AppModel;

class SitesView final : public QWidget {
    Q_OBJECT

public:
    explicit SitesView(AppModel& app, QWidget* parent = nullptr);

private:
    AppModel& app_;
};

}  // namespace olvex::app
