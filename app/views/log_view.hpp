// The inspector's "Log" tab: the selected site's protocol transcript, fetched once a second while
// the tab is shown, and a "Copy log" button.
//
// The lines go through a LogLineModel, which appends new lines instead of resetting, so a refresh
// keeps the reader's selection and scroll position. The view follows the newest line whenever lines
// arrive: when the count grows, and also at the transcript's cap, where the count stays the same but
// the oldest lines leave as new ones come (the model then removes rows at the top and inserts rows
// at the bottom). Lines of another site that replace as many others reset the model and do not
// scroll.
#pragma once

#include <QPointer>
#include <QWidget>

#include "models/app_model.hpp"
#include "models/log_line_model.hpp"

class QListView;
class QPushButton;
class QStackedLayout;
class QTimer;

namespace olvex::app {

class LogView final : public QWidget {
    Q_OBJECT

public:
    explicit LogView(AppModel& app, QWidget* parent = nullptr);

    [[nodiscard]] const LogLineModel& lines() const { return lines_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // The browser the model's cache holds for the selected site; never made here.
    [[nodiscard]] BrowserModel* selectedBrowser() const;
    // Starts the refresh loop afresh: one pass now, then one a second after each fetch ends.
    void restart();
    void pass(quint64 generation);
    void followSelectedBrowser();
    void updateContent();
    void scrollToNewest();
    void copyLog();

    AppModel& app_;
    LogLineModel lines_;
    QStackedLayout* stack_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QWidget* content_ = nullptr;
    QListView* list_ = nullptr;
    QTimer* timer_ = nullptr;
    QPointer<BrowserModel> followed_;
    QMetaObject::Connection followedConnection_;
    // Each restart starts a new generation; a fetch of an older one is dropped when it ends.
    quint64 generation_ = 0;
    bool running_ = false;
    int countBeforeReset_ = 0;
};

}  // namespace olvex::app
