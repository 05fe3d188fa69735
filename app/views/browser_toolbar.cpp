/*
 * Builds the folder toolbar and keeps its buttons, sort marks and transfer badge in step with the
 * browser and app models. Clicks either call a model directly or emit a signal for the folder
 * view; state comes back through model signals, which rerun the small show functions. The
 * secondary buttons act on a snapshot of the selection that is refreshed by those signals. The
 * browser model is held weakly and checked before use, while the app model is a plain reference
 * and must outlive the toolbar. Two strict parsers at the top serve the UI-test upload entry.
 */
#include "views/browser_toolbar.hpp"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QToolButton>

#include <limits>
#include <new>

#include "models/app_model.hpp"
#include "models/browser_model.hpp"
#include "models/helpers.hpp"
#include "views/alert_dialog.hpp"
#include "views/entry_symbols.hpp"

namespace olvex::app {
namespace {


// Gives `id` and the action's text as its accessible name to the button the toolbar made for it.
void nameButton(QToolBar* bar, QAction* action, const QString& id) {
    QWidget* button = bar->widgetForAction(action);
    // The toolbar gives no widget for an action it does not hold, so there may be nothing to name.
    if (!button) return;
    if (!id.isEmpty()) button->setObjectName(id);
    button->setAccessibleName(action->text());
}

// A whole decimal number: an optional "+" or "-", then one or more of the digits 0 to 9 and
// nothing else, within the signed 64-bit range.
std::optional<qint64> wholeNumber(const QString& text) {
    qsizetype at = 0;
    bool negative = false;
    if (!text.isEmpty() && (text[0] == u'+' || text[0] == u'-')) {
        negative = text[0] == u'-';
        at = 1;
    }
    // Rejects empty text and a lone sign, both of which leave no digits to read.
    if (at == text.size()) return std::nullopt;
    // The negative range reaches one further than the positive one: 9223372036854775808 is allowed
    // after "-", but only 9223372036854775807 without it.
    const quint64 limit = quint64(std::numeric_limits<qint64>::max()) + (negative ? 1 : 0);
    quint64 magnitude = 0;
    for (; at < text.size(); ++at) {
        const char16_t c = text[at].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        const unsigned digit = c - u'0';
        // Tests before multiplying, so the sum cannot pass the limit or wrap. For a positive
        // number at 922337203685477580, a next digit 7 gives a bound of 922337203685477580 and is
        // accepted; an 8 gives 922337203685477579 and is refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return qint64(magnitude);
    // Negating in two steps reaches the lowest value without overflow: 9223372036854775808 becomes
    // -9223372036854775807, then minus 1. Zero is handled apart because magnitude - 1 would wrap.
    return magnitude == 0 ? 0 : -qint64(magnitude - 1) - 1;
}

// Standard Base64 as a strict decoder reads it. Qt's own decoder, even when told to stop at errors,
// takes text without its "=" padding, so the shape is checked here first.
bool isStrictBase64(const QString& text) {
    if (text.size() % 4 != 0) return false;
    qsizetype end = text.size();
    // Strips at most two "=" from the end, and the loop below refuses any left over. "QQ==" leaves
    // "QQ" and passes, while "Q===" leaves "Q=" and fails. Empty text passes.
    for (int padding = 0; padding < 2 && end > 0 && text[end - 1] == u'='; ++padding) --end;
    for (qsizetype i = 0; i < end; ++i) {
        const char16_t c = text[i].unicode();
        const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        if (!letter && c != u'+' && c != u'/') return false;
    }
    return true;
}

constexpr int badgeMinimum = 15;
constexpr int badgeSideInset = 4;
constexpr QPoint badgeOffset{8, -7};

}  // namespace

std::optional<UITestFixture> uiTestFixture(const QProcessEnvironment& environment) {
    const QString megabytes = environment.value(QStringLiteral("UITEST_FIXTURE_MB"));
    // A size that parses settles the result, even when it is then refused; the name and Base64
    // pair is tried only when this variable is missing or is not a whole number.
    if (const std::optional<qint64> n = wholeNumber(megabytes)) {
        // A negative size, or one no byte array can hold, is no file to upload.
        if (*n < 0 || *n > (std::numeric_limits<qsizetype>::max() >> 20)) return std::nullopt;
        try {
            // Shifting by 20 turns MiB into bytes, so 3 gives "big-3mb.bin" with 3145728 zero
            // bytes. The name is built from the parsed number, so "+3" gives the same name.
            return UITestFixture{QStringLiteral("big-%1mb.bin").arg(*n), QByteArray(qsizetype(*n) << 20, '\0')};
        } catch (const std::bad_alloc&) {
            // The range check above only proves that the size can be expressed; the memory for it
            // may still be refused, and that too means no fixture.
            return std::nullopt;
        }
    }
    const QString nameKey = QStringLiteral("UITEST_FIXTURE_NAME");
    const QString base64Key = QStringLiteral("UITEST_FIXTURE_B64");
    // Tests for presence, not content: a variable that is set but empty still counts as given.
    if (!environment.contains(nameKey) || !environment.contains(base64Key)) return std::nullopt;
    const QString base64 = environment.value(base64Key);
    if (!isStrictBase64(base64)) return std::nullopt;
    // The shape check has let through ASCII characters only, so the Latin-1 conversion loses
    // nothing.
    auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return UITestFixture{environment.value(nameKey), std::move(decoded.decoded)};
}

// ---- TransferBadge ----

TransferBadge::TransferBadge(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("transferBadge"));
    // It lies over the transfers button: clicks go to the button.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // An explicitly hidden child stays hidden when its parent is shown, so the badge waits for
    // placeBadge to show it.
    hide();
}

// Updates the digits and the accessible name but neither moves nor shows the badge; the caller
// follows up with placeBadge, as showBadge does.
void TransferBadge::setCount(int count) {
    if (count == count_) return;
    count_ = count;
    setAccessibleName(text());
    updateGeometry();
    update();
}

QString TransferBadge::text() const { return count_ < 1 ? QString() : QString::number(count_); }

// Shared by sizeHint and paintEvent, so the digits are drawn in the same font they were measured
// in.
QFont TransferBadge::badgeFont() const {
    QFont f = font();
    f.setPointSizeF(10);
    f.setBold(true);
    return f;
}

QSize TransferBadge::sizeHint() const {
    if (count_ < 1) return {0, 0};
    const QFontMetrics metrics(badgeFont());
    // With digits 7 wide, "5" needs 7 + 8 = 15 and "12" needs 14 + 8 = 22; narrower text is held
    // at the minimum, so the badge does not become a sliver.
    return {std::max(badgeMinimum, metrics.horizontalAdvance(text()) + 2 * badgeSideInset),
            std::max(badgeMinimum, metrics.height())};
}

void TransferBadge::paintEvent(QPaintEvent*) {
    if (count_ < 1) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Highlight));
    const QRectF capsule = QRectF(rect());
    // Half the height rounds the ends fully: a 15 x 15 badge is a circle, a wider one a capsule.
    const qreal radius = capsule.height() / 2;
    painter.drawRoundedRect(capsule, radius, radius);
    painter.setPen(Qt::white);
    painter.setFont(badgeFont());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- BrowserToolbar ----

BrowserToolbar::BrowserToolbar(BrowserModel* browser, AppModel& app, QWidget* parent)
    : QToolBar(parent), browser_(browser), app_(app) {
    setAccessibleName(tr("Folder actions"));
    setMovable(false);
    setFloatable(false);

    // ---- primary group ----
    refresh_ = addAction(symbolIcon(QStringLiteral("arrow.clockwise"), this), tr("Refresh"));
    refresh_->setObjectName(QStringLiteral("refreshButton"));
    refresh_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_R), QKeySequence(Qt::Key_F5)});
    refresh_->setToolTip(tr("Refresh"));
    nameButton(this, refresh_, refresh_->objectName());
    connect(refresh_, &QAction::triggered, this, [this] {
        if (browser_) (void)browser_->load(browser_->path());
    });

    // Created without addAction on the toolbar, so it gets no button of its own. The toolbar owns
    // it, which lets it survive each clearing of the add menu.
    newFolder_ = new QAction(symbolIcon(QStringLiteral("folder.badge.plus"), this), tr("New folder"), this);
    newFolder_->setObjectName(QStringLiteral("newFolder"));
    newFolder_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(newFolder_, &QAction::triggered, this, [this] { emit newFolderRequested(); });

    addMenu_ = new QMenu(this);
    addMenu_->setAccessibleName(tr("Add"));
    QToolButton* add = addMenuButton(addMenu_, tr("Add"), QStringLiteral("plus"), QStringLiteral("addMenu"));
    // The shortcut of an action reached only through a menu that has not been opened yet: the
    // button carries it too, so Ctrl+N works from the start.
    add->addAction(newFolder_);
    connect(addMenu_, &QMenu::aboutToShow, this, &BrowserToolbar::rebuildAddMenu);
    // Filled once here as well, so the menu has its entries before it is first opened.
    rebuildAddMenu();

    sortMenu_ = new QMenu(this);
    sortMenu_->setAccessibleName(tr("Sort"));
    addMenuButton(sortMenu_, tr("Sort"), QStringLiteral("arrow.up.arrow.down"), QStringLiteral("sortMenu"));
    buildSortMenu();

    transfers_ = addAction(symbolIcon(QStringLiteral("arrow.left.arrow.right.circle"), this), tr("Transfers"));
    transfers_->setObjectName(QStringLiteral("transfersButton"));
    transfers_->setToolTip(tr("Transfers"));
    nameButton(this, transfers_, transfers_->objectName());
    connect(transfers_, &QAction::triggered, this, [this] {
        // The tab is chosen before the toggle, so an inspector that opens already has the
        // transfers tab set.
        app_.setInspectorTab(InspectorTab::transfers);
        app_.setInspectorShown(!app_.inspectorShown());
    });
    transfersButton_ = qobject_cast<QToolButton*>(widgetForAction(transfers_));
    // The badge belongs to the toolbar, not to the button, so the part of it that stands out of
    // the button is drawn too.
    badge_ = new TransferBadge(this);
    // The toolbar's layout can move, hide or reparent the button without the toolbar itself being
    // resized, so the button's own events are watched. The badge must exist by now, since the
    // filter calls placeBadge.
    if (transfersButton_) transfersButton_->installEventFilter(this);
    connect(this, &QToolBar::iconSizeChanged, this, &BrowserToolbar::placeBadge);
    connect(this, &QToolBar::toolButtonStyleChanged, this, &BrowserToolbar::placeBadge);

    addSeparator();

    // ---- secondary group ----
    auto secondary = [this](const char* symbol, const QString& text, const QString& id) {
        QAction* action = addAction(symbolIcon(QLatin1String(symbol), this), text);
        action->setToolTip(text);
        // An empty id leaves the object name unset; nameButton still gives the button its
        // accessible name.
        if (!id.isEmpty()) action->setObjectName(id);
        nameButton(this, action, id);
        return action;
    };
    download_ = secondary("arrow.down.circle", tr("Download"), QStringLiteral("downloadButton"));
    rename_ = secondary("pencil", tr("Rename"), QStringLiteral("renameButton"));
    delete_ = secondary("trash", tr("Delete"), QStringLiteral("deleteButton"));
    info_ = secondary("info.circle", tr("Get info"), {});
    copyPath_ = secondary("doc.on.doc", tr("Copy path"), {});
    connect(download_, &QAction::triggered, this, [this] {
        if (browser_ && !selected_.isEmpty()) (void)browser_->download(selected_);
    });
    connect(rename_, &QAction::triggered, this, [this] {
        if (!selected_.isEmpty()) emit renameRequested(selected_.front());
    });
    connect(delete_, &QAction::triggered, this, [this] {
        if (!selected_.isEmpty()) emit deleteRequested(selected_);
    });
    connect(info_, &QAction::triggered, this, [this] {
        if (!selected_.isEmpty()) emit infoRequested(selected_.front());
    });
    connect(copyPath_, &QAction::triggered, this, [this] {
        // setText leaves this one plain text on the clipboard, whatever it held.
        if (!selected_.isEmpty()) QGuiApplication::clipboard()->setText(selected_.front().path);
    });

    if (browser_) {
        connect(browser_, &BrowserModel::selectionChanged, this, &BrowserToolbar::showSelection);
        // The snapshot holds entries by value, so it is read again when the entries change, not
        // only when the selection does.
        connect(browser_, &BrowserModel::entriesChanged, this, &BrowserToolbar::showSelection);
        connect(browser_, &BrowserModel::sortKeyChanged, this, &BrowserToolbar::showSort);
        connect(browser_, &BrowserModel::ascendingChanged, this, &BrowserToolbar::showSort);
    }
    connect(&app_, &AppModel::transfersChanged, this, &BrowserToolbar::showBadge);
    // The signals report only later changes, so the starting state is read here, once all the
    // actions, both sort groups and the badge exist.
    showSort();
    showSelection();
    showBadge();
}

QToolButton* BrowserToolbar::addMenuButton(QMenu* menu, const QString& text, const QString& symbol,
                                           const QString& id) {
    auto* button = new QToolButton(this);
    button->setObjectName(id);
    button->setIcon(symbolIcon(symbol, this));
    button->setText(text);
    button->setToolTip(text);
    button->setAccessibleName(text);
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
    // A tool button added through addWidget does not follow the toolbar's style and icon size by
    // itself. Both are copied now and kept in step by the two connections below.
    button->setToolButtonStyle(toolButtonStyle());
    button->setIconSize(iconSize());
    button->setAutoRaise(true);
    connect(this, &QToolBar::toolButtonStyleChanged, button, &QToolButton::setToolButtonStyle);
    connect(this, &QToolBar::iconSizeChanged, button, &QToolButton::setIconSize);
    addWidget(button);
    return button;
}

void BrowserToolbar::rebuildAddMenu() {
    // Clearing deletes the actions the menu owns, along with their connections, so repeated
    // openings do not pile up handlers. The New folder action belongs to the toolbar and is simply
    // added again.
    addMenu_->clear();
    QAction* files = addMenu_->addAction(symbolIcon(QStringLiteral("doc.badge.plus"), this), tr("Upload files\u2026"));
    files->setObjectName(QStringLiteral("uploadFiles"));
    connect(files, &QAction::triggered, this, [this] { emit uploadRequested(false); });
    QAction* folder =
        addMenu_->addAction(symbolIcon(QStringLiteral("folder.badge.plus"), this), tr("Upload folder\u2026"));
    connect(folder, &QAction::triggered, this, [this] { emit uploadRequested(true); });
    addMenu_->addAction(newFolder_);

    // The environment is read only in UI-test mode, and afresh at each opening.
    if (!app_.isUITest()) return;
    std::optional<UITestFixture> fixture = uiTestFixture(QProcessEnvironment::systemEnvironment());
    if (!fixture) return;
    addMenu_->addSeparator();
    QAction* upload = addMenu_->addAction(tr("Upload test fixture"));
    upload->setObjectName(QStringLiteral("uploadFixture"));
    // The action's handler owns the fixture bytes, which live until the next rebuild deletes the
    // action. The target path and site are read at the click, not when the menu was filled.
    connect(upload, &QAction::triggered, this, [this, fixture = std::move(*fixture)] {
        if (browser_) (void)app_.uploadTestFixture(fixture.name, fixture.contents, browser_->path(), browser_->site());
    });
}

void BrowserToolbar::buildSortMenu() {
    sortMenu_->addSection(tr("Sort by"));
    sortKeys_ = new QActionGroup(sortMenu_);
    sortKeys_->setExclusive(true);
    for (SortKey key : allSortKeys) {
        QAction* option = sortMenu_->addAction(mnemonicSafe(label(key)));
        option->setCheckable(true);
        // showSort finds the option to check by comparing this stored value with the model's
        // current key.
        option->setData(rawValue(key));
        sortKeys_->addAction(option);
        // Uses triggered rather than toggled: the setChecked calls in showSort do not emit it, so
        // showing the model's state never writes back to the model.
        connect(option, &QAction::triggered, this, [this, key] {
            if (browser_) browser_->setSortKey(key);
        });
    }
    sortMenu_->addSection(tr("Order"));
    orders_ = new QActionGroup(sortMenu_);
    orders_->setExclusive(true);
    for (bool ascending : {true, false}) {
        QAction* option = sortMenu_->addAction(ascending ? tr("Ascending") : tr("Descending"));
        option->setCheckable(true);
        option->setData(ascending);
        orders_->addAction(option);
        connect(option, &QAction::triggered, this, [this, ascending] {
            if (browser_) browser_->setAscending(ascending);
        });
    }
}

void BrowserToolbar::showSort() {
    if (!browser_) return;
    const QString key = rawValue(browser_->sortKey());
    for (QAction* option : sortKeys_->actions()) option->setChecked(option->data().toString() == key);
    for (QAction* option : orders_->actions()) option->setChecked(option->data().toBool() == browser_->ascending());
}

void BrowserToolbar::showSelection() {
    // With nothing selected all five secondary buttons are off; with one entry all are on; with
    // two or more only download and delete stay on. A browser model that is gone counts as an
    // empty selection.
    selected_ = browser_ ? browser_->selectedEntries() : QList<Entry>();
    const bool any = !selected_.isEmpty();
    const bool one = selected_.size() == 1;
    download_->setEnabled(any);
    delete_->setEnabled(any);
    rename_->setEnabled(one);
    info_->setEnabled(one);
    copyPath_->setEnabled(one);
}

void BrowserToolbar::showBadge() {
    // The count goes first, because placeBadge takes both the visibility and the size from it.
    badge_->setCount(app_.activeTransferCount());
    placeBadge();
}

void BrowserToolbar::placeBadge() {
    // Out of sight when the button is (the toolbar may have moved it into its overflow menu).
    const bool shown = badge_->count() >= 1 && transfersButton_ && transfersButton_->isVisible() &&
                       transfersButton_->parentWidget() == this;
    if (!shown) {
        badge_->hide();
        return;
    }
    // The overlay's corner is the top-trailing corner of the button's label: its symbol alone, or
    // the whole button when the text shows too.
    QRect symbol = transfersButton_->rect();
    if (transfersButton_->toolButtonStyle() == Qt::ToolButtonIconOnly) {
        // The icon's rectangle is centred in the button: a 16 x 16 icon in a 30 x 30 button spans
        // 7 to 22 both ways, so its top right corner is (22, 7).
        symbol.setSize(transfersButton_->iconSize());
        symbol.moveCenter(transfersButton_->rect().center());
    }
    // Trailing is the left side in a right-to-left layout.
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    const QPoint trailing = rightToLeft ? symbol.topLeft() : symbol.topRight();
    const QPoint corner =
        transfersButton_->mapTo(this, trailing) + QPoint(rightToLeft ? -badgeOffset.x() : badgeOffset.x(), badgeOffset.y());
    const QSize size = badge_->sizeHint();
    // Here corner is the badge's outer top corner, in toolbar coordinates. From (22, 7) the offset
    // gives (30, 0) relative to the button, so a badge 15 wide spans x 16 to 30; the + 1 is there
    // because QRect's right edge is inclusive. In a right-to-left layout the badge's left edge
    // sits on the corner instead.
    QRect area(QPoint(rightToLeft ? corner.x() : corner.x() - size.width() + 1, corner.y()), size);
    // Kept inside the toolbar, where the offset would push it past the edge.
    area.moveTop(std::max(area.top(), 0));
    // These calls move the badge without resizing it. The left edge is settled last, so in a
    // toolbar narrower than the badge its start stays visible and the far end is cut.
    area.moveRight(std::min(area.right(), width() - 1));
    area.moveLeft(std::max(area.left(), 0));
    badge_->setGeometry(area);
    badge_->show();
    // The secondary buttons are created after the badge and so would be stacked above it.
    badge_->raise();
}

bool BrowserToolbar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == transfersButton_) {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::ParentChange: placeBadge(); break;
            default: break;
        }
    }
    // The event is only observed here and passed on to the base class, so the button still handles
    // it as usual.
    return QToolBar::eventFilter(watched, event);
}

void BrowserToolbar::resizeEvent(QResizeEvent* event) {
    // The base class handles the new size first; the badge is then placed against the result.
    QToolBar::resizeEvent(event);
    placeBadge();
}

}  // namespace olvex::app
