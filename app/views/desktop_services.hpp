#pragma once

// What the views ask of the desktop for a local file: mail it, copy it as a file, show it in the
// file manager, open it in its default app. Tests install their own, so no test starts a program.
// The callers turn a false result into a sentence in the app's message.

#include <QString>

namespace olvex::app {

class DesktopServices {
public:
    virtual ~DesktopServices() = default;

    // Starts the mail program with the file at the absolute `path` attached; false when none starts.
    [[nodiscard]] virtual bool sendFileByEmail(const QString& path) = 0;
    // Starts the mail program with `body` as the message text; false when none starts.
    [[nodiscard]] virtual bool sendTextByEmail(const QString& body) = 0;
    // Puts the file on the clipboard as a file, ready to paste in a file manager.
    virtual void copyFile(const QString& path) = 0;
    // Shows the file selected in the file manager, else opens its folder; false when neither works.
    [[nodiscard]] virtual bool showInFolder(const QString& path) = 0;
    // Opens the file in the desktop's default app for it; false when that fails.
    [[nodiscard]] virtual bool openFile(const QString& path) = 0;
};

// The services in use: the ones installed last, else the desktop's own.
[[nodiscard]] DesktopServices& desktopServices();
// Installs `services` (not owned; they must outlive their use); nullptr restores the desktop's own.
void setDesktopServices(DesktopServices* services);

}  // namespace olvex::app
