#pragma once

// Drives the app's windows as a user would, for the live suites: finds a control by its
// objectName, its accessible name or its text in any shown window (dialogs are windows of their
// own), clicks it, presses keys on whatever has the keyboard focus, chooses an item of a menu,
// drops local files. Every wait is bounded and keeps the event loop running, so background work
// lands meanwhile.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <memory>

#include "tests/app/models/model_fixture.hpp"
#include "views/file_picker.hpp"

namespace olvex::app::test {

// A button or menu text as the user reads it: "&&" is a literal "&", a single "&" only marks the
// mnemonic.
inline QString shownText(const QString& text) {
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

// The shown widgets of every shown window, windows first.
inline QList<QWidget*> shownWidgets() {
    QList<QWidget*> out;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) continue;
        out.append(window);
        // A dialog is a child of the window it opens over, and a window of its own: counted once.
        for (QWidget* w : window->findChildren<QWidget*>())
            if (w->isVisible() && w->window() == window) out.append(w);
    }
    return out;
}

template <class T = QWidget>
T* findShown(const std::function<bool(T*)>& match) {
    for (QWidget* w : shownWidgets())
        if (auto* t = qobject_cast<T*>(w); t && match(t)) return t;
    return nullptr;
}

template <class T = QWidget>
T* findShown() {
    return findShown<T>([](T*) { return true; });
}

template <class T = QWidget>
T* shownById(const QString& id) {
    return findShown<T>([&](T* t) { return t->objectName() == id; });
}

// Whether any widget of the app, shown or not, has this objectName.
inline bool anyWidgetWithId(const QString& id) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->objectName() == id) return true;
        if (window->findChild<QWidget*>(id)) return true;
    }
    return false;
}

template <class T = QWidget>
T* waitById(const QString& id, int seconds = 60) {
    T* found = nullptr;
    (void)settle([&] { return (found = shownById<T>(id)) != nullptr; }, seconds);
    return found;
}

inline QAbstractButton* shownButton(const QString& text) {
    return findShown<QAbstractButton>([&](QAbstractButton* b) { return shownText(b->text()) == text; });
}

inline QAbstractButton* waitForButton(const QString& text, int seconds = 60) {
    QAbstractButton* found = nullptr;
    (void)settle([&] { return (found = shownButton(text)) != nullptr; }, seconds);
    return found;
}

inline QLabel* shownLabel(const QString& text) {
    return findShown<QLabel>([&](QLabel* l) { return l->text() == text; });
}

inline bool waitForLabel(const QString& text, int seconds = 60) {
    return settle([&] { return shownLabel(text) != nullptr; }, seconds);
}

// Whether keys go to the window of `widget`, waiting up to `seconds` for it. The window system
// hands the focus to a window a moment after it shows; keys pressed before then go to the window
// that had it, and are dropped there when the new one is modal.
inline bool takesKeys(QWidget* widget, int seconds = 10) {
    QPointer<QWidget> window = widget ? widget->window() : nullptr;
    return settle(
        [&] {
            return window && window->isVisible() && window->windowHandle() &&
                   QGuiApplication::focusWindow() == window->windowHandle() && QApplication::activeWindow() == window;
        },
        seconds);
}

// The shown window titled `title`, once there and taking the keys; nullptr after `seconds`.
inline QWidget* waitForWindow(const QString& title, int seconds = 60) {
    QWidget* found = nullptr;
    (void)settle(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == title) found = w;
            return found != nullptr;
        },
        seconds);
    if (!found) return nullptr;
    QPointer<QWidget> shown = found;
    (void)takesKeys(found);
    return shown && shown->isVisible() ? shown.data() : nullptr;
}

// Whether no shown window is titled `title` (waits for one to go).
inline bool windowGone(const QString& title, int seconds = 60) {
    return settle(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowTitle() == title) return false;
            return true;
        },
        seconds);
}

// Clicks the shown, enabled button inside `within` that reads `text`; gives whether there was one.
inline bool clickIn(QWidget* within, const QString& text) {
    if (!within) return false;
    for (QAbstractButton* b : within->findChildren<QAbstractButton*>()) {
        if (b->isVisible() && b->isEnabled() && shownText(b->text()) == text) {
            QTest::mouseClick(b, Qt::LeftButton);
            return true;
        }
    }
    return false;
}

// Clicks the shown control with objectName `id` once it is there and enabled.
inline bool clickId(const QString& id, int seconds = 60) {
    QWidget* w = nullptr;
    (void)settle([&] { return (w = shownById(id)) != nullptr && w->isEnabled(); }, seconds);
    if (!w || !w->isEnabled()) return false;
    QTest::mouseClick(w, Qt::LeftButton);
    return true;
}

// Clicks the shown button that reads `text`, once it is there and enabled; gives whether it could.
inline bool clickButton(const QString& text, int seconds = 60) {
    QAbstractButton* b = nullptr;
    (void)settle([&] { return (b = shownButton(text)) != nullptr && b->isEnabled(); }, seconds);
    if (!b || !b->isEnabled()) return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

// The window that takes keys now: an open menu, else the window with the focus.
inline QWindow* keyWindow() {
    if (QWidget* popup = QApplication::activePopupWidget()) return popup->windowHandle();
    // The focus is handed over by the window system after a dialog closes; until then the
    // keys go where the user sees the focus.
    QWindow* focus = QGuiApplication::focusWindow();
    if (focus && !focus->isVisible())
        if (QWidget* active = QApplication::activeWindow()) return active->windowHandle();
    return focus;
}

// Presses a key as the window system delivers it: to the focused widget of the focused window,
// through its shortcuts. For the Menu key the X11 platform first asks for a context menu from the
// keyboard, then delivers the key; the offscreen platform leaves the first out, so it is done here.
inline void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    if (key == Qt::Key_Menu) {
        if (QWindow* window = keyWindow()) {
            QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(), QPoint(), modifiers);
            QApplication::sendEvent(window, &menu);
        }
    }
    if (QWindow* window = keyWindow())
        QTest::keyClick(window, key, modifiers);
    else if (QWidget* focus = QApplication::focusWidget())
        QTest::keyClick(focus, key, modifiers);
}

// Types `text` into the focused widget.
inline void type(const QString& text) {
    if (QWidget* focus = QApplication::focusWidget()) QTest::keyClicks(focus, text);
}

// Gives `window` the focus, as a window manager does when the dialog over it closes (the offscreen
// platform has none to do it). The window system hands the focus over later, so this waits until
// keys go to that window: a closed dialog may hold it until then.
inline bool activate(QWidget* window) {
    window->activateWindow();
    return QTest::qWaitForWindowActive(window) && takesKeys(window);
}

// Presses Tab (Shift+Tab when `back`) until the focused widget is one `wanted` accepts (at most
// `steps` times). On failure the message names the widgets the focus went through.
inline ::testing::AssertionResult tabTo(const std::function<bool(QWidget*)>& wanted, int steps = 80,
                                        bool back = false) {
    QStringList visited;
    for (int i = 0; i < steps; ++i) {
        QWidget* focus = QApplication::focusWidget();
        if (focus && wanted(focus)) return ::testing::AssertionSuccess();
        const QString name = focus ? QString::fromLatin1(focus->metaObject()->className()) + QLatin1Char(' ') +
                                         focus->objectName() + QLatin1Char(' ') + focus->accessibleName()
                                   : QStringLiteral("(none)");
        if (visited.isEmpty() || visited.back() != name) visited << name;
        press(Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
        QCoreApplication::processEvents();
    }
    QWidget* focus = QApplication::focusWidget();
    if (focus && wanted(focus)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Tab went through: " << visited.join(QStringLiteral(", ")).toStdString();
}

inline ::testing::AssertionResult tabToId(const QString& id) {
    return tabTo([&](QWidget* w) { return w->objectName() == id; });
}

inline ::testing::AssertionResult tabToName(const QString& accessibleName) {
    return tabTo([&](QWidget* w) { return w->accessibleName() == accessibleName; });
}

// Opens a menu with `open`, which may run the menu's own event loop (a tool button's menu does),
// and chooses the enabled item that reads `item`: with the arrow keys and Return when `byKeys`,
// else with a click. A menu without that item is closed. Gives whether the item was chosen.
inline bool chooseFromMenu(const std::function<void()>& open, const QString& item, bool byKeys) {
    bool chosen = false;
    int ticks = 0;
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(20);
    QTimer* t = timer.get();
    QObject::connect(t, &QTimer::timeout, t, [&chosen, &ticks, t, item, byKeys] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (++ticks > 500) {  // about ten seconds without a menu
            t->stop();
            if (menu) menu->close();
            return;
        }
        if (!menu) return;
        t->stop();
        QAction* wanted = nullptr;
        for (QAction* a : menu->actions())
            if (!a->isSeparator() && a->isVisible() && a->isEnabled() && shownText(a->text()) == item) wanted = a;
        if (!wanted) {
            menu->close();
            return;
        }
        if (byKeys) {
            for (int i = 0; i <= menu->actions().size() && menu->activeAction() != wanted; ++i)
                QTest::keyClick(menu, Qt::Key_Down);
            if (menu->activeAction() != wanted) {
                menu->close();
                return;
            }
            chosen = true;
            QTest::keyClick(menu, Qt::Key_Return);
        } else {
            chosen = true;
            QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(wanted).center());
        }
    });
    timer->start();
    open();
    (void)settle([&] { return !t->isActive(); }, 15);
    timer->stop();
    return chosen;
}

// A right click on `at` in `widget`: the context menu request a window system makes of it.
inline void rightClick(QWidget* widget, const QPoint& at) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
}

// The chosen segment's text of a tab bar or of a row of checkable buttons; empty when none is.
inline QString chosenSegment(QWidget* control) {
    if (auto* bar = qobject_cast<QTabBar*>(control)) return shownText(bar->tabText(bar->currentIndex()));
    if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentText();
    for (QAbstractButton* b : control->findChildren<QAbstractButton*>())
        if (b->isCheckable() && b->isChecked()) return shownText(b->text());
    return {};
}

// Clicks the segment that reads `text` of a tab bar or of a row of buttons.
inline bool clickSegment(QWidget* control, const QString& text) {
    if (auto* bar = qobject_cast<QTabBar*>(control)) {
        for (int i = 0; i < bar->count(); ++i) {
            if (shownText(bar->tabText(i)) != text) continue;
            QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(i).center());
            return true;
        }
        return false;
    }
    for (QAbstractButton* b : control->findChildren<QAbstractButton*>()) {
        if (shownText(b->text()) != text) continue;
        QTest::mouseClick(b, Qt::LeftButton);
        return true;
    }
    return false;
}

// The row of `view` whose `role` holds `value`, in column 0; invalid when none does.
inline QModelIndex rowWhere(const QAbstractItemView* view, int role, const QVariant& value) {
    const QAbstractItemModel* model = view ? view->model() : nullptr;
    for (int row = 0; model && row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        if (index.data(role) == value) return index;
    }
    return {};
}

// Scrolls the row into sight, as the user would, and clicks or double-clicks it.
inline void clickRow(QAbstractItemView* view, const QModelIndex& index, bool twice = false) {
    view->scrollTo(index);
    const QPoint at = view->visualRect(index).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    if (twice) QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

// Moves the focused view's current and selected row to the one whose `role` holds `value`, with
// the arrow keys alone; gives whether it got there.
inline bool keyToRow(QAbstractItemView* view, int role, const QVariant& value) {
    const int rows = view->model() ? view->model()->rowCount() : 0;
    const auto there = [&] {
        const QModelIndex current = view->currentIndex();
        return current.isValid() && current.siblingAtColumn(0).data(role) == value;
    };
    for (int i = 0; i < rows && view->currentIndex().row() > 0; ++i) press(Qt::Key_Up);
    if (rows > 1) {
        press(Qt::Key_Down);
        press(Qt::Key_Up);
    }
    for (int i = 0; i < rows && !there(); ++i) press(Qt::Key_Down);
    if (!there()) return false;
    if (!view->selectionModel()->isRowSelected(view->currentIndex().row(), {})) press(Qt::Key_Space);
    return view->selectionModel()->isRowSelected(view->currentIndex().row(), {});
}

// Drops local files on `target` at its centre as a file manager would: enter, move, drop, handed
// to its window, which finds the widget under that point that takes drops. Gives whether the drop
// was accepted.
inline bool dropUrls(QWidget* target, const QList<QUrl>& urls) {
    QWindow* window = target->window()->windowHandle();
    if (!window) return false;
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = target->mapTo(target->window(), target->rect().center());
    const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
    QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &enter);
    QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &move);
    QDropEvent drop(QPointF(at), actions, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &drop);
    return drop.isAccepted();
}

// The shown, enabled widgets that can take the focus (by Tab or by a click) and have no accessible
// name, described as "Class 'objectName' 'text' < parents".
inline QStringList unnamedFocusables() {
    QStringList out;
    for (QWidget* w : shownWidgets()) {
        if (!w->isEnabled() || w->focusPolicy() == Qt::NoFocus || w->focusProxy()) continue;
        if (!w->accessibleName().isEmpty()) continue;
        QString text;
        if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
        if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        QString where;
        for (QWidget* up = w->parentWidget(); up; up = up->parentWidget())
            where += QStringLiteral(" < ") + QString::fromLatin1(up->metaObject()->className());
        out << QStringLiteral("%1 '%2' '%3'%4")
                   .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(), text, where);
    }
    return out;
}

// Random bytes, the same for the same seed.
inline std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Local files named `names` under `dir`/local, of 1000, 2000… random bytes, as URLs to upload.
inline QList<QUrl> localFiles(const std::filesystem::path& dir, const QStringList& names) {
    std::filesystem::create_directories(dir / "local");
    QList<QUrl> urls;
    unsigned seed = 1;
    for (const QString& name : names) {
        const std::filesystem::path path = dir / "local" / name.toStdString();
        writeFile(path, randomBytes(1000 * seed, seed));
        ++seed;
        urls.append(QUrl::fromLocalFile(QString::fromStdString(path.string())));
    }
    return urls;
}

// Hands out the files it was given, later, as the real chooser does once the user picked them.
class FakePicker final : public FilePicker {
public:
    QList<QUrl> uploads;
    QList<QUrl> file;
    int asked = 0;

    void chooseUploads(QWidget*, bool, Done done) override { answer(uploads, std::move(done)); }
    void chooseFile(QWidget*, Done done) override { answer(file, std::move(done)); }
    void chooseFolder(QWidget*, const QString&, Done done) override { answer({}, std::move(done)); }

private:
    void answer(const QList<QUrl>& urls, Done done) {
        ++asked;
        QTimer::singleShot(0, [done = std::move(done), urls] { done(urls); });
    }
};

}  // namespace olvex::app::test
