#include "views/desktop_services.hpp"

namespace olvex::app {
namespace {

// Placeholder until the desktop integration lands: every request fails.
class NoDesktop final : public DesktopServices {
public:
    bool sendFileByEmail(const QString&) override { return false; }
    bool sendTextByEmail(const QString&) override { return false; }
    void copyFile(const QString&) override {}
    bool showInFolder(const QString&) override { return false; }
    bool openFile(const QString&) override { return false; }
};

DesktopServices* installed = nullptr;

}  // namespace

DesktopServices& desktopServices() {
    static NoDesktop none;
    return installed ? *installed : none;
}

void setDesktopServices(DesktopServices* services) { installed = services; }

}  // namespace olvex::app
