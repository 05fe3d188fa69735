#pragma once

// What the model tests share: a platform whose every folder, setting and store is the test's own,
// a file gate that counts, bounded waits that keep the event loop running, and a scripted core's
// replies built from records.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QSettings>
#include <QThreadPool>
#include <QTimer>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/testing/scripted_core.hpp"
#include "models/app_model.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app::test {

// Counts starts and stops per URL.
class CountingGate final : public FileAccessGate {
public:
    bool start(const QUrl& url) override {
        std::lock_guard lock(mutex_);
        ++starts_[url.toString()];
        return true;
    }
    void stop(const QUrl& url) override {
        std::lock_guard lock(mutex_);
        ++stops_[url.toString()];
    }
    [[nodiscard]] int starts() const { return total(starts_); }
    [[nodiscard]] int stops() const { return total(stops_); }
    [[nodiscard]] int stops(const QUrl& url) const {
        std::lock_guard lock(mutex_);
        const auto it = stops_.find(url.toString());
        return it == stops_.end() ? 0 : it->second;
    }

private:
    int total(const std::map<QString, int>& m) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& [url, count] : m) n += count;
        return n;
    }
    mutable std::mutex mutex_;
    std::map<QString, int> starts_;
    std::map<QString, int> stops_;
};

// Runs the event loop until `done` holds, at most about `seconds`; gives whether it held.
template <class Pred>
[[nodiscard]] bool settle(Pred done, int seconds = 60) {
    QDeadlineTimer deadline(seconds * 1000);
    for (int step = 0; step < seconds * 200 && !done() && !deadline.hasExpired(); ++step) {
        // At most 5 ms per step, handling whatever arrives meanwhile.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// Runs the event loop until `pool` has no work left and what that work handed back to the main
// thread has run, deferred deletions included (as QTest::qWait does). A test that saw a request
// arrive waits here for its reply's effects; one that asserts a request never came waits here first.
[[nodiscard]] inline bool idle(QThreadPool& pool, int seconds = 60) {
    return settle(
        [&] {
            if (pool.activeThreadCount() > 0) return false;
            QCoreApplication::sendPostedEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return pool.activeThreadCount() == 0;
        },
        seconds);
}

template <class T>
[[nodiscard]] bool finishes(const Pending<T>& pending, int seconds = 60) {
    return settle([&] { return pending.isFinished(); }, seconds);
}

// The test's own machine: folders under `dir`, an ini settings file there, a recording store, a
// counting gate, a fatal handler that records, a pool of its own.
struct TestPlatform {
    TempDir dir;
    std::shared_ptr<RecordingSecretStore> store = std::make_shared<RecordingSecretStore>();
    std::shared_ptr<CountingGate> gate = std::make_shared<CountingGate>();
    std::shared_ptr<QThreadPool> pool = std::make_shared<QThreadPool>();
    std::vector<QString> fatals;
    std::vector<bool> storesMade;  // the uiTest flag of each store made

    TestPlatform() { pool->setMaxThreadCount(16); }
    ~TestPlatform() { pool->waitForDone(); }

    [[nodiscard]] QString settingsFile() const { return dir.qpath("settings.ini"); }

    [[nodiscard]] Platform make(QStringList arguments = {}, CoreApi api = {}) {
        Platform p;
        p.arguments = std::move(arguments);
        p.tempRoot = dir.qpath("tmp");
        std::filesystem::create_directories(dir.path() / "tmp");
        p.dataRoot = dir.qpath("data");
        p.settings = [file = settingsFile()] { return std::make_unique<QSettings>(file, QSettings::IniFormat); };
        p.secretStore = [this](bool uiTest) -> std::shared_ptr<SecretStore> {
            storesMade.push_back(uiTest);
            return store;
        };
        p.gate = gate;
        p.fatal = [this](const QString& text) { fatals.push_back(text); };
        p.pool = pool;
        p.api = std::move(api);
        return p;
    }
};

// Replies of a scripted core.
inline std::string okReply(const Json& value) { return Json{{"ok", value}}.dump(); }
inline std::string errorReply(const char* code, const char* message) {
    return Json{{"error", {{"code", code}, {"message", message}, {"trust", nullptr}}}}.dump();
}

// Answers every later request of `method` with `reply`, whatever was queued before.
inline void always(testing::ScriptedCore& script, const std::string& method, std::string reply) {
    script.handle(method, [reply](const Json&) -> testing::ScriptedCore::Reply { return reply; });
}

// A scripted core that opens, lists `sites`, has no transfers and connects to a home "/home/me".
inline void scriptBasics(testing::ScriptedCore& script, const QList<Site>& sites = {}) {
    script.answer("open", R"({"ok":7})");
    script.answer("sites.list", okReply(Json(std::vector<Site>(sites.begin(), sites.end()))));
    script.answer("transfers.list", R"({"ok":[]})");
    script.answer("connect", R"({"ok":{"conn":3,"encrypted":true}})");
    script.answer("conn.home", R"({"ok":"/home/me"})");
    script.answer("conn.release", R"({"ok":null})");
    script.answer("conn.disconnect", R"({"ok":null})");
}

inline Entry entry(const char* path, EntryKind kind = EntryKind::file) {
    QString p = QString::fromUtf8(path);
    return Entry{p.section(QLatin1Char('/'), -1), p, kind, std::nullopt, std::nullopt, std::nullopt};
}

inline Site scriptedSite(const char* id = "s1", Protocol protocol = Protocol::sftp) {
    return Site{QString::fromLatin1(id), QStringLiteral("Box"), protocol, QStringLiteral("box.test"), 22,
                QStringLiteral("me"), AuthKind::password, QString(), std::nullopt, std::nullopt, false, std::nullopt};
}

}  // namespace olvex::app::test
