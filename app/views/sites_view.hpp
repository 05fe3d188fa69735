#pragma once

// The sidebar: the saved sites, whose selection is the app's selection, with the controls to add
// a server, to edit, duplicate or delete a saved one, and to open About.
//
// It keeps no state of its own: the rows are redrawn from AppModel.sites, the highlight follows
// AppModel.selection and choosing a row writes it. Editing, the delete confirmation and About are
// shown by the main window once the sidebar has set editor, siteToDelete or showAbout. With no
// saved site a placeholder takes the list's place, and the list widget is gone, not hidden.

#include <QPointer>
#include <QString>
#include <QWidget>

#include "bridge/wire.hpp"

class QLabel;
class QListWidget;
class QMenu;
class QVBoxLayout;

namespace olvex::app {

class AppModel;
class EmptyStateWidget;

// One site in the list: the tile, the name, "<label> · <user>@<host>" and the lock.
class SiteRow final : public QWidget {
    Q_OBJECT

public:
    explicit SiteRow(const Site& site, QWidget* parent = nullptr);

    // The row's texts take the selection's colours while it is highlighted.
    void setHighlighted(bool highlighted);

private:
    QLabel* name_;
    QLabel* detail_;
};

class SitesView final : public QWidget {
    Q_OBJECT

public:
    explicit SitesView(AppModel& app, QWidget* parent = nullptr);

    // "SFTP", "FTPS", "FTPS (implicit)", "FTP".
    [[nodiscard]] static QString protocolLabel(Protocol protocol);
    // The row's second line: the label, " · ", the user name, "@" and the host, nothing between.
    [[nodiscard]] static QString detailText(const Site& site);

    // The row menu of `site`: "Edit…", "Duplicate", a divider, "Delete…".
    [[nodiscard]] QMenu* siteMenu(const Site& site, QWidget* parent);

    QSize sizeHint() const override;

private:
    void showSites();
    void showSelection();
    void takeSelection();
    void openMenu(const QString& siteId, const QPoint& globalPos);
    void addServer();

    AppModel& app_;
    QVBoxLayout* content_;
    QPointer<QListWidget> list_;
    QPointer<EmptyStateWidget> empty_;
    // Set while the list is being made to match the model, so that does not write back.
    bool following_ = false;
};

}  // namespace olvex::app
