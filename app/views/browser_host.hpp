#pragma once

// One saved site's pane: a placeholder per connection phase, or the folder view once connected;
// the trust sheet while a decision is pending; the inspector column beside it. It connects by
// itself the first time its browser model is shown.

#include <QPointer>
#include <QString>
#include <QWidget>

#include "bridge/wire.hpp"

class QSplitter;
class QStackedLayout;

namespace olvex::app {

class AppModel;
class BrowserContent;
class BrowserModel;
class InspectorView;
class TrustSheet;

class BrowserHost final : public QWidget {
    Q_OBJECT

public:
    BrowserHost(AppModel& app, Site site, QWidget* parent = nullptr);

    [[nodiscard]] const QString& siteId() const { return siteId_; }
    // The folder view while the connection is ready, else nullptr.
    [[nodiscard]] BrowserContent* content() const;

    // The window title this pane asks for: the site's name as its browser model holds it.
    [[nodiscard]] QString title() const;
    // The browser model shown; after a save of the site, the new one.
    [[nodiscard]] BrowserModel* model() const { return model_; }
    [[nodiscard]] QSplitter* splitter() const { return splitter_; }
    [[nodiscard]] InspectorView* inspector() const { return inspector_; }
    // The trust sheet while one is up, else nullptr.
    [[nodiscard]] TrustSheet* trustSheet() const;

    // The inspector's width when it first shows, and its bounds.
    static constexpr int inspectorMinWidth = 300;
    static constexpr int inspectorIdealWidth = 360;
    static constexpr int inspectorMaxWidth = 480;

signals:
    // The folder view was built or went away; the window's menu follows it.
    void contentChanged();
    void titleChanged(const QString& title);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void bind(BrowserModel* model);
    // After a save the app drops the site's browser model; the pane takes the new one as it is.
    void rebindIfDropped();
    void showPhase();
    void showTrust();
    void followInspectorShown();
    void cancelTrust();
    void editSiteFromTrust();
    void setPane(QWidget* pane);

    AppModel& app_;
    QString siteId_;
    QPointer<BrowserModel> model_;
    QPointer<BrowserContent> content_;
    QSplitter* splitter_;
    QWidget* paneHolder_;
    QStackedLayout* paneLayout_;
    QPointer<QWidget> pane_;
    InspectorView* inspector_;
    QPointer<TrustSheet> sheet_;
    bool shownOnce_ = false;
    bool showingReady_ = false;
};

}  // namespace olvex::app
