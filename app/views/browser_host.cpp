#include "views/browser_host.hpp"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "models/app_model.hpp"
#include "models/browser_model.hpp"
#include "models/site_draft.hpp"
#include "views/browser_content.hpp"
#include "views/empty_state.hpp"
#include "views/inspector_view.hpp"
#include "views/trust_sheet.hpp"

namespace olvex::app {
namespace {

// How long the trust sheet takes to go before the site editor may take its place.
constexpr int editorAfterTrustMs = 400;

QString protocolLabel(Protocol protocol) {
    switch (protocol) {
        case Protocol::sftp: return QStringLiteral("SFTP");
        case Protocol::ftpsExplicit: return QStringLiteral("FTPS");
        case Protocol::ftpsImplicit: return QStringLiteral("FTPS (implicit)");
        case Protocol::ftp: return QStringLiteral("FTP");
    }
    return {};
}

QWidget* connectingPane(const QString& host) {
    auto* pane = new QWidget;
    auto* column = new QVBoxLayout(pane);
    column->setSpacing(12);
    column->addStretch(1);
    auto* spinner = new QProgressBar(pane);
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    spinner->setAccessibleName(QStringLiteral("Connecting"));
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* text = new QLabel(QStringLiteral("Connecting to %1\u2026").arg(host), pane);
    text->setTextFormat(Qt::PlainText);
    text->setForegroundRole(QPalette::PlaceholderText);
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    column->addWidget(text);
    column->addStretch(1);
    return pane;
}

}  // namespace

BrowserHost::BrowserHost(AppModel& app, Site site, QWidget* parent)
    : QWidget(parent), app_(app), siteId_(site.id) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    layout->addWidget(splitter_);

    paneHolder_ = new QWidget(splitter_);
    paneLayout_ = new QStackedLayout(paneHolder_);
    splitter_->addWidget(paneHolder_);

    inspector_ = new InspectorView(app_, splitter_);
    inspector_->setMinimumWidth(inspectorMinWidth);
    inspector_->setMaximumWidth(inspectorMaxWidth);
    splitter_->addWidget(inspector_);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    // Dragging the handle far enough closes the inspector, which the model hears as hidden.
    splitter_->setCollapsible(1, true);
    splitter_->setSizes({1000, inspectorIdealWidth});
    connect(splitter_, &QSplitter::splitterMoved, this, [this] {
        if (inspector_->isVisible() && splitter_->sizes().value(1) == 0) app_.setInspectorShown(false);
    });
    connect(&app_, &AppModel::inspectorShownChanged, this, &BrowserHost::followInspectorShown);
    inspector_->setVisible(app_.inspectorShown());

    // Queued: a save drops the old model before it reloads the sites, and the new model is made
    // from the reloaded site.
    connect(&app_, &AppModel::browsersChanged, this, &BrowserHost::rebindIfDropped, Qt::QueuedConnection);
    bind(app_.browser(site));
}

BrowserContent* BrowserHost::content() const { return content_; }

TrustSheet* BrowserHost::trustSheet() const { return sheet_; }

QString BrowserHost::title() const { return model_ ? model_->site().name : QString(); }

void BrowserHost::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (shownOnce_) return;
    shownOnce_ = true;
    // A browser model connects by itself once in its life, when its pane first shows.
    QTimer::singleShot(0, this, [this] {
        if (model_ && !model_->attempted()) (void)model_->connect();
    });
}

void BrowserHost::bind(BrowserModel* model) {
    if (model_) disconnect(model_, nullptr, this, nullptr);
    model_ = model;
    connect(model, &BrowserModel::phaseChanged, this, &BrowserHost::showPhase);
    connect(model, &BrowserModel::trustChanged, this, &BrowserHost::showTrust);
    connect(model, &BrowserModel::siteChanged, this, [this] {
        emit titleChanged(title());
        if (!showingReady_) showPhase();
    });
    const bool hadContent = showingReady_;
    showingReady_ = false;
    showPhase();
    if (hadContent && !showingReady_) emit contentChanged();
    showTrust();
    emit titleChanged(title());
}

void BrowserHost::rebindIfDropped() {
    if (model_ && app_.browsers().value(siteId_) == model_.data()) return;
    // A deleted site's pane goes with it; the window replaces it.
    if (const std::optional<Site> site = app_.site(siteId_)) bind(app_.browser(*site));
}

void BrowserHost::setPane(QWidget* pane) {
    if (pane_) {
        // Out of the tree now, deleted later: a button of the old pane may be what changed it.
        paneLayout_->removeWidget(pane_);
        pane_->hide();
        pane_->setParent(nullptr);
        pane_->deleteLater();
    }
    pane_ = pane;
    paneLayout_->addWidget(pane);
    paneLayout_->setCurrentWidget(pane);
}

void BrowserHost::showPhase() {
    if (!model_) return;
    const Phase& phase = model_->phase();
    const Site& site = model_->site();
    const bool wasReady = showingReady_;
    if (phase.kind == Phase::Kind::ready) {
        if (wasReady) return;
        auto* content = new BrowserContent(model_, app_);
        content_ = content;
        setPane(content);
        showingReady_ = true;
        emit contentChanged();
        return;
    }

    showingReady_ = false;
    content_ = nullptr;
    switch (phase.kind) {
        case Phase::Kind::idle: {
            auto* idle = new EmptyStateWidget(
                QStringLiteral("externaldrive"), site.name,
                protocolLabel(site.protocol) + QStringLiteral(" \u00B7 ") + site.username + u'@' + site.host);
            QPushButton* connectButton = idle->addButton(QStringLiteral("Connect"), true);
            connectButton->setObjectName(QStringLiteral("connectButton"));
            connect(connectButton, &QPushButton::clicked, this, [this] {
                if (model_) (void)model_->connect();
            });
            setPane(idle);
            break;
        }
        case Phase::Kind::connecting: setPane(connectingPane(site.host)); break;
        case Phase::Kind::failed: {
            // An empty message is a trust question: the sheet above says the rest.
            auto* failed = new EmptyStateWidget(
                QStringLiteral("wifi.exclamationmark"),
                phase.message.isEmpty() ? QStringLiteral("Not connected") : QStringLiteral("Couldn't connect"),
                phase.message);
            QPushButton* retry = failed->addButton(QStringLiteral("Try again"), true);
            connect(retry, &QPushButton::clicked, this, [this] {
                if (model_) (void)model_->connect();
            });
            QPushButton* edit = failed->addButton(QStringLiteral("Edit site"), false);
            connect(edit, &QPushButton::clicked, this, [this] {
                if (model_) app_.setEditor(SiteDraft::fromSite(model_->site(), app_.platform().api));
            });
            setPane(failed);
            break;
        }
        case Phase::Kind::ready: break;
    }
    if (wasReady) emit contentChanged();
}

void BrowserHost::showTrust() {
    const std::optional<TrustRequest> request = model_ ? model_->trust() : std::nullopt;
    if (request && sheet_ && sheet_->request().id == request->id) return;
    if (sheet_) {
        // The sheet ignores every close request; hiding it is the owner's way. Deleted later, as
        // one of its own buttons may be what cleared the request.
        TrustSheet* old = sheet_;
        sheet_ = nullptr;
        old->hide();
        old->deleteLater();
    }
    if (!request) return;
    sheet_ = new TrustSheet(*request,
                            {[this] {
                                 if (model_) (void)model_->trustAndReconnect();
                             },
                             [this] { cancelTrust(); }, [this] { editSiteFromTrust(); }},
                            this);
    sheet_->open();
}

void BrowserHost::cancelTrust() {
    if (!model_) return;
    model_->setTrust(std::nullopt);
    model_->setPhase(Phase::idle());
}

void BrowserHost::editSiteFromTrust() {
    if (!model_) return;
    const QPointer<BrowserModel> model = model_;
    const Site fallback = model_->site();
    cancelTrust();
    // Tied to the app, not to this pane: the editor opens even when the pane went meanwhile, with
    // the site as the browser model holds it then.
    AppModel* app = &app_;
    QTimer::singleShot(editorAfterTrustMs, app, [app, model, fallback] {
        app->setEditor(SiteDraft::fromSite(model ? model->site() : fallback, app->platform().api));
    });
}

void BrowserHost::followInspectorShown() {
    const bool shown = app_.inspectorShown();
    if (shown == inspector_->isVisibleTo(this)) return;
    inspector_->setVisible(shown);
    if (shown && splitter_->sizes().value(1) < inspectorMinWidth) {
        const int total = splitter_->width();
        splitter_->setSizes({std::max(total - inspectorIdealWidth, 1), inspectorIdealWidth});
    }
}

}  // namespace olvex::app
