// The app tests' entry: a QApplication for the whole run (the views need one), and a private home. Nothing a test
// does may reach the user's real home folder, settings or keyring, so HOME and the XDG folders
// point into a temporary folder that goes at the end.

#include <QApplication>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::string home = (fs::temp_directory_path() / "olvex-app-home-XXXXXX").string();
    if (!::mkdtemp(home.data())) return 2;
    ::setenv("HOME", home.c_str(), 1);
    for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const std::string dir = home + "/" + xdg;
        fs::create_directories(dir);
        ::setenv(xdg, dir.c_str(), 1);
    }

    // Headless, also when ctest lists the tests (its listing run gets no environment of ours).
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    int rc = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return rc;
}
