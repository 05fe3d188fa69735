/*
 * Draws the sidebar: a small bar above either the list of sites or, when there are none, a
 * placeholder. The app model holds the sites and the selection. Its signals lead to `showSites`,
 * which rebuilds the rows, and `showSelection`, which marks the selected one. A selection made in
 * the list goes the other way, through `takeSelection`, and `following_` tells the two directions
 * apart so that the sidebar's own updates are not sent back as choices. Buttons and the row menu
 * only pass requests to the model; the sites themselves are never changed here.
 */
#include "views/sites_view.hpp"

#include <QAction>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "models/app_model.hpp"
#include "models/site_draft.hpp"
#include "views/alert_dialog.hpp"
#include "views/elided_label.hpp"
#include "views/empty_state.hpp"
#include "views/entry_symbols.hpp"

namespace olvex::app {
namespace {

// Each list item carries the id of its site under this role. Selection and menus go by the id, not
// by the row number, since a rebuild may put a site on another row.
constexpr int IdRole = Qt::UserRole;


// The platform has no "secondary" text colour: the text colour, lighter by its alpha.
QColor secondaryColor(const QPalette& palette, QPalette::ColorRole role = QPalette::Text) {
    // The alpha is set outright, not multiplied, so the 0.6 replaces whatever alpha the palette
    // colour had.
    QColor c = palette.color(role);
    c.setAlphaF(0.6);
    return c;
}

// Works on a copy of the widget's palette and changes just `WindowText`, the role a QLabel draws
// its text in by default; the other roles stay as they were.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    widget->setPalette(p);
}

// The icon tile: the server symbol in white on a rounded square of the accent colour.
QPixmap tilePixmap(const QWidget* widget) {
    constexpr int side = 34;
    constexpr int glyph = 20;
    const qreal ratio = widget->devicePixelRatioF();
    // The pixmap is made in device pixels and then told its ratio, so the drawing below can use
    // logical units: at a ratio of 2 it is 68 pixels wide but still drawn as 34. The ratio has to
    // be set before the painter starts.
    QPixmap tile(QSize(side, side) * ratio);
    tile.setDevicePixelRatio(ratio);
    tile.fill(Qt::transparent);
    QPainter painter(&tile);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath square;
    square.addRoundedRect(QRectF(0, 0, side, side), 8, 8);
    painter.fillPath(square, widget->palette().color(QPalette::Highlight));
    const QPixmap symbol =
        tintedPixmap(symbolIcon(QStringLiteral("externaldrive.connected.to.line.below.fill"), widget), Qt::white,
                     glyph, ratio);
    // Centres the symbol: (34 - 20) / 2 leaves 7 units on every side.
    painter.drawPixmap(QPointF((side - glyph) / 2.0, (side - glyph) / 2.0), symbol);
    return tile;
}

// The list, with the row menu on a right click and on the Menu key (or Shift+F10) over the
// selected row.
class SiteList final : public QListWidget {
public:
    using Open = std::function<void(const QString& siteId, const QPoint& globalPos)>;

    // The list knows nothing of the menu itself; it reports the site id and a global position to
    // `open`. The shortcut has widget scope, so Shift+F10 acts while the list itself has the focus
    // and not elsewhere in the window.
    SiteList(Open open, QWidget* parent) : QListWidget(parent), open_(std::move(open)) {
        auto* menuKey = new QAction(this);
        menuKey->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10));
        menuKey->setShortcutContext(Qt::WidgetShortcut);
        connect(menuKey, &QAction::triggered, this, [this] { openForSelected(); });
        addAction(menuKey);
    }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override {
        event->accept();
        // A keyboard request has no useful pointer position, so the selected row decides. A mouse
        // request goes by the row under the pointer, selected or not, and does nothing over empty
        // space.
        if (event->reason() != QContextMenuEvent::Mouse) {
            openForSelected();
            return;
        }
        // A mouse event reaches a scroll area in its viewport's coordinates.
        if (QListWidgetItem* item = itemAt(event->pos()))
            open_(item->data(IdRole).toString(), viewport()->mapToGlobal(event->pos()));
    }

private:
    // Places the menu at the middle of the selected row and does nothing without a selection.
    // `visualItemRect` answers in viewport coordinates, which is why the viewport does the mapping
    // to the screen.
    void openForSelected() {
        const QList<QListWidgetItem*> selected = selectedItems();
        if (selected.isEmpty()) return;
        QListWidgetItem* item = selected.first();
        open_(item->data(IdRole).toString(), viewport()->mapToGlobal(visualItemRect(item).center()));
    }

    Open open_;
};

}  // namespace

// One row of the list: tile, name over detail line, and a lock at the right. The row is a picture
// of the site at the time it was built; a changed site gets a new row from `showSites`.
SiteRow::SiteRow(const Site& site, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("site-") + site.id);
    setAccessibleName(site.name);
    auto* row = new QHBoxLayout(this);
    row->setSpacing(12);
    row->setContentsMargins(8, 3, 8, 3);

    auto* tile = new QLabel(this);
    tile->setTextFormat(Qt::PlainText);
    tile->setFixedSize(34, 34);
    tile->setPixmap(tilePixmap(this));
    row->addWidget(tile, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->setContentsMargins(0, 0, 0, 0);
    auto* name = new ElidedLabel(Qt::ElideRight, this);
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    name->setFullText(site.name);
    name_ = name;
    texts->addWidget(name_);
    auto* detail = new ElidedLabel(Qt::ElideRight, this);
    QFont subheadline = detail->font();
    // Scales the font the label already has, so the detail line follows the user's font size: 10
    // points become 9.
    subheadline.setPointSizeF(subheadline.pointSizeF() * 0.9);
    detail->setFont(subheadline);
    detail->setFullText(SitesView::detailText(site));
    detail_ = detail;
    texts->addWidget(detail_);
    // The stretch gives the texts all the spare width, which keeps the locks of all rows lined up
    // at the right edge.
    row->addLayout(texts, 1);

    row->addSpacing(4);
    // Plain FTP alone counts as unencrypted; SFTP and both kinds of FTPS get the closed lock. The
    // same wording serves as tooltip and accessible name, so the state does not rest on colour or
    // shape alone.
    const bool plain = site.protocol == Protocol::ftp;
    auto* lock = new QLabel(this);
    lock->setTextFormat(Qt::PlainText);
    const QString lockName = plain ? tr("Not encrypted") : tr("Encrypted");
    lock->setAccessibleName(lockName);
    lock->setToolTip(lockName);
    // Orange is the warning the plain-FTP lock carries, in either palette.
    const QColor lockColor = plain ? QColor(255, 149, 0) : secondaryColor(palette());
    constexpr int lockSize = 14;
    lock->setPixmap(tintedPixmap(symbolIcon(plain ? QStringLiteral("lock.open.fill") : QStringLiteral("lock.fill"), this),
                                 lockColor, lockSize, devicePixelRatioF()));
    row->addWidget(lock, 0, Qt::AlignVCenter);

    setHighlighted(false);
}

// The list paints the selection behind the row but cannot recolour the labels in it, so
// `takeSelection` calls this for every row whenever the selection changes.
void SiteRow::setHighlighted(bool highlighted) {
    // The colours are read from the row's palette, not from the labels', whose `WindowText` this
    // method overwrites.
    const QPalette p = palette();
    setTextColor(name_, p.color(highlighted ? QPalette::HighlightedText : QPalette::Text));
    setTextColor(detail_, highlighted ? secondaryColor(p, QPalette::HighlightedText) : secondaryColor(p));
}

SitesView::SitesView(AppModel& app, QWidget* parent) : QWidget(parent), app_(app) {
    setMinimumWidth(220);
    setMaximumWidth(360);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The sidebar's bar: its title, then "Add server" and "About".
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 6, 6, 6);
    auto* title = new QLabel(QStringLiteral("olvex"), this);
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    bar->addWidget(title, 1);
    // The helper captures by reference, which is fine because it is used only inside this
    // constructor. The `run` callbacks outlive it, so they capture `this` instead.
    auto addTool = [&](const QString& text, const char* symbol, const char* id, auto run) {
        auto* button = new QToolButton(this);
        button->setObjectName(QLatin1String(id));
        // Symbolic theme icons keep their own grey, which vanishes on a dark palette.
        const int side = button->iconSize().width();
        button->setIcon(QIcon(tintedPixmap(symbolIcon(QLatin1String(symbol), this),
                                           palette().color(QPalette::ButtonText), side, devicePixelRatioF())));
        button->setText(mnemonicSafe(text));
        button->setAccessibleName(text);
        button->setToolTip(text);
        button->setAutoRaise(true);
        connect(button, &QToolButton::clicked, this, run);
        bar->addWidget(button);
    };
    addTool(tr("Add server"), "plus", "addSiteButton", [this] { addServer(); });
    addTool(tr("About"), "info.circle", "aboutButton", [this] { app_.setShowAbout(true); });
    outer->addLayout(bar);

    // Holds either the list or the placeholder, and takes all the height below the bar.
    content_ = new QVBoxLayout;
    content_->setContentsMargins(0, 0, 0, 0);
    outer->addLayout(content_, 1);

    connect(&app_, &AppModel::sitesChanged, this, &SitesView::showSites);
    connect(&app_, &AppModel::selectionChanged, this, &SitesView::showSelection);
    // The signals tell of later changes only, so the first fill is done by hand.
    showSites();
}

// The preferred width lies between the limits of 220 and 360 set in the constructor; the height is
// left to the layout.
QSize SitesView::sizeHint() const { return {260, QWidget::sizeHint().height()}; }

QString SitesView::protocolLabel(Protocol protocol) {
    switch (protocol) {
        case Protocol::sftp: return QStringLiteral("SFTP");
        case Protocol::ftpsExplicit: return QStringLiteral("FTPS");
        case Protocol::ftpsImplicit: return QStringLiteral("FTPS (implicit)");
        case Protocol::ftp: return QStringLiteral("FTP");
    }
    // Reached only by a value outside the enumeration, since every named protocol returns above.
    return QStringLiteral("FTP");
}

// For SFTP with the user "web" on the host "files" this gives "SFTP · web@files".
QString SitesView::detailText(const Site& site) {
    return protocolLabel(site.protocol) + QStringLiteral(" \u00B7 ") + site.username + QLatin1Char('@') + site.host;
}

// Opens the editor on a blank draft and adds nothing to the list; a new row appears once the app
// reports changed sites. Both the bar's button and the placeholder's button come here.
void SitesView::addServer() { app_.setEditor(SiteDraft{}); }

// Switches between placeholder and list, then rebuilds every row. The list widget itself is kept
// as long as there are sites, so its settings and connections are made once, while its items are
// always new.
void SitesView::showSites() {
    const QList<Site>& sites = app_.sites();
    if (sites.isEmpty()) {
        // The placeholder replaces the list: no list is left behind, hidden or not.
        delete list_;
        // A further report of an empty site list keeps the placeholder that is already there.
        if (!empty_) {
            empty_ = new EmptyStateWidget(QStringLiteral("externaldrive.badge.plus"), tr("No servers yet"),
                                          tr("Add an SFTP, FTPS or FTP server to browse and transfer files."), this);
            // The shared table names no drive for this symbol; the placeholder's picture is its
            // first label, so it gets the sidebar's own.
            if (auto* picture = empty_->findChild<QLabel*>(); picture && picture != empty_->titleLabel())
                picture->setPixmap(tintedPixmap(symbolIcon(QStringLiteral("externaldrive.badge.plus"), this),
                                                secondaryColor(palette()), 64, devicePixelRatioF()));
            QPushButton* add = empty_->addButton(tr("Add server"), true);
            add->setObjectName(QStringLiteral("emptyAddServer"));
            connect(add, &QPushButton::clicked, this, [this] { addServer(); });
            content_->addWidget(empty_);
        }
        return;
    }

    delete empty_;
    if (!list_) {
        list_ = new SiteList([this](const QString& id, const QPoint& at) { openMenu(id, at); }, this);
        list_->setObjectName(QStringLiteral("siteList"));
        list_->setAccessibleName(tr("Servers"));
        list_->setSelectionMode(QAbstractItemView::SingleSelection);
        list_->setFrameShape(QFrame::NoFrame);
        list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list_->setSpacing(1);
        connect(list_, &QListWidget::itemSelectionChanged, this, &SitesView::takeSelection);
        content_->addWidget(list_);
    }

    // Clearing the list can drop its selection and so run `takeSelection`. Without the flag that
    // would reach the app as the user choosing nothing, and the selection that `showSelection`
    // restores below would be lost.
    following_ = true;
    list_->clear();
    for (const Site& site : sites) {
        // Built with the list as parent, the item is appended and owned by it at once;
        // `setItemWidget` below needs it to be in the list already.
        auto* item = new QListWidgetItem(list_);
        item->setData(IdRole, site.id);
        // The item has no text of its own, as the row widget shows everything, so the name is
        // given here for assistive tools.
        item->setData(Qt::AccessibleTextRole, site.name);
        auto* row = new SiteRow(site, list_);
        // As narrow as the row can be: a long name is elided in the row rather than widening
        // the list past the sidebar.
        item->setSizeHint(QSize(row->minimumSizeHint().width(), row->sizeHint().height()));
        list_->setItemWidget(item, row);
    }
    following_ = false;
    showSelection();
}

// Brings the list in line with the app's selection. With no selection, or with an id that no row
// carries, it ends with nothing selected.
void SitesView::showSelection() {
    if (!list_) return;
    following_ = true;
    const std::optional<QString>& selected = app_.selection();
    QListWidgetItem* target = nullptr;
    for (int i = 0; i < list_->count() && selected; ++i)
        if (list_->item(i)->data(IdRole).toString() == *selected) target = list_->item(i);
    if (target) {
        // In single-selection mode, making an item current also selects it.
        list_->setCurrentItem(target);
        list_->scrollToItem(target);
    } else {
        list_->clearSelection();
        // Clearing the selection leaves the current item in place, so that is dropped separately.
        list_->setCurrentItem(nullptr);
    }
    following_ = false;
}

// Runs on every change of the list's selection, the sidebar's own included.
void SitesView::takeSelection() {
    if (!list_) return;
    for (int i = 0; i < list_->count(); ++i)
        if (auto* row = qobject_cast<SiteRow*>(list_->itemWidget(list_->item(i))))
            row->setHighlighted(list_->item(i)->isSelected());
    // The colours above must follow every change, but only a change that did not start in this
    // class is passed on to the app.
    if (following_) return;
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    app_.setSelection(selected.isEmpty() ? std::nullopt
                                         : std::optional<QString>(selected.first()->data(IdRole).toString()));
}

// Each action captures its own copy of the site. The menu outlives the call that builds it, and
// the reference given here may be gone by the time an action runs.
QMenu* SitesView::siteMenu(const Site& site, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setAccessibleName(tr("Server actions"));
    auto add = [&](const QString& text, const char* symbol, auto run) {
        QAction* action = menu->addAction(symbolIcon(QLatin1String(symbol), this), mnemonicSafe(text));
        connect(action, &QAction::triggered, this, run);
    };
    add(tr("Edit\u2026"), "pencil", [this, site] { app_.setEditor(SiteDraft::fromSite(site, app_.platform().api)); });
    add(tr("Duplicate"), "plus.square.on.square", [this, site] { app_.duplicateSite(site); });
    menu->addSeparator();
    // Deleting is never done here: the main window asks first.
    add(tr("Delete\u2026"), "trash", [this, site] { app_.setSiteToDelete(site); });
    return menu;
}

void SitesView::openMenu(const QString& siteId, const QPoint& globalPos) {
    // The site is looked up when the menu is asked for, so its actions start from the app's
    // present data; an id the app no longer knows opens no menu.
    const std::optional<Site> site = app_.site(siteId);
    if (!site) return;
    QMenu* menu = siteMenu(*site, this);
    // `popup` returns at once, so the menu cannot be deleted here. Without this attribute every
    // menu opened would stay alive as a child of the sidebar.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}

}  // namespace olvex::app
