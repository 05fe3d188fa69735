#include "views/desktop_services.hpp"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QUrl>

namespace olvex::app {
namespace {

QMimeData* fileCopyMimeData(const QString& path) {
    const QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    auto* data = new QMimeData;
    data->setUrls({url});
    // GNOME's and its relatives' file managers paste from this one; "copy", not "cut".
    data->setData(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + url.toEncoded());
    return data;
}

// The desktop's own services: xdg-email for mail, the file manager's D-Bus interface for showing
// a file, the clipboard for copying it. Programs are started with argument lists, never through a
// shell, so a file name is only ever one argument.
class LinuxDesktop final : public DesktopServices {
public:
    bool sendFileByEmail(const QString& path) override {
        return QProcess::startDetached(QStringLiteral("xdg-email"),
                                       {QStringLiteral("--attach"), QFileInfo(path).absoluteFilePath()});
    }

    bool sendTextByEmail(const QString& body) override {
        return QProcess::startDetached(QStringLiteral("xdg-email"), {QStringLiteral("--body"), body});
    }

    void copyFile(const QString& path) override { QGuiApplication::clipboard()->setMimeData(fileCopyMimeData(path)); }

    bool showInFolder(const QString& path) override {
        const QFileInfo info(path);
        const QUrl folder = QUrl::fromLocalFile(info.absolutePath());
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return QDesktopServices::openUrl(folder);
        const QString service = QStringLiteral("org.freedesktop.FileManager1");
        QDBusMessage call = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/FileManager1"),
                                                          service, QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(info.absoluteFilePath()).toString()} << QString();
        // Not waited for: a file manager that starts slowly must not freeze the window. Without
        // one on the bus (none registered, none activatable) the folder opens instead.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), qApp);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [watcher, folder] {
            if (watcher->isError()) QDesktopServices::openUrl(folder);
            watcher->deleteLater();
        });
        return true;
    }

    bool openFile(const QString& path) override {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    }
};

DesktopServices* installed = nullptr;

}  // namespace

DesktopServices& desktopServices() {
    static LinuxDesktop desktop;
    return installed ? *installed : desktop;
}

void setDesktopServices(DesktopServices* services) { installed = services; }

}  // namespace olvex::app
