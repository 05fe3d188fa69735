#pragma once

// One saved site's pane: a placeholder per connection phase, or the folder view once connected;
// the trust sheet while a decision is pending; the inspector column beside it. It connects by
// itself the first time its browser model is shown.

#include <QPointer>
#include <QString>
#include <QWidget>

#include "bridge/wire.hpp"

namespace olvex::app {

class AppModel;
class BrowserContent;
class BrowserModel;

class BrowserHost final : public QWidget {
    Q_OBJECT

public:
    BrowserHost(AppModel& app, Site site, QWidget* parent = nullptr);

    [[nodiscard]] const QString& siteId() const { return siteId_; }
    // The folder view while the connection is ready, else nullptr.
    [[nodiscard]] BrowserContent* content() const { return content_; }

signals:
    // The folder view was built or went away; the window's menu follows it.
    void contentChanged();

private:
    AppModel& app_;
    QString siteId_;
    QPointer<BrowserModel> model_;
    QPointer<BrowserContent> content_;
};

}  // namespace olvex::app
