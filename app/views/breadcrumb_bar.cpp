/*
 * Turns the browser model's path into a row of buttons and sends each click back to the model as a
 * load. A path change replaces the whole row instead of editing it, and then queues a scroll to
 * its end; a palette change replaces it too, since colours are fixed at build time. row_ and last_
 * point into the current row and are renewed together. The model is held weakly and checked before
 * each use.
 */
#include "views/breadcrumb_bar.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include "models/browser_model.hpp"
#include "models/helpers.hpp"
#include "views/alert_dialog.hpp"
#include "views/entry_symbols.hpp"

namespace olvex::app {
namespace {

// A crumb's text colour: the folder shown in the primary colour, the way back in the accent.
QPalette crumbPalette(QPalette palette, const QColor& color) {
    // A tool button draws its text in ButtonText; WindowText is set along with it so both roles
    // agree. The palette is a copy, so the caller's stays unchanged.
    palette.setColor(QPalette::ButtonText, color);
    palette.setColor(QPalette::WindowText, color);
    return palette;
}

}  // namespace

BreadcrumbBar::BreadcrumbBar(BrowserModel* model, QWidget* parent) : QScrollArea(parent), model_(model) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(tr("Path"));
    build();
    if (model_)
        connect(model_, &BrowserModel::pathChanged, this, [this] {
            build();
            scrollToLast();
        });
}

void BreadcrumbBar::build() {
    // The old row goes once the event that led here is over: one of its buttons may be the sender.
    if (QWidget* old = takeWidget()) old->deleteLater();
    // The old button goes with the old row, so the pointer must not outlive it here.
    last_ = nullptr;

    row_ = new QWidget;
    row_->setAutoFillBackground(false);
    auto* layout = new QHBoxLayout(row_);
    layout->setSpacing(2);
    layout->setContentsMargins(10, 6, 10, 6);

    const QPalette base = palette();
    const QColor primary = base.color(QPalette::WindowText);
    const QColor accent = base.color(QPalette::Highlight);
    QColor tertiary = primary;
    tertiary.setAlphaF(0.3);
    QFont subheadline = font();
    // Sizes follow the bar's font: 13 pt gives 11.05 pt text, and a text height of 16 px gives a
    // 12 px chevron.
    subheadline.setPointSizeF(subheadline.pointSizeF() * 0.85);
    const int chevronSize = qRound(QFontMetricsF(subheadline).height() * 0.75);

    const QList<Crumb> crumbs = pathCrumbs(model_ ? model_->path() : QStringLiteral("/"));
    for (qsizetype i = 0; i < crumbs.size(); ++i) {
        const Crumb& crumb = crumbs[i];
        const bool current = i == crumbs.size() - 1;
        // Chevrons go before every crumb but the first, so three crumbs get two.
        if (i > 0) {
            auto* chevron = new QLabel(row_);
            chevron->setPixmap(tintedSymbolIcon(QStringLiteral("chevron.right"), tertiary, chevronSize, this)
                                   .pixmap(chevronSize, chevronSize));
            layout->addWidget(chevron, 0, Qt::AlignVCenter);
        }
        auto* button = new QToolButton(row_);
        button->setAutoRaise(true);
        button->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 4px 6px; }"));
        const QColor color = current ? primary : accent;
        button->setPalette(crumbPalette(button->palette(), color));
        QFont f = subheadline;
        f.setWeight(current ? QFont::DemiBold : QFont::Normal);
        button->setFont(f);
        // The root shows only an icon, so this label reaches the user through the tooltip and the
        // accessible name.
        const QString label = i == 0 ? tr("Root folder") : displayName(crumb.name);
        if (i == 0) {
            const int iconSize = QFontMetrics(f).height();
            button->setIcon(tintedSymbolIcon(QStringLiteral("externaldrive.fill"), color, iconSize, this));
            button->setIconSize(QSize(iconSize, iconSize));
            button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        } else {
            button->setText(mnemonicSafe(label));
            button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        }
        button->setObjectName(QStringLiteral("crumb-") + (i == 0 ? QStringLiteral("root") : crumb.name));
        button->setAccessibleName(label);
        button->setToolTip(label);
        button->setProperty("crumbPath", crumb.path);
        // The path is captured by value: `crumb` refers into a list that ends with build(), while
        // the click comes later.
        connect(button, &QToolButton::clicked, this, [this, path = crumb.path] {
            if (model_) (void)model_->load(path);
        });
        layout->addWidget(button, 0, Qt::AlignVCenter);
        last_ = button;
    }
    layout->addStretch(1);
    setWidget(row_);
    // With both scroll bars off, the bar has to be as tall as its row or the crumbs would be cut.
    setFixedHeight(row_->sizeHint().height());
}

void BreadcrumbBar::scrollToLast() {
    QTimer::singleShot(0, this, [this] {
        if (!last_) return;
        // The new row may not have been laid out yet.
        if (row_->layout()) row_->layout()->activate();
        // The maximum is the width that doesn't fit: a 500 px row in a 300 px view scrolls to 200,
        // and a row that fits stays at 0.
        QScrollBar* bar = horizontalScrollBar();
        bar->setValue(bar->maximum());
    });
}

// row_ is null until the first build, so a palette change arriving earlier builds nothing.
bool BreadcrumbBar::event(QEvent* event) {
    // The crumbs take their colours from the palette when built; a new palette rebuilds them.
    if (event->type() == QEvent::PaletteChange && row_) build();
    return QScrollArea::event(event);
}

}  // namespace olvex::app
