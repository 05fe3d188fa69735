/*
 * Keeps a tab bar and the view below it in step with the app model. A click only writes the chosen
 * tab to the model; the model's change signal then runs the one method that moves the tab bar and
 * swaps the view. The constructor calls that same method for the first view.
 */
#include "views/inspector_view.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QTabBar>
#include <QVBoxLayout>

#include "models/app_model.hpp"
#include "views/log_view.hpp"
#include "views/transfers_view.hpp"

namespace olvex::app {

InspectorView::InspectorView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);

    auto* picker = new QHBoxLayout;
    picker->setContentsMargins(12, 12, 12, 12);
    tabs_ = new QTabBar(this);
    tabs_->setObjectName(QStringLiteral("inspectorTab"));
    tabs_->setAccessibleName(QStringLiteral("Panel"));
    tabs_->setToolTip(QStringLiteral("Panel"));
    tabs_->setExpanding(true);
    tabs_->setDrawBase(false);
    for (const InspectorTab tab : allInspectorTabs) tabs_->addTab(rawValue(tab));
    picker->addWidget(tabs_, 1);
    column_->addLayout(picker);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column_->addWidget(divider);

    // Connected after the tabs are added, because adding the first one makes it current and would
    // overwrite the model's tab. The range check also covers the -1 QTabBar reports when no tab is
    // current.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        if (index >= 0 && index < int(allInspectorTabs.size())) app_.setInspectorTab(allInspectorTabs[size_t(index)]);
    });
    connect(&app_, &AppModel::inspectorTabChanged, this, &InspectorView::showTab);
    showTab();
}

void InspectorView::showTab() {
    const InspectorTab tab = app_.inspectorTab();
    {
        // Without the blocker, moving the tab bar here would write back to the model.
        const QSignalBlocker quiet(tabs_);
        // These two indexes must match the order of allInspectorTabs, which a click uses for the
        // reverse lookup.
        tabs_->setCurrentIndex(tab == InspectorTab::log ? 1 : 0);
    }
    if (content_) {
        // Out of the tree at once, deleted later: the switch may come from inside the old view.
        column_->removeWidget(content_);
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    if (tab == InspectorTab::log)
        content_ = new LogView(app_, this);
    else
        content_ = new TransfersView(app_, this);
    column_->addWidget(content_, 1);
    content_->show();
}

}  // namespace olvex::app
