// olvex: one window over one application model.
//
// Start-up: the application's names are set first, as the models' QSettings take theirs from them.
// The model opens the core on the data folder; when that fails the reason goes to stderr (and, on
// a real display, to a message box) and the process ends with status 1.
//
// Quitting: the window goes first, then the model, whose bridge sends "close" to the core and
// joins its threads once the last reference to the core is dropped. Background calls still under
// way hold references of their own, so the model's pool is drained, with a bounded wait, before
// the application object goes: no core teardown may run on a pool thread after it.

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>

#include <cstdio>
#include <memory>

#include "bridge/keyring/qt_keychain_backend.hpp"
#include "models/app_model.hpp"
#include "views/logo.hpp"
#include "views/main_window.hpp"

namespace {

// Long enough for a connect or a listing to reach its own deadline and return.
constexpr int poolDrainMs = 30000;

// Platforms that draw nowhere a person could see a message box.
bool hasRealDisplay() {
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void reportFatal(const QString& text) {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    if (!hasRealDisplay()) return;
    // The one blocking dialog of the app: there is no window yet for a sheet to hang from.
    QMessageBox box(QMessageBox::Critical, QStringLiteral("olvex"), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication::setOrganizationName(QStringLiteral("olvex"));
    QCoreApplication::setApplicationName(QStringLiteral("olvex"));
    // The desktop entry the windows belong to: a Wayland compositor matches them to it by this app
    // id. On X11 the match is by window class, the application name, which the entry names too.
    QGuiApplication::setDesktopFileName(QStringLiteral(OLVEX_APP_ID));
    QApplication application(argc, argv);
    // The icon the desktop entry names, from the icon theme; the logo built into the program when
    // olvex is not installed (or the theme has no such icon).
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral(OLVEX_APP_ID), olvex::app::olvexLogo()));

    using namespace olvex::app;
    // "-UITest" and "-UITestFakeTransfers" reach the model through the arguments Qt leaves alone.
    Platform platform = Platform::system([] { return std::make_unique<QtKeychainBackend>(); });
    auto fatal = std::make_shared<QString>();
    platform.fatal = [fatal](const QString& text) {
        if (fatal->isEmpty()) *fatal = text;
    };
    const std::shared_ptr<QThreadPool> pool = platform.pool;

    int status = 0;
    {
        auto model = std::make_unique<AppModel>(std::move(platform));
        std::unique_ptr<MainWindow> window;
        if (!fatal->isEmpty()) {
            reportFatal(*fatal);
            status = 1;
        } else {
            window = std::make_unique<MainWindow>(*model);
            window->show();
            status = QApplication::exec();
        }
        window.reset();
        // Panes replaced while the loop ran may still wait for their deferred delete.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    pool->waitForDone(poolDrainMs);
    return status;
}
