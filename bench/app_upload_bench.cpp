// app_upload_bench: many small files uploaded at once into one fresh remote folder, two ways, in
// alternating rounds of one run against a real server:
//   app   the app's models, headless: a BrowserModel shows the folder and AppModel.upload gets the
//         files, as a drop on the table does; the round ends when every upload is done in the
//         model and the browser, listing the folder again, shows every file;
//   door  the core's door alone, on a core of its own: one "transfers.upload" per file, then
//         "changes" until every upload is done.
// Each round uploads into a new folder; the rounds alternate which way goes first. Prints every
// round, the medians and their ratio (app / door), and the process's resident memory.
//
//   app_upload_bench ENV_FILE [FILES] [ROUNDS] [PROTOCOL]
//
// ENV_FILE  the env file `tests/peers/peers start DIR` writes (DIR/env): host, ports, user, password
// FILES     files per round (1000); each holds 4 KiB
// ROUNDS    rounds of each way (5)
// PROTOCOL  sftp (default) | ftp | ftpsExplicit
//
// The password comes from the servers' throw-away account; nothing here is meant for a real server.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridge/envelope.hpp"
#include "models/app_model.hpp"

namespace {

using namespace olvex::app;

[[noreturn]] void die(const QString& why) {
    std::fprintf(stderr, "app_upload_bench: %s\n", why.toLocal8Bit().constData());
    std::exit(1);
}

std::map<std::string, std::string> readEnv(const std::string& path) {
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    if (!in) die(QStringLiteral("cannot read %1 (start the servers with tests/peers/peers start DIR)")
                     .arg(QString::fromStdString(path)));
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    return out;
}

// Runs the event loop until `done` holds; dies after `seconds`.
template <class Pred>
void waitUntil(Pred done, const char* what, int seconds = 600) {
    QDeadlineTimer deadline(seconds * 1000);
    while (!done()) {
        if (deadline.hasExpired()) die(QStringLiteral("timed out waiting for %1").arg(QLatin1String(what)));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
}

template <class T>
void wait(const Pending<T>& pending, const char* what) {
    waitUntil([&] { return pending.isFinished(); }, what);
}

double rssMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Bench {
    Site site;
    SiteSecrets secrets;
    QList<QUrl> urls;
    QStringList locals;
    QString base;  // the remote folder the rounds' folders go in
    AppModel* app = nullptr;
    BrowserModel* browser = nullptr;
    std::uint64_t door = 0;  // the door's own core

    // Seconds until every file is done and the browser lists them all.
    double appRound(const QString& folder) {
        if (auto made = browser->connection()->mkdir(folder); !made) die(QStringLiteral("mkdir: ") + made.error().message);
        wait(browser->load(folder), "the folder's listing");
        if (browser->path() != folder || !browser->entries().isEmpty()) die(QStringLiteral("cannot open ") + folder);
        const qsizetype finishedBefore = app->finishedIDs().size();
        const qsizetype files = urls.size();
        QElapsedTimer timer;
        timer.start();
        wait(app->upload(urls, folder, site), "the uploads' requests");
        waitUntil([&] { return app->finishedIDs().size() - finishedBefore >= files; }, "the uploads");
        waitUntil([&] { return !browser->loading() && browser->entries().size() == files; }, "the last listing");
        const double seconds = timer.nsecsElapsed() / 1e9;
        for (const TransferItem& t : app->transfers())
            if (t.remote.startsWith(folder + u'/') && t.state.type != TransferState::Type::done)
                die(QStringLiteral("an upload ended ") + t.state.message);
        return seconds;
    }

    // Seconds until the door reports every file done.
    double doorRound(const QString& folder) {
        const CoreApi api;
        auto conn = call<Opened>(api, door, "connect", {{"siteId", site.id}, {"secrets", secrets}});
        if (!conn) die(QStringLiteral("door connect: ") + conn.error().message);
        if (auto made = call(api, door, "conn.mkdir", {{"conn", conn->conn}, {"path", folder}}); !made)
            die(QStringLiteral("door mkdir: ") + made.error().message);
        (void)call(api, door, "conn.release", {{"conn", conn->conn}});

        QElapsedTimer timer;
        timer.start();
        std::set<std::uint64_t> ids;
        for (const QString& local : locals) {
            auto id = call<std::uint64_t>(api, door, "transfers.upload",
                                          {{"siteId", site.id},
                                           {"secrets", secrets},
                                           {"local", local},
                                           {"remote", folder + u'/' + local.section(u'/', -1)},
                                           {"collision", Collision::rename}});
            if (!id) die(QStringLiteral("door upload: ") + id.error().message);
            ids.insert(*id);
        }
        std::size_t done = 0;
        QDeadlineTimer deadline(600 * 1000);
        while (done < ids.size()) {
            if (deadline.hasExpired()) die(QStringLiteral("timed out waiting for the door's uploads"));
            auto items = call<QList<TransferItem>>(api, door, "changes", {{"timeoutMs", 1000}});
            if (!items) die(QStringLiteral("door changes: ") + items.error().message);
            for (const TransferItem& t : *items) {
                if (!ids.contains(t.id)) continue;
                if (t.state.type == TransferState::Type::done) ++done;
                else if (!isActive(t.state)) die(QStringLiteral("a door upload ended ") + t.state.message);
            }
        }
        return timer.nsecsElapsed() / 1e9;
    }
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication qapp(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: app_upload_bench ENV_FILE [FILES] [ROUNDS] [PROTOCOL]\n");
        return 2;
    }
    const auto env = readEnv(argv[1]);
    const int files = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string protocolName = argc > 4 ? argv[4] : "sftp";
    const auto protocol = fromRawValue<Protocol>(QString::fromStdString(protocolName));
    if (files < 1 || rounds < 1 || !protocol) die(QStringLiteral("bad arguments"));
    const auto value = [&](const char* key) {
        const auto it = env.find(key);
        if (it == env.end()) die(QStringLiteral("the env file has no ") + QLatin1String(key));
        return QString::fromStdString(it->second);
    };
    const char* portKey = *protocol == Protocol::sftp           ? "SSH_PORT"
                          : *protocol == Protocol::ftpsExplicit ? "FTPS_EXPLICIT_PORT"
                                                                : "FTP_PORT";

    // The files, on tmpfs when there is one.
    QTemporaryDir work(QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/olvex-app-bench-XXXXXX")
                                                                  : QDir::tempPath() + "/olvex-app-bench-XXXXXX");
    if (!work.isValid()) die(QStringLiteral("no work folder"));
    Bench bench;
    QDir(work.path()).mkpath(QStringLiteral("src"));
    for (int i = 0; i < files; ++i) {
        const QString path = work.filePath(QStringLiteral("src/f%1.bin").arg(i, 5, 10, QLatin1Char('0')));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(4096, char('a' + i % 26))) != 4096)
            die(QStringLiteral("cannot write ") + path);
        bench.locals << path;
        bench.urls << QUrl::fromLocalFile(path);
    }

    Platform platform;
    platform.arguments = {QStringLiteral("app_upload_bench")};
    platform.tempRoot = work.filePath(QStringLiteral("tmp"));
    QDir(work.path()).mkpath(QStringLiteral("tmp"));
    platform.dataRoot = work.filePath(QStringLiteral("app"));
    platform.settings = [file = work.filePath(QStringLiteral("settings.ini"))] {
        return std::make_unique<QSettings>(file, QSettings::IniFormat);
    };
    platform.secretStore = [](bool) { return std::make_shared<MemorySecretStore>(); };
    platform.gate = std::make_shared<FileAccessGate>();
    platform.fatal = [](const QString& text) { die(text); };
    platform.pool = std::make_shared<QThreadPool>();
    platform.pool->setMaxThreadCount(16);
    AppModel app(std::move(platform));
    bench.app = &app;

    bench.secrets = SiteSecrets{value("PASSWORD"), std::nullopt, std::nullopt};
    Site site{QString(), QStringLiteral("bench"), *protocol, value("HOST"), std::uint16_t(value(portKey).toUInt()),
              value("USER"), AuthKind::password, QString(), std::nullopt, std::nullopt, false, std::nullopt};
    auto saved = app.core()->saveSite(site, bench.secrets);
    if (!saved) die(QStringLiteral("save: ") + saved.error().message);
    app.setSites(app.core()->sites());
    bench.browser = app.browser(*saved);
    wait(bench.browser->connect(), "the connect");
    if (bench.browser->trust()) wait(bench.browser->trustAndReconnect(), "the trusted connect");
    if (bench.browser->phase() != Phase::ready()) die(QStringLiteral("connect: ") + bench.browser->phase().message);
    bench.site = bench.browser->site();  // with its pinned key
    bench.base = bench.browser->path();

    // The door's own core, with the same site and pin.
    const CoreApi api;
    auto door = call<std::uint64_t>(api, std::nullopt, "open", {{"dataDir", work.filePath(QStringLiteral("door"))}});
    if (!door) die(QStringLiteral("door open: ") + door.error().message);
    bench.door = *door;
    Site doorSite = bench.site;
    doorSite.id.clear();
    auto doorSaved = call<Site>(api, bench.door, "sites.save", {{"site", doorSite}});
    if (!doorSaved) die(QStringLiteral("door save: ") + doorSaved.error().message);
    const Site appSite = bench.site;

    const QString run = uuidText().left(8).toLower();
    std::vector<double> appTimes, doorTimes;
    const double rssStart = rssMiB();
    std::printf("%d files of 4 KiB over %s, %d rounds of each way, alternating\n", files, protocolName.c_str(), rounds);
    for (int r = 0; r < rounds; ++r) {
        const auto appTurn = [&] {
            bench.site = appSite;
            const double s = bench.appRound(bench.base + QStringLiteral("/app-%1-%2").arg(run).arg(r));
            appTimes.push_back(s);
            std::printf("round %d  app   %7.3f s  (resident %.0f MiB)\n", r + 1, s, rssMiB());
        };
        const auto doorTurn = [&] {
            bench.site = *doorSaved;
            const double s = bench.doorRound(bench.base + QStringLiteral("/door-%1-%2").arg(run).arg(r));
            doorTimes.push_back(s);
            std::printf("round %d  door  %7.3f s\n", r + 1, s);
        };
        if (r % 2 == 0) {
            appTurn();
            doorTurn();
        } else {
            doorTurn();
            appTurn();
        }
        std::fflush(stdout);
    }
    const double a = median(appTimes), d = median(doorTimes);
    std::printf("median  app %.3f s  door %.3f s  app/door %.2f\n", a, d, a / d);
    std::printf("resident memory: %.0f MiB before the rounds, %.0f MiB after\n", rssStart, rssMiB());
    (void)call(api, bench.door, "close");
    return 0;
}
