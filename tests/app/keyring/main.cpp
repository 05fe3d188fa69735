#include <gtest/gtest.h>

#include <QCoreApplication>

// The app's tests run with a QCoreApplication, as the app does: Qt's D-Bus, timers and queued
// calls to the main thread expect one.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
