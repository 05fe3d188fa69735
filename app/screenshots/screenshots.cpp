// Renders every screen of olvex to PNG, offscreen, on a scripted core: no server, no keyring, no
// display. Each state is one function that sets up the app model and gives the widget to grab.
//
//     olvex_screenshots OUTDIR      writes OUTDIR/light/<state>.png and OUTDIR/dark/<state>.png
//
// A state whose widgets are still placeholders renders all the same; a state that cannot be set
// up (the scripted core never got the app where it should be) or a picture that cannot be written
// makes the run fail, naming it.

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QAbstractButton>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QAbstractItemView>
#include <QPalette>
#include <QSettings>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "bridge/testing/scripted_core.hpp"
#include "models/app_model.hpp"
#include "views/about_view.hpp"
#include "views/alert_dialog.hpp"
#include "views/browser_content.hpp"
#include "views/elided_label.hpp"
#include "views/info_sheet.hpp"
#include "views/log_view.hpp"
#include "views/logo.hpp"
#include "views/main_window.hpp"
#include "views/preview_dialog.hpp"
#include "views/site_editor.hpp"
#include "views/trust_sheet.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;

std::string ok(const Json& value) { return Json{{"ok", value}}.dump(); }
std::string failure(const char* code, const char* message, const std::optional<TrustPrompt>& trust = {}) {
    return Json{{"error", {{"code", code}, {"message", message}, {"trust", trust ? Json(*trust) : Json(nullptr)}}}}
        .dump();
}

Site makeSite(const char* id, const char* name, Protocol protocol, const char* host, std::uint16_t port,
              AuthKind auth = AuthKind::password) {
    return Site{QString::fromUtf8(id), QString::fromUtf8(name), protocol, QString::fromUtf8(host), port,
                QStringLiteral("deploy"), auth, QString(), std::nullopt, std::nullopt, false, std::nullopt};
}

const Site sftpSite = makeSite("s-web", "Web server", Protocol::sftp, "web.example.org", 22);
const Site ftpSite = makeSite("s-files", "Old files", Protocol::ftp, "files.example.org", 21);
const Site ftpsSite = makeSite("s-nas", "NAS", Protocol::ftpsExplicit, "nas.local", 21);

Entry entry(const char* name, EntryKind kind, std::optional<std::uint64_t> size, std::int64_t modified) {
    const QString n = QString::fromUtf8(name);
    return Entry{n, QStringLiteral("/a/b/") + n, kind, size, modified, kind == EntryKind::dir ? 040755u : 0100644u};
}

// Answers every later request of `method` with `reply`, whatever was set before.
void always(ScriptedCore& script, const std::string& method, std::string reply) {
    script.handle(method, [reply = std::move(reply)](const Json&) -> ScriptedCore::Reply { return reply; });
}

// Runs the event loop until `done` holds, for at most about `ms`; gives whether it held.
bool settle(const std::function<bool()>& done, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    for (int step = 0; step < ms / 5 && !done() && !deadline.hasExpired(); ++step) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// Lets posted work, background calls and layouts finish.
void quiet(QThreadPool& pool) {
    for (int round = 0; round < 4; ++round) {
        pool.waitForDone(5000);
        settle([] { return false; }, 50);
    }
}

// One app on a scripted core, with its own folders, settings, memory store and pool.
class Stage {
public:
    explicit Stage(QList<Site> sites, QStringList arguments = {}) : sites_(std::move(sites)) {
        pool_->setMaxThreadCount(16);
        always(script, "open", R"({"ok":7})");
        always(script, "version", ok("0.4.0"));
        always(script, "sites.list", ok(Json(std::vector<Site>(sites_.begin(), sites_.end()))));
        always(script, "transfers.list", R"({"ok":[]})");
        script.handle("defaultPort", [](const Json& request) -> ScriptedCore::Reply {
            const std::string protocol = request["params"].value("protocol", "");
            return ok(protocol == "sftp" ? 22 : protocol == "ftpsImplicit" ? 990 : 21);
        });
        always(script, "connect", R"({"ok":{"conn":3,"encrypted":true}})");
        always(script, "conn.home", ok("/home/deploy"));
        always(script, "conn.list", R"({"ok":[]})");
        always(script, "conn.log", R"({"ok":[]})");
        always(script, "sites.connectLog", R"({"ok":[]})");
        always(script, "conn.release", R"({"ok":null})");
        always(script, "conn.disconnect", R"({"ok":null})");
        arguments_ = std::move(arguments);
    }

    ~Stage() {
        window.reset();
        releaseConnect();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app.reset();
        pool_->waitForDone();
    }

    // Opens the app and its window; false when the app could not start.
    bool open() {
        Platform p;
        p.arguments = arguments_;
        p.tempRoot = dir_.filePath(QStringLiteral("tmp"));
        QDir().mkpath(p.tempRoot);
        p.dataRoot = dir_.filePath(QStringLiteral("data"));
        p.settings = [file = dir_.filePath(QStringLiteral("settings.ini"))] {
            return std::make_unique<QSettings>(file, QSettings::IniFormat);
        };
        p.secretStore = [](bool) { return std::make_shared<MemorySecretStore>(); };
        p.gate = std::make_shared<FileAccessGate>();
        p.fatal = [this](const QString& text) { fatal_ = text; };
        p.pool = pool_;
        p.api = script.api();
        app = std::make_unique<AppModel>(std::move(p));
        if (!fatal_.isEmpty()) {
            std::fprintf(stderr, "screenshots: %s\n", fatal_.toLocal8Bit().constData());
            return false;
        }
        window = std::make_unique<MainWindow>(*app);
        window->resize(1180, 760);
        window->show();
        quiet(*pool_);
        return true;
    }

    // Selects `site` and connects its browser, waiting for the phase it reaches. A connect that
    // is held never ends while the stage lasts: then only the event loop is given time.
    BrowserModel* connect(const Site& site, Phase::Kind reaches) {
        const bool held = reaches == Phase::Kind::connecting;
        BrowserModel* browser = app->browser(site);
        app->setSelection(site.id);
        settle([] { return false; }, 100);
        if (browser->phase().kind != reaches && !browser->attempted()) (void)browser->connect();
        settle([&] { return browser->phase().kind == reaches; });
        if (held) {
            settle([] { return false; }, 200);
        } else {
            quiet(*pool_);
        }
        return browser->phase().kind == reaches ? browser : nullptr;
    }

    // "connect" waits until the stage ends, so the pane stays in its connecting phase.
    void holdConnect() {
        script.handle("connect", [held = held_](const Json&) -> ScriptedCore::Reply {
            for (int step = 0; step < 6000 && held->load(); ++step)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return failure("cancelled", "cancelled");
        });
    }
    void releaseConnect() { held_->store(false); }

    QThreadPool& pool() { return *pool_; }

    ScriptedCore script;
    std::unique_ptr<AppModel> app;
    std::unique_ptr<MainWindow> window;

private:
    QList<Site> sites_;
    QStringList arguments_;
    QTemporaryDir dir_;
    QString fatal_;
    std::shared_ptr<QThreadPool> pool_ = std::make_shared<QThreadPool>();
    std::shared_ptr<std::atomic<bool>> held_ = std::make_shared<std::atomic<bool>>(true);
};

// A dialog of type D that is up, the one `preferred` gives when it has one.
template <class D>
D* shownDialog(D* preferred = nullptr) {
    if (preferred) return preferred;
    for (QWidget* w : QApplication::allWidgets())
        if (auto* d = qobject_cast<D*>(w); d && d->isVisible()) return d;
    return nullptr;
}

// ---- the states ----

using Shot = std::function<QWidget*(Stage&)>;

QWidget* sidebarEmpty(Stage& stage) { return stage.window.get(); }

// The plain FTP site connects, starts at "/a/b" and lists `listing` there.
void scriptFolder(Stage& stage, const QList<Entry>& listing) {
    always(stage.script, "connect", R"({"ok":{"conn":3,"encrypted":false}})");
    always(stage.script, "conn.home", ok("/a/b"));
    always(stage.script, "conn.list", ok(Json(std::vector<Entry>(listing.begin(), listing.end()))));
}

QWidget* plainFtpFolder(Stage& stage, InspectorTab tab) {
    const QList<Entry> listing{
        entry("assets", EntryKind::dir, std::nullopt, 1760000000),
        entry("releases", EntryKind::dir, std::nullopt, 1761200000),
        entry("index.html", EntryKind::file, 18432, 1762000000),
        entry("logo.svg", EntryKind::file, 5120, 1755000000),
        entry("notes.txt", EntryKind::file, 2048, 1763000000),
        entry("site-backup.tar.gz", EntryKind::file, 734003200, 1750000000),
    };
    scriptFolder(stage, listing);
    const std::vector<LogLine> log{
        {1763000000000, LogDirection::info, QStringLiteral("Connected to files.example.org:21")},
        {1763000000010, LogDirection::received, QStringLiteral("220 (vsFTPd 3.0.3)")},
        {1763000000020, LogDirection::sent, QStringLiteral("USER deploy")},
        {1763000000030, LogDirection::received, QStringLiteral("331 Please specify the password.")},
        {1763000000040, LogDirection::sent, QStringLiteral("PASS ****")},
        {1763000000050, LogDirection::received, QStringLiteral("230 Login successful.")},
        {1763000000060, LogDirection::sent, QStringLiteral("PWD")},
        {1763000000070, LogDirection::received, QStringLiteral("257 \"/a/b\" is the current directory")},
        {1763000000080, LogDirection::sent, QStringLiteral("PASV")},
        {1763000000090, LogDirection::received, QStringLiteral("227 Entering Passive Mode (127,0,0,1,195,80).")},
        {1763000000100, LogDirection::sent, QStringLiteral("MLSD /a/b")},
        {1763000000110, LogDirection::received, QStringLiteral("150 Here comes the directory listing.")},
        {1763000000120, LogDirection::received, QStringLiteral("226 Directory send OK.")},
    };
    always(stage.script, "conn.log", ok(Json(log)));
    stage.app->setInspectorTab(tab);
    stage.app->setInspectorShown(true);
    if (!stage.connect(ftpSite, Phase::Kind::ready)) return nullptr;
    if (tab == InspectorTab::log) {
        // The transcript refreshes on a timer; the first pass ran while the site still connected.
        auto* lines = stage.window->findChild<LogView*>();
        if (!lines) return nullptr;
        const auto shown = [lines] {
            for (auto* list : lines->findChildren<QAbstractItemView*>())
                if (list->model() && list->model()->rowCount() > 0) return true;
            return false;
        };
        if (!settle(shown)) return nullptr;
        quiet(stage.pool());
    }
    return stage.window.get();
}

QWidget* paneIdle(Stage& stage) {
    BrowserModel* browser = stage.connect(sftpSite, Phase::Kind::ready);
    if (!browser) return nullptr;
    browser->disconnect();
    quiet(stage.pool());
    return stage.window.get();
}

QWidget* paneConnecting(Stage& stage) {
    stage.holdConnect();
    return stage.connect(sftpSite, Phase::Kind::connecting) ? stage.window.get() : nullptr;
}

QWidget* paneFailed(Stage& stage) {
    always(stage.script, "connect", failure("auth_failed", "authentication failed"));
    return stage.connect(sftpSite, Phase::Kind::failed) ? stage.window.get() : nullptr;
}

// The trust sheet the pane shows for `prompt`; built here when the pane shows none.
QWidget* trustForm(Stage& stage, const Site& site, const TrustPrompt& prompt) {
    const char* code = "host_key_unknown";
    if (std::holds_alternative<CertificatePrompt>(prompt)) {
        code = "certificate_untrusted";
    } else if (std::get<HostKeyPrompt>(prompt).expected) {
        code = "host_key_changed";
    }
    always(stage.script, "connect", failure(code, "the server's identity needs a decision", prompt));
    BrowserModel* browser = stage.connect(site, Phase::Kind::failed);
    if (!browser || !browser->trust()) return nullptr;
    if (auto* shown = shownDialog<TrustSheet>()) return shown;
    auto* sheet = new TrustSheet(*browser->trust(), TrustSheetActions{[] {}, [] {}, [] {}}, stage.window.get());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->show();
    quiet(stage.pool());
    return sheet;
}

QWidget* trustNewKey(Stage& stage) {
    return trustForm(stage, sftpSite,
                     HostKeyPrompt{QStringLiteral("ssh-ed25519"),
                                   QStringLiteral("SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s"), std::nullopt});
}

QWidget* trustChangedKey(Stage& stage) {
    Site pinned = sftpSite;
    pinned.hostKeySha256 = QStringLiteral("SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
    return trustForm(stage, pinned,
                     HostKeyPrompt{QStringLiteral("ssh-ed25519"),
                                   QStringLiteral("SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s"),
                                   pinned.hostKeySha256});
}

QWidget* trustCertificate(Stage& stage) {
    return trustForm(stage, ftpsSite,
                     CertificatePrompt{QStringLiteral("3F:9C:0A:11:42:7B:D2:5E:90:AB:CD:EF:01:23:45:67:89:AB:CD:EF:"
                                                      "01:23:45:67:89:AB:CD:EF:01:23:45:67"),
                                       QStringLiteral("CN=nas.local"), QStringLiteral("CN=nas.local"),
                                       QStringLiteral("self-signed certificate"), 1798761600});
}

QWidget* editorFor(Stage& stage, const SiteDraft& draft) {
    stage.app->setEditor(draft);
    quiet(stage.pool());
    return shownDialog<SiteEditorView>(stage.window->editorDialog());
}

QWidget* editorNewSftpKey(Stage& stage) {
    always(stage.script, "keys.public",
                        ok("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk1Q9v2Rj0xq0n2m8c6Zb9Jm1v4kQ2G7c5X1sT0aY3b olvex"));
    SiteDraft draft;
    draft.name = QStringLiteral("Build box");
    draft.host = QStringLiteral("build.example.org");
    draft.username = QStringLiteral("deploy");
    draft.auth = AuthKind::key;
    draft.privateKey = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\n(sample)\n-----END OPENSSH PRIVATE KEY-----\n");
    return editorFor(stage, draft);
}

QWidget* editorFtp(Stage& stage) {
    SiteDraft draft;
    draft.name = QStringLiteral("Old files");
    draft.setProtocol(Protocol::ftp, stage.script.api());
    draft.host = QStringLiteral("files.example.org");
    draft.username = QStringLiteral("deploy");
    return editorFor(stage, draft);
}

QWidget* editorSaved(Stage& stage) { return editorFor(stage, SiteDraft::fromSite(sftpSite, stage.script.api())); }

// Names that would read as another type if their bidi controls were obeyed: the table and the
// transfers list show the controls as escapes, and the icons follow the real extensions.
QWidget* spoofingNames(Stage& stage) {
    const QList<Entry> listing{
        entry("assets", EntryKind::dir, std::nullopt, 1760000000),
        entry("\u202Etxt.exe", EntryKind::file, 73728, 1762000000),
        entry("rtl\u202Egnp.sh", EntryKind::file, 912, 1762100000),
        entry("invoice\u2067fdp.exe\u2069", EntryKind::file, 40960, 1762200000),
        entry("\u05D3\u05D5\u05D7 \u05E9\u05E0\u05EA\u05D9.pdf", EntryKind::file, 2097152, 1763000000),
        entry("notes.txt", EntryKind::file, 2048, 1763000000),
    };
    scriptFolder(stage, listing);
    TransferItem download{1, ftpSite.id, TransferDirection::download, listing[1].path,
                          QStringLiteral("/tmp/") + listing[1].name, listing[1].name, false, 73728, 73728, 0,
                          TransferState{TransferState::Type::done, {}, {}}, std::nullopt};
    stage.app->setTransfers({download});
    stage.app->setInspectorTab(InspectorTab::transfers);
    stage.app->setInspectorShown(true);
    if (!stage.connect(ftpSite, Phase::Kind::ready)) return nullptr;
    return stage.window.get();
}

QWidget* infoSheet(Stage& stage) {
    BrowserModel* browser = stage.connect(ftpSite, Phase::Kind::ready);
    if (!browser) return nullptr;
    auto* sheet = new InfoSheet(entry("site-backup.tar.gz", EntryKind::file, 734003200, 1750000000), browser,
                                stage.window.get());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
    quiet(stage.pool());
    return sheet;
}

QWidget* deleteServer(Stage& stage) {
    stage.app->setSelection(sftpSite.id);
    stage.app->setSiteToDelete(sftpSite);
    quiet(stage.pool());
    return stage.window->deleteAlert();
}

QWidget* deleteEntry(Stage& stage) {
    if (!stage.connect(ftpSite, Phase::Kind::ready)) return nullptr;
    auto* content = stage.window->findChild<BrowserContent*>();
    if (!content) return nullptr;
    content->askDelete({entry("notes.txt", EntryKind::file, 2048, 1763000000)});
    quiet(stage.pool());
    return shownDialog<AlertDialog>();
}

// The files the preview states show, written once into a folder that lasts the run.
QString sampleFile(const QString& name) {
    static QTemporaryDir folder;
    const QString path = folder.filePath(name);
    if (QFile::exists(path)) return path;
    if (name.endsWith(QStringLiteral(".png"))) {
        // A small gradient with a disc: something a person recognises as a picture at a glance.
        QImage image(480, 320, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const int dx = x - 240, dy = y - 160;
                const bool disc = dx * dx + dy * dy < 90 * 90;
                image.setPixel(x, y, disc ? qRgb(255, 196, 40) : qRgb(40 + x / 4, 90 + y / 4, 200));
            }
        image.save(path);
    } else if (QFile file(path); file.open(QIODevice::WriteOnly)) {
        file.write("Release notes\n=============\n\n"
                   "- Uploads resume where they stopped.\n"
                   "- The log copies exactly what it shows.\n"
                   "- Plain FTP sites are marked \"Not encrypted\".\n");
    }
    return path;
}

QWidget* previewOf(Stage& stage, const QString& name) {
    auto* dialog = new PreviewDialog(sampleFile(name), stage.window.get());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    quiet(stage.pool());
    return dialog;
}

QWidget* previewText(Stage& stage) { return previewOf(stage, QStringLiteral("notes.txt")); }
QWidget* previewImage(Stage& stage) { return previewOf(stage, QStringLiteral("photo.png")); }

QWidget* about(Stage& stage) {
    stage.app->setShowAbout(true);
    quiet(stage.pool());
    return shownDialog<AboutView>(stage.window->aboutDialog());
}

QWidget* settings(Stage& stage) {
    stage.window->settingsAction()->trigger();
    quiet(stage.pool());
    return shownDialog<SettingsView>(stage.window->settingsDialog());
}

struct State {
    const char* name;
    bool withSites;
    QStringList arguments;
    Shot shot;
};

const QList<State>& states() {
    static const QList<State> all{
        {"sidebar-empty", false, {}, sidebarEmpty},
        {"folder-plain-ftp-transfers", true, {QStringLiteral("-UITestFakeTransfers")},
         [](Stage& s) { return plainFtpFolder(s, InspectorTab::transfers); }},
        {"folder-log", true, {}, [](Stage& s) { return plainFtpFolder(s, InspectorTab::log); }},
        {"pane-idle", true, {}, paneIdle},
        {"pane-connecting", true, {}, paneConnecting},
        {"pane-failed", true, {}, paneFailed},
        {"trust-new-key", true, {}, trustNewKey},
        {"trust-changed-key", true, {}, trustChangedKey},
        {"trust-certificate", true, {}, trustCertificate},
        {"editor-new-sftp-key", true, {}, editorNewSftpKey},
        {"editor-ftp", true, {}, editorFtp},
        {"editor-saved-site", true, {}, editorSaved},
        {"folder-spoofing-names", true, {}, spoofingNames},
        {"info-sheet", true, {}, infoSheet},
        {"delete-server", true, {}, deleteServer},
        {"delete-entry", true, {}, deleteEntry},
        {"preview-text", true, {}, previewText},
        {"preview-image", true, {}, previewImage},
        {"about", true, {}, about},
        {"settings", true, {}, settings},
    };
    return all;
}

QPalette darkPalette() {
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2e), base(0x1e, 0x1e, 0x20), text(0xec, 0xec, 0xee);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3d));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x4d, 0xa3, 0xff));
    p.setColor(QPalette::Light, QColor(0x4a, 0x4a, 0x4d));
    p.setColor(QPalette::Midlight, QColor(0x3f, 0x3f, 0x42));
    p.setColor(QPalette::Mid, QColor(0x33, 0x33, 0x36));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    p.setColor(QPalette::Shadow, Qt::black);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x6e, 0x6e, 0x73));
    return p;
}

// ---- what a reviewer would flag ----

// A label or button narrower than its text, so part of it is cut off. Labels that wrap, and
// ElidedLabel, which shortens its text with "…" on purpose, are left out.
QString clippedText(QWidget* widget) {
    if (qobject_cast<ElidedLabel*>(widget)) return {};
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (label->wordWrap() || label->text().isEmpty() || label->textFormat() != Qt::PlainText) return {};
        const QFontMetrics metrics(label->font());
        int needed = 0;
        for (const QString& line : label->text().split(QLatin1Char('\n')))
            needed = std::max(needed, metrics.horizontalAdvance(line));
        return label->contentsRect().width() - 2 * label->margin() - label->indent() < needed ? label->text()
                                                                                               : QString();
    }
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        if (button->text().isEmpty()) return {};
        return button->width() < button->minimumSizeHint().width() ? button->text() : QString();
    }
    return {};
}

// An icon-only button whose icon draws nothing.
bool blankIcon(QWidget* widget) {
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (!button || !button->text().isEmpty() || button->icon().isNull()) return false;
    const QImage image = button->icon()
                             .pixmap(button->iconSize(), button->devicePixelRatio(),
                                     button->isEnabled() ? QIcon::Normal : QIcon::Disabled)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0) return false;
    return true;
}

// The faults of `shown` as it is rendered, one line each; none when it looks right.
QStringList flaws(QWidget* shown) {
    QStringList found;
    QList<QWidget*> widgets = shown->findChildren<QWidget*>();
    widgets.prepend(shown);
    for (QWidget* widget : widgets) {
        if (!widget->isVisibleTo(shown) && widget != shown) continue;
        const QString name = widget->objectName().isEmpty() ? widget->accessibleName() : widget->objectName();
        const QString where = QString::fromLatin1(widget->metaObject()->className()) + QLatin1Char(' ') + name;
        if (const QString text = clippedText(widget); !text.isEmpty())
            found << QStringLiteral("clipped text \u201C%1\u201D in %2").arg(text, where);
        if (blankIcon(widget)) found << QStringLiteral("blank icon in %1").arg(where);
    }
    return found;
}

// Renders every state in `palette` into `folder`; gives the number of states that failed.
int renderAll(const QString& folder, const QPalette& palette) {
    QApplication::setPalette(palette);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "screenshots: cannot make %s\n", folder.toLocal8Bit().constData());
        return 1;
    }
    int failed = 0;
    for (const State& state : states()) {
        Stage stage(state.withSites ? QList<Site>{sftpSite, ftpSite, ftpsSite} : QList<Site>{}, state.arguments);
        QWidget* shown = stage.open() ? state.shot(stage) : nullptr;
        const QString file = QDir(folder).filePath(QString::fromLatin1(state.name) + QStringLiteral(".png"));
        if (!shown) {
            std::fprintf(stderr, "screenshots: %s: the app did not reach this state\n", state.name);
            ++failed;
            continue;
        }
        if (!shown->grab().save(file)) {
            std::fprintf(stderr, "screenshots: cannot write %s\n", file.toLocal8Bit().constData());
            ++failed;
            continue;
        }
        if (const QStringList found = flaws(shown); !found.isEmpty()) {
            for (const QString& flaw : found)
                std::fprintf(stderr, "screenshots: %s: %s\n", file.toLocal8Bit().constData(), flaw.toLocal8Bit().constData());
            ++failed;
        }
        std::printf("%s\n", file.toLocal8Bit().constData());
    }
    return failed;
}

}  // namespace
}  // namespace olvex::app

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: olvex_screenshots OUTDIR\n");
        return 2;
    }
    // Nothing of the user's own (settings, download folder, keyring) may reach a picture.
    QTemporaryDir home;
    if (!home.isValid()) return 2;
    ::setenv("HOME", home.path().toLocal8Bit().constData(), 1);
    for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const QString dir = home.filePath(QString::fromLatin1(xdg));
        QDir().mkpath(dir);
        ::setenv(xdg, dir.toLocal8Bit().constData(), 1);
    }
    const QString runtime = home.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ::setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    QCoreApplication::setOrganizationName(QStringLiteral("olvex"));
    QCoreApplication::setApplicationName(QStringLiteral("olvex"));
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setWindowIcon(olvex::app::olvexLogo());

    const QDir out(QString::fromLocal8Bit(argv[1]));
    const QPalette light = QApplication::style()->standardPalette();
    int failed = olvex::app::renderAll(out.filePath(QStringLiteral("light")), light);
    failed += olvex::app::renderAll(out.filePath(QStringLiteral("dark")), olvex::app::darkPalette());
    return failed == 0 ? 0 : 1;
}
