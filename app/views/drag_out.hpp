#pragma once

// Drag-out of remote files: the payload of a drag that starts on file rows of the entry table.
//
// The drop target gets local copies, fetched only when it asks for them. X11 and Wayland ask the
// source for the data at drop time and wait for the answer, and Qt asks retrieveData() inside that
// request, so the fetch runs there: the data waits in a local event loop (the window keeps
// painting) behind a small window "Downloading <name>…" whose Cancel gives up. The fetch has no
// time-out of its own; a drop target may stop waiting first, which is its choice.
//
// One fetch per file serves every ask: a target that asks again, or asks while the first ask still
// waits, gets the same copies. A failed or cancelled fetch gives the drop nothing, now and later.
//
// The payload also carries olvexDragFormat, so olvex's own drop targets can tell a drag that
// started in its table (dropping it there would download the file and upload a copy beside it).

#include <QFuture>
#include <QList>
#include <QMimeData>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "bridge/wire.hpp"

class QLabel;

namespace olvex::app {

class AppModel;

// The format that marks a drag out of olvex's own entry table.
inline const QString olvexDragFormat = QStringLiteral("application/x-olvex-drag");

// Starts the download of one remote file and gives the local path of the copy once done.
using RemoteFileFetch = std::function<QFuture<Result<QString>>(const Entry& entry)>;

// The fetch of drag-out for one site: AppModel::fetchForDrag with the app's core, pool and temporary
// folder and the site id, all as they are now.
[[nodiscard]] RemoteFileFetch remoteFileFetch(const AppModel& app, const QString& siteId);

class RemoteFileMimeData final : public QMimeData {
    Q_OBJECT

public:
    // `files` are file entries, in the order the drop gets them. The waiting window opens over
    // `anchor`'s window while it exists.
    RemoteFileMimeData(QList<Entry> files, RemoteFileFetch fetch, QWidget* anchor = nullptr);
    ~RemoteFileMimeData() override;

    [[nodiscard]] const QList<Entry>& files() const { return files_; }

    [[nodiscard]] QStringList formats() const override;
    [[nodiscard]] bool hasFormat(const QString& mimeType) const override;

    // The window shown while a fetch runs, or none.
    [[nodiscard]] QWidget* waitingWindow() const { return window_; }

signals:
    // The user gave up waiting (Cancel, or closing the waiting window).
    void waitAbandoned();

protected:
    [[nodiscard]] QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

private:
    // Fetches every file not fetched yet, in order, waiting for each; gives whether all are here.
    bool fetchAll();
    // Waits for one fetch; gives false when the wait was given up or the payload went meanwhile.
    bool wait(qsizetype index);
    void openWindow(const Entry& entry);
    void closeWindow();
    void abandon();

    QList<Entry> files_;
    RemoteFileFetch fetch_;
    QPointer<QWidget> anchor_;
    QList<std::optional<QFuture<Result<QString>>>> fetches_;
    QList<QUrl> urls_;
    bool failed_ = false;  // a fetch failed or was given up: the drop gets nothing
    QPointer<QWidget> window_;
    QPointer<QLabel> windowText_;
    int waiters_ = 0;  // asks waiting now, the first one's included
};

}  // namespace olvex::app
