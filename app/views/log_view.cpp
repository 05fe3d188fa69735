/*
 * Shows the transcript of the selected site by polling it while the view is visible. Showing the
 * view or changing the selection starts a pass; the pass asks the browser for its lines, puts the
 * reply in the line model and arms a one-shot timer for the next pass. Signals from the line model
 * then choose between the placeholder and the list and scroll to the newest line. A generation
 * counter ties each reply to the run that asked for it, so late replies are dropped.
 */
#include "views/log_view.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QStackedLayout>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "views/entry_symbols.hpp"

namespace olvex::app {
namespace {

// The pause between the end of one pass and the start of the next, so a slow reply stretches the
// cycle beyond a second.
constexpr int refreshMs = 1000;

// The transcript's 12 points of padding around its lines (the margins are the list's own to set).
// Ctrl+C copies the selected lines, in transcript order, as "Copy log" writes them; a plain list
// view would copy only the current line.
class TranscriptList final : public QListView {
public:
    explicit TranscriptList(QWidget* parent) : QListView(parent) { setViewportMargins(12, 12, 12, 12); }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event != QKeySequence::Copy) return QListView::keyPressEvent(event);
        event->accept();
        QModelIndexList rows = selectionModel()->selectedRows();
        if (rows.isEmpty()) return;
        std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
        QStringList texts;
        for (const QModelIndex& row : rows) texts.push_back(row.data().toString());
        QApplication::clipboard()->setText(texts.join(u'\n'));
    }
};

// Colours each line by its direction, from the palette.
class ToneDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // The base call comes first because it can set the text colour itself from the model's
    // foreground role. The change is made to this item's option only, so the list's own palette
    // stays as it was.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QPalette& palette = option->palette;
        QColor colour = palette.color(QPalette::Text);
        switch (index.data(LogLineModel::ToneRole).value<Tone>()) {
            case Tone::accent: colour = palette.color(QPalette::Highlight); break;
            case Tone::primary: break;
            case Tone::secondary: colour = palette.color(QPalette::PlaceholderText); break;
            case Tone::red: colour = QColor(Qt::red); break;
        }
        option->palette.setColor(QPalette::Text, colour);
    }
};

}  // namespace

LogView::LogView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
    stack_ = new QStackedLayout(this);

    placeholder_ = new QWidget(this);
    auto* empty = new QVBoxLayout(placeholder_);
    empty->addStretch();
    auto* symbol = new QLabel(placeholder_);
    symbol->setPixmap(themeIcon(QStringLiteral("format-justify-left"), QStyle::SP_FileDialogDetailedView)
                          .pixmap(40, 40));
    symbol->setAlignment(Qt::AlignCenter);
    empty->addWidget(symbol);
    auto* title = new QLabel(QStringLiteral("No log yet"), placeholder_);
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
    title->setFont(titleFont);
    empty->addWidget(title);
    auto* description = new QLabel(QStringLiteral("Connect to a server to see its transcript."), placeholder_);
    description->setTextFormat(Qt::PlainText);
    description->setAlignment(Qt::AlignCenter);
    description->setWordWrap(true);
    description->setForegroundRole(QPalette::PlaceholderText);
    empty->addWidget(description);
    empty->addStretch();
    stack_->addWidget(placeholder_);

    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    list_ = new TranscriptList(content_);
    list_->setModel(&lines_);
    list_->setItemDelegate(new ToneDelegate(list_));
    list_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSpacing(1);  // 2 points between lines
    list_->setWordWrap(true);
    list_->setUniformItemSizes(false);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setAccessibleName(QStringLiteral("Transcript"));
    column->addWidget(list_);
    auto* divider = new QFrame(content_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(10, 10, 10, 10);
    bar->addStretch();
    auto* copy = new QPushButton(themeIcon(QStringLiteral("edit-copy"), QStyle::SP_DialogSaveButton),
                                 QStringLiteral("Copy log"), content_);
    copy->setObjectName(QStringLiteral("copyLog"));
    copy->setAccessibleName(QStringLiteral("Copy log"));
    copy->setToolTip(QStringLiteral("Copy log"));
    copy->setAutoDefault(false);
    bar->addWidget(copy);
    column->addLayout(bar);
    stack_->addWidget(content_);

    timer_ = new QTimer(this);
    // Single-shot, so the next request waits until the last reply has been stored and requests
    // never pile up behind a slow one.
    timer_->setSingleShot(true);
    timer_->setInterval(refreshMs);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { pass(generation_); });
    QObject::connect(copy, &QPushButton::clicked, this, &LogView::copyLog);
    QObject::connect(&lines_, &QAbstractItemModel::rowsInserted, this, [this] {
        updateContent();
        scrollToNewest();
    });
    QObject::connect(&lines_, &QAbstractItemModel::rowsRemoved, this, &LogView::updateContent);
    // A reset scrolls only when the number of lines changed: going from 200 lines to 200 does not
    // call for a scroll, going from 200 to 180 does. The old count has to be taken before the
    // reset, since afterwards it is gone.
    QObject::connect(&lines_, &QAbstractItemModel::modelAboutToBeReset, this,
                     [this] { countBeforeReset_ = lines_.rowCount(); });
    QObject::connect(&lines_, &QAbstractItemModel::modelReset, this, [this] {
        updateContent();
        if (lines_.rowCount() != countBeforeReset_) scrollToNewest();
    });
    // The restart fetches the new site's lines at once instead of after the rest of the timer, and
    // outdates any reply still due from the old site.
    QObject::connect(&app_, &AppModel::selectionChanged, this, [this] {
        followSelectedBrowser();
        updateContent();
        if (running_) restart();
    });
    // The selected id may now stand for a different browser, or for none, without the selection
    // itself changing. No restart is made: a later pass looks the browser up afresh.
    QObject::connect(&app_, &AppModel::browsersChanged, this, [this] {
        followSelectedBrowser();
        updateContent();
    });
    followSelectedBrowser();
    updateContent();
}

// Null both when nothing is selected and when the selected id has no browser.
BrowserModel* LogView::selectedBrowser() const {
    const auto& selection = app_.selection();
    if (!selection) return nullptr;
    return app_.browsers().value(*selection, nullptr);
}

// Holds one connection at a time. Dropping the old one keeps a site that is no longer shown from
// triggering updates here.
void LogView::followSelectedBrowser() {
    BrowserModel* browser = selectedBrowser();
    if (browser == followed_) return;
    QObject::disconnect(followedConnection_);
    followed_ = browser;
    if (browser) {
        followedConnection_ =
            QObject::connect(browser, &BrowserModel::connectionChanged, this, &LogView::updateContent);
    }
}

// Lines already present keep the list up after a disconnect, and a connected site shows the list
// even before its first line. The placeholder needs both to be missing.
void LogView::updateContent() {
    BrowserModel* browser = selectedBrowser();
    const bool showLines = lines_.rowCount() > 0 || (browser && browser->connected());
    stack_->setCurrentWidget(showLines ? content_ : placeholder_);
}

void LogView::scrollToNewest() {
    const int count = lines_.rowCount();
    if (count == 0) return;
    list_->scrollTo(lines_.index(count - 1), QAbstractItemView::PositionAtBottom);
}

void LogView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    running_ = true;
    restart();
}

// Stopping the timer does not stop a request already under way; raising the generation makes its
// reply stale, even if the view is shown again before it arrives.
void LogView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    running_ = false;
    ++generation_;
    timer_->stop();
}

// If the generation was 4, this run gets 5, and a reply still carrying 4 fails the check in pass.
// Without that, two chains of passes could run side by side.
void LogView::restart() {
    const quint64 generation = ++generation_;
    timer_->stop();
    pass(generation);
}

// One polling step. With no browser it clears the lines and still arms the timer, so one that
// appears later is picked up. A stale step returns without arming it, as the newer run does its
// own timing.
void LogView::pass(quint64 generation) {
    if (!running_ || generation != generation_) return;
    BrowserModel* browser = selectedBrowser();
    if (!browser) {
        lines_.setLines({});
        timer_->start();
        return;
    }
    // The view can be deleted while the request is pending, as InspectorView does on a tab switch.
    // The callback therefore tests the guarded pointer before it touches a member.
    QPointer<LogView> self(this);
    browser->transcript().then([self, generation](const QList<LogLine>& lines) {
        if (!self || !self->running_ || generation != self->generation_) return;
        self->lines_.setLines(lines);
        self->timer_->start();
    });
}

// Takes its text from the whole line model, whatever is selected in the list, unlike Ctrl+C.
void LogView::copyLog() {
    // setText replaces whatever the clipboard held with this one plain text.
    QApplication::clipboard()->setText(lines_.transcriptText());
}

}  // namespace olvex::app
