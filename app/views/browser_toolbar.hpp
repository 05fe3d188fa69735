#pragma once

// The folder view's toolbar: refresh, the add menu, the sort menu and the transfers button with
// its badge, then the buttons that act on the selected entries. It opens no dialog itself: it asks
// the folder view through its signals, as the entry table does.
//
// The buttons show their symbol; their text is the action's text (tooltip, accessible name, and
// the overflow menu when the toolbar is too narrow). The secondary buttons work on the selection as
// read at the last change of `selection` or `entries`, hidden selected entries included.

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QProcessEnvironment>
#include <QString>
#include <QToolBar>
#include <QWidget>

#include <optional>

#include "bridge/wire.hpp"

class QAction;
class QActionGroup;
class QMenu;
class QToolButton;

namespace olvex::app {

class AppModel;
class BrowserModel;

// The file the add menu offers to upload in UI-test mode.
struct UITestFixture {
    QString name;
    QByteArray contents;

    friend bool operator==(const UITestFixture&, const UITestFixture&) = default;
};

// The fixture the environment describes, if any:
// - "UITEST_FIXTURE_MB" holding a whole decimal number n (an optional sign, then digits, within 64
//   bits): "big-<n>mb.bin" of n MiB of zero bytes; none when n is negative or n MiB is more than a
//   byte array can hold;
// - else "UITEST_FIXTURE_NAME" with the bytes of "UITEST_FIXTURE_B64", which must be standard Base64
//   to the letter: only its 64 characters, then at most two "=", the length a multiple of 4;
// - else none.
[[nodiscard]] std::optional<UITestFixture> uiTestFixture(const QProcessEnvironment& environment);

// The count of active transfers on the transfers button: white bold digits on an accent capsule,
// at least 15 x 15, with 4 points of room beside the digits. A count below 1 shows nothing.
class TransferBadge final : public QWidget {
    Q_OBJECT

public:
    explicit TransferBadge(QWidget* parent = nullptr);

    void setCount(int count);
    [[nodiscard]] int count() const { return count_; }
    // The digits shown; empty for a count below 1.
    [[nodiscard]] QString text() const;

    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    [[nodiscard]] QFont badgeFont() const;

    int count_ = 0;
};

class BrowserToolbar final : public QToolBar {
    Q_OBJECT

public:
    BrowserToolbar(BrowserModel* browser, AppModel& app, QWidget* parent = nullptr);

    // Refresh (Ctrl+R and F5) and New folder (Ctrl+N): the window's menu shows these same actions.
    [[nodiscard]] QAction* refreshAction() const { return refresh_; }
    [[nodiscard]] QAction* newFolderAction() const { return newFolder_; }

    [[nodiscard]] TransferBadge* badge() const { return badge_; }
    // The add menu, rebuilt each time it is about to show.
    [[nodiscard]] QMenu* addMenu() const { return addMenu_; }
    [[nodiscard]] QMenu* sortMenu() const { return sortMenu_; }

    // Refills the add menu from the environment as it is now (what opening the menu does).
    void rebuildAddMenu();

signals:
    void uploadRequested(bool folder);
    void newFolderRequested();
    void renameRequested(const olvex::app::Entry& entry);
    void deleteRequested(const QList<olvex::app::Entry>& entries);
    void infoRequested(const olvex::app::Entry& entry);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QToolButton* addMenuButton(QMenu* menu, const QString& text, const QString& symbol, const QString& id);
    void buildSortMenu();
    void showSort();
    void showSelection();
    void showBadge();
    void placeBadge();

    QPointer<BrowserModel> browser_;
    AppModel& app_;
    QAction* refresh_ = nullptr;
    QAction* newFolder_ = nullptr;
    QMenu* addMenu_ = nullptr;
    QMenu* sortMenu_ = nullptr;
    QActionGroup* sortKeys_ = nullptr;
    QActionGroup* orders_ = nullptr;
    QAction* transfers_ = nullptr;
    QToolButton* transfersButton_ = nullptr;
    TransferBadge* badge_ = nullptr;
    QAction* download_ = nullptr;
    QAction* rename_ = nullptr;
    QAction* delete_ = nullptr;
    QAction* info_ = nullptr;
    QAction* copyPath_ = nullptr;
    QList<Entry> selected_;
};

}  // namespace olvex::app
