/*
 * Stands in for the desktop while an instance lives: the constructor registers it and the
 * destructor clears the registration, so a test keeps one at a time. The overrides go through
 * record, which appends a line such as "open /a" to calls and returns succeeds; copyFile drops
 * that result.
 */
#pragma once

// Desktop services that start no program: they record each request and answer as told.

#include <QString>
#include <QStringList>

#include "views/desktop_services.hpp"

namespace olvex::app::test {

class FakeDesktop final : public DesktopServices {
public:
    FakeDesktop() { setDesktopServices(this); }
    ~FakeDesktop() override { setDesktopServices(nullptr); }
    // The registration holds this object's address, and a copy's destructor would clear it.
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    bool sendFileByEmail(const QString& path) override { return record("mail " + path); }
    bool sendTextByEmail(const QString& body) override { return record("mail text " + body); }
    void copyFile(const QString& path) override { (void)record("copy " + path); }
    bool showInFolder(const QString& path) override { return record("show " + path); }
    bool openFile(const QString& path) override { return record("open " + path); }

    QStringList calls;
    bool succeeds = true;

private:
    bool record(const QString& call) {
        calls << call;
        return succeeds;
    }
};

}  // namespace olvex::app::test
