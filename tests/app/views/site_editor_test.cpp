// The site editor on the real application model, over a script in front of the real core: the
// fields each draft shows, what each protocol and sign-in kind shows, the port filter, the key
// tools with their failures, and how Save, Return and Escape end it.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "models/app_model.hpp"
#include "models/helpers.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "views/alert_dialog.hpp"
#include "views/desktop_services.hpp"
#include "views/file_picker.hpp"
#include "views/key_file.hpp"
#include "views/site_editor.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

// Hands out the files a test chose and records each request.
class FakePicker final : public FilePicker {
public:
    void chooseUploads(QWidget*, bool, Done done) override {
        ADD_FAILURE() << "the editor asks for one file only";
        done({});
    }
    void chooseFile(QWidget*, Done done) override {
        ++fileRequests;
        done(next);
    }
    void chooseFolder(QWidget*, const QString&, Done done) override {
        ADD_FAILURE() << "the editor asks for no folder";
        done({});
    }

    QList<QUrl> next;
    int fileRequests = 0;
};

class FakeDesktop final : public DesktopServices {
public:
    bool sendFileByEmail(const QString&) override { return false; }
    bool sendTextByEmail(const QString& body) override {
        mailed << body;
        return mailStarts;
    }
    void copyFile(const QString&) override {}
    bool showInFolder(const QString&) override { return false; }
    bool openFile(const QString&) override { return false; }

    QStringList mailed;
    bool mailStarts = true;
};

const QString encryptedKey = QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nENCRYPTED\n-----END OPENSSH PRIVATE KEY-----\n");
const char* encryptedMessage = "the private key is encrypted: enter its passphrase";

class SiteEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = std::make_unique<AppModel>(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());
        setFilePicker(&picker);
        setDesktopServices(&desktop);
        QGuiApplication::clipboard()->clear();
    }
    void TearDown() override {
        editor.reset();
        setFilePicker(nullptr);
        setDesktopServices(nullptr);
    }

    SiteEditorView& open(SiteDraft draft = {}) {
        editor = std::make_unique<SiteEditorView>(*model, std::move(draft));
        editor->open();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(editor.get()));
        return *editor;
    }

    template <class T = QWidget>
    T* byId(const char* id) const {
        T* found = editor->findChild<T*>(QLatin1String(id));
        EXPECT_TRUE(found) << id;
        return found;
    }
    // A control by its accessible name, among the shown ones when several carry it.
    template <class T = QAbstractButton>
    T* byName(const QString& name) const {
        T* hidden = nullptr;
        for (T* w : editor->findChildren<T*>()) {
            if (w->accessibleName() != name) continue;
            if (w->isVisible()) return w;
            hidden = w;
        }
        EXPECT_TRUE(hidden) << name.toStdString();
        return hidden;
    }
    QLineEdit* passphrase() const { return byName<QLineEdit>(QStringLiteral("Passphrase")); }

    void click(QAbstractButton* button) const {
        ASSERT_TRUE(button);
        ASSERT_TRUE(button->isVisible() && button->isEnabled()) << button->accessibleName().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    void chooseProtocol(const char* label) const {
        auto* combo = byId<QComboBox>("siteProtocol");
        const int target = combo->findText(QLatin1String(label));
        ASSERT_GE(target, 0);
        combo->setFocus();
        // The keyboard moves one option per press, as the user would.
        for (int step = 0; step < 4 && combo->currentIndex() != target; ++step)
            QTest::keyClick(combo, combo->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
        ASSERT_EQ(combo->currentIndex(), target);
    }
    static void retype(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
    }
    void fillValid() const {
        retype(byId<QLineEdit>("siteHost"), QStringLiteral("box.test"));
        retype(byId<QLineEdit>("siteUser"), QStringLiteral("me"));
    }

    // The failure alert over the editor, once it is up.
    AlertDialog* alert() const {
        AlertDialog* up = nullptr;
        (void)settle([&] {
            for (AlertDialog* a : editor->findChildren<AlertDialog*>())
                if (a->isVisible()) up = a;
            return up != nullptr;
        });
        return up;
    }
    QStringList visibleLabelTexts() const {
        QStringList texts;
        for (const QLabel* label : editor->findChildren<QLabel*>())
            if (label->isVisible()) texts << label->text();
        return texts;
    }
    bool shown(const char* id) const { return byId(id) && byId(id)->isVisible(); }

    TestPlatform platform;
    // Unscripted methods reach the real core: keys and sites need no server.
    ScriptedCore script{CoreApi{}};
    std::unique_ptr<AppModel> model;
    FakePicker picker;
    FakeDesktop desktop;
    std::unique_ptr<SiteEditorView> editor;
};

TEST_F(SiteEditorTest, ANewSiteStartsFromTheNewSiteDraft) {
    SiteEditorView& e = open();
    EXPECT_EQ(e.windowTitle(), "Add server");
    EXPECT_EQ(e.minimumSize(), QSize(460, 500));
    EXPECT_EQ(byId<QLineEdit>("siteName")->text(), "");
    EXPECT_EQ(byId<QLineEdit>("siteName")->placeholderText(), "My server");
    auto* combo = byId<QComboBox>("siteProtocol");
    QStringList options;
    for (int i = 0; i < combo->count(); ++i) options << combo->itemText(i);
    EXPECT_EQ(options, (QStringList{"SFTP", "FTPS", "FTPS (implicit)", "FTP"}));
    EXPECT_EQ(combo->currentText(), "SFTP");
    EXPECT_EQ(byId<QLineEdit>("siteHost")->placeholderText(), "example.com");
    EXPECT_EQ(byId<QLineEdit>("sitePort")->text(), "22");
    EXPECT_EQ(byId<QLineEdit>("siteUser")->text(), "");
    EXPECT_TRUE(shown("siteAuth"));
    EXPECT_TRUE(byName(QStringLiteral("Password"))->isChecked());
    EXPECT_FALSE(byName(QStringLiteral("SSH key"))->isChecked());
    EXPECT_TRUE(shown("sitePassword"));
    EXPECT_EQ(byId<QLineEdit>("sitePassword")->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(shown("plainFtpWarning"));
    EXPECT_FALSE(shown("generateKey"));
    EXPECT_FALSE(shown("publicKeyLine"));
    EXPECT_FALSE(byName<QLineEdit>(QStringLiteral("Start folder"))->isVisible());
    EXPECT_FALSE(e.advanced());

    auto* save = byId<QPushButton>("saveSite");
    EXPECT_EQ(save->text(), "Save");
    EXPECT_TRUE(save->isDefault());
    EXPECT_FALSE(save->isEnabled());
    EXPECT_EQ(byName(QStringLiteral("Cancel"))->objectName(), "");

    for (const QLabel* label : e.findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    for (const QWidget* w : e.findChildren<QWidget*>()) {
        if (w->focusPolicy() == Qt::NoFocus || w->isWindow()) continue;
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
}

TEST_F(SiteEditorTest, TabReachesEveryShownControlInOrder) {
    struct Case {
        const char* name;
        AuthKind auth;
        QStringList order;
    };
    const Case cases[] = {
        {"password",
         AuthKind::password,
         {"Name", "Protocol", "Host", "Port", "User", "Password", "Password", "Advanced", "Cancel", "Save"}},
        {"key",
         AuthKind::key,
         {"Name", "Protocol", "Host", "Port", "User", "SSH key", "Generate key", "Import key file", "Paste key",
          "Passphrase", "Advanced", "Cancel", "Save"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteDraft draft;
        draft.host = QStringLiteral("box.test");
        draft.username = QStringLiteral("me");
        draft.auth = c.auth;
        SiteEditorView& e = open(draft);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&e));
        QStringList order;
        for (int step = 0; step < 20 && QApplication::focusWidget(); ++step) {
            const QString name = QApplication::focusWidget()->accessibleName();
            if (step > 0 && name == order.front()) break;
            order << name;
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        EXPECT_EQ(order, c.order);
    }
    // The arrow keys move between the two ways to sign in.
    QWidget* segment = QApplication::focusWidget();
    for (int step = 0; step < 20 && segment && segment->accessibleName() != "SSH key"; ++step) {
        QTest::keyClick(segment, Qt::Key_Tab);
        segment = QApplication::focusWidget();
    }
    ASSERT_TRUE(segment);
    QTest::keyClick(segment, Qt::Key_Left);
    EXPECT_EQ(editor->draft().auth, AuthKind::password);
    EXPECT_TRUE(shown("sitePassword"));
}

TEST_F(SiteEditorTest, TitlePlaceholderAndKeyStatusFollowTheDraft) {
    struct Case {
        const char* name;
        QString id;
        QString privateKey;
        const char* title;
        const char* placeholder;
        const char* keyStatus;  // empty: no status row
    };
    const Case cases[] = {
        {"new site", {}, {}, "Add server", "Password", ""},
        {"new site with a key", {}, QStringLiteral("KEY"), "Add server", "Password", "Key ready to save."},
        {"saved site", QStringLiteral("s1"), {}, "Edit server", "Unchanged", "A key is stored for this server."},
        {"saved site, new key", QStringLiteral("s1"), QStringLiteral("KEY"), "Edit server", "Unchanged",
         "Key ready to save."},
    };
    always(script, "keys.public", errorReply("auth_failed", "the private key could not be read: bad"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteDraft draft;
        draft.id = c.id;
        draft.privateKey = c.privateKey;
        SiteEditorView& e = open(draft);
        EXPECT_EQ(e.windowTitle(), c.title);
        EXPECT_EQ(byId<QLineEdit>("sitePassword")->placeholderText(), c.placeholder);
        click(byName(QStringLiteral("SSH key")));
        EXPECT_EQ(e.draft().auth, AuthKind::key);
        EXPECT_FALSE(shown("sitePassword"));
        EXPECT_TRUE(shown("generateKey"));
        const QStringList texts = visibleLabelTexts();
        EXPECT_EQ(texts.contains(QStringLiteral("Key ready to save.")), c.keyStatus == QLatin1String("Key ready to save."));
        EXPECT_EQ(texts.contains(QStringLiteral("A key is stored for this server.")),
                  c.keyStatus == QLatin1String("A key is stored for this server."));
        // A key the draft brought in is read quietly when the editor shows: no alert for its failure.
        EXPECT_FALSE(e.error().has_value());
    }
}

TEST_F(SiteEditorTest, EachProtocolShowsItsControlsAndKeepsWhatWasTyped) {
    struct Case {
        const char* protocol;
        const char* port;
        bool warning;
        bool signInPicker;
        bool pasv;
    };
    const Case cases[] = {
        {"FTP", "21", true, false, true},
        {"FTPS", "21", false, false, true},
        {"FTPS (implicit)", "990", false, false, true},
        {"SFTP", "22", false, true, false},
    };
    SiteEditorView& e = open();
    retype(byId<QLineEdit>("sitePassword"), QStringLiteral("secret"));
    click(byName(QStringLiteral("SSH key")));
    click(byName(QStringLiteral("Advanced")));
    EXPECT_TRUE(e.advanced());
    EXPECT_TRUE(byName<QLineEdit>(QStringLiteral("Start folder"))->isVisible());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        chooseProtocol(c.protocol);
        EXPECT_EQ(byId<QLineEdit>("sitePort")->text(), c.port);
        EXPECT_EQ(shown("plainFtpWarning"), c.warning);
        EXPECT_EQ(shown("siteAuth"), c.signInPicker);
        EXPECT_EQ(byName<QCheckBox>(QStringLiteral("Use PASV (older servers)"))->isVisible(), c.pasv);
        // Every protocol but SFTP signs in by password; the field keeps what was typed.
        EXPECT_TRUE(shown("sitePassword"));
        EXPECT_EQ(byId<QLineEdit>("sitePassword")->text(), "secret");
        EXPECT_EQ(e.draft().password, "secret");
    }
    EXPECT_TRUE(byName(QStringLiteral("Password"))->isChecked());
}

TEST_F(SiteEditorTest, SaveWaitsForAHostAPortAndAUser) {
    struct Case {
        const char* name;
        const char* host;
        const char* port;
        const char* user;
        bool enabled;
    };
    const Case cases[] = {
        {"all given", "box.test", "22", "me", true},
        {"no host", "", "22", "me", false},
        {"host of spaces", "   ", "22", "me", false},
        {"no user", "box.test", "22", "", false},
        {"no port", "box.test", "", "me", false},
        {"port too large", "box.test", "65536", "me", false},
        {"largest port", "box.test", "65535", "me", true},
    };
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        retype(byId<QLineEdit>("siteHost"), QString::fromLatin1(c.host));
        retype(byId<QLineEdit>("sitePort"), QString::fromLatin1(c.port));
        retype(byId<QLineEdit>("siteUser"), QString::fromLatin1(c.user));
        EXPECT_EQ(byId<QPushButton>("saveSite")->isEnabled(), c.enabled);
    }
}

TEST_F(SiteEditorTest, ThePortKeepsOnlyNumbersAndTheCursorStaysPut) {
    SiteEditorView& e = open();
    auto* port = byId<QLineEdit>("sitePort");
    retype(port, QStringLiteral("22a3"));
    EXPECT_EQ(port->text(), "223");
    EXPECT_EQ(port->cursorPosition(), 3);
    EXPECT_EQ(e.draft().portText, "223");
    EXPECT_TRUE(e.draft().portEdited);

    port->setCursorPosition(1);
    QTest::keyClick(port, Qt::Key_X);
    EXPECT_EQ(port->text(), "223");
    EXPECT_EQ(port->cursorPosition(), 1);
    QTest::keyClick(port, Qt::Key_9);
    EXPECT_EQ(port->text(), "2923");
    EXPECT_EQ(port->cursorPosition(), 2);
}

TEST_F(SiteEditorTest, GenerateKeyShowsTheLineToInstall) {
    SiteEditorView& e = open();
    click(byName(QStringLiteral("SSH key")));
    click(byId<QPushButton>("generateKey"));
    ASSERT_TRUE(settle([&] { return shown("publicKeyLine"); }));

    const QString line = byId<QLabel>("publicKeyLine")->text();
    EXPECT_TRUE(line.startsWith(QLatin1String("ssh-ed25519 "))) << line.toStdString();
    EXPECT_TRUE(line.endsWith(QLatin1String(" olvex"))) << line.toStdString();
    EXPECT_EQ(e.publicLine(), line);
    EXPECT_TRUE(e.draft().privateKey.contains(QLatin1String("BEGIN OPENSSH PRIVATE KEY")));
    EXPECT_TRUE(byName<QLabel>(QStringLiteral("Public key"))->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(visibleLabelTexts().contains(QStringLiteral("Key ready to save.")));
    ASSERT_EQ(script.requestsOf("keys.generate").size(), 1u);
    EXPECT_EQ(script.requestsOf("keys.generate").front()["params"]["comment"], "olvex");

    QGuiApplication::clipboard()->setText(QStringLiteral("old"));
    click(byName(QStringLiteral("Copy")));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), line);

    QMenu* share = byName(QStringLiteral("Share"))->findChild<QMenu*>();
    ASSERT_TRUE(share);
    ASSERT_EQ(share->actions().size(), 1);
    EXPECT_EQ(share->actions().front()->text(), "Send by Email");
    share->actions().front()->trigger();
    EXPECT_EQ(desktop.mailed, QStringList{line});
    EXPECT_FALSE(model->message().has_value());

    desktop.mailStarts = false;
    share->actions().front()->trigger();
    EXPECT_EQ(model->message(), QStringLiteral("No mail program could be started."));
}

TEST_F(SiteEditorTest, AnEncryptedKeyWaitsForItsPassphraseAndReturnOnlyRefreshes) {
    script.handle("keys.public", [](const Json& request) -> ScriptedCore::Reply {
        const Json& params = request["params"];
        if (!params.contains("passphrase")) return errorReply("auth_failed", encryptedMessage);
        if (params["passphrase"] != "pw") return errorReply("auth_failed", "the private key is encrypted: wrong");
        return okReply("ssh-ed25519 AAAAkey olvex");
    });
    QGuiApplication::clipboard()->setText(encryptedKey);
    SiteEditorView& e = open();
    fillValid();
    click(byName(QStringLiteral("SSH key")));
    click(byName(QStringLiteral("Paste key")));

    AlertDialog* up = alert();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->windowTitle(), "Can't use that");
    EXPECT_EQ(up->messageLabel()->text(), friendlyMessage(QStringLiteral("auth_failed"), encryptedMessage));
    EXPECT_FALSE(shown("publicKeyLine"));
    EXPECT_EQ(e.draft().privateKey, encryptedKey);
    click(up->findChild<QPushButton*>());
    ASSERT_TRUE(settle([&] { return !e.error(); }));

    QSignalSpy finished(&e, &QDialog::finished);
    retype(passphrase(), QStringLiteral("wrong"));
    QTest::keyClick(passphrase(), Qt::Key_Return);
    ASSERT_TRUE(settle([&] { return script.count("keys.public") == 2; }));
    // The wrong passphrase's reply is applied after its request; only then comes the right one, so
    // the two replies cannot land in the other order.
    ASSERT_TRUE(idle(*platform.pool));
    EXPECT_FALSE(e.error().has_value());
    retype(passphrase(), QStringLiteral("pw"));
    QTest::keyClick(passphrase(), Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(settle([&] { return shown("publicKeyLine"); }));

    EXPECT_EQ(byId<QLabel>("publicKeyLine")->text(), "ssh-ed25519 AAAAkey olvex");
    EXPECT_FALSE(e.error().has_value());
    EXPECT_TRUE(e.isVisible());
    EXPECT_EQ(finished.count(), 0);
    EXPECT_EQ(script.count("sites.save"), 0u);
}

TEST_F(SiteEditorTest, AFailedKeyGenerationChangesNothing) {
    always(script, "keys.generate", errorReply("internal", "encoding the new key failed"));
    SiteDraft draft;
    draft.auth = AuthKind::key;
    draft.privateKey = QStringLiteral("OLD KEY");
    always(script, "keys.public", okReply("ssh-ed25519 AAAAold olvex"));
    SiteEditorView& e = open(draft);
    ASSERT_TRUE(settle([&] { return shown("publicKeyLine"); }));
    click(byId<QPushButton>("generateKey"));
    AlertDialog* up = alert();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->messageLabel()->text(), "encoding the new key failed");
    EXPECT_EQ(e.draft().privateKey, "OLD KEY");
    EXPECT_EQ(byId<QLabel>("publicKeyLine")->text(), "ssh-ed25519 AAAAold olvex");
}

TEST_F(SiteEditorTest, AKeyIsNotReadWhilePasswordSignInIsChosen) {
    SiteDraft draft;
    draft.privateKey = QStringLiteral("KEY");
    open(draft);
    // A refresh would have been handed to the pool when the editor showed.
    ASSERT_TRUE(platform.pool->waitForDone(30000));
    EXPECT_EQ(script.count("keys.public"), 0u);
    EXPECT_FALSE(shown("generateKey"));
}

TEST_F(SiteEditorTest, UITestModeShowsThePasswordAsTyped) {
    model = std::make_unique<AppModel>(platform.make({QStringLiteral("-UITest")}, script.api()));
    ASSERT_TRUE(model->isUITest());
    open();
    EXPECT_EQ(byId<QLineEdit>("sitePassword")->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(byName<QLineEdit>(QStringLiteral("Passphrase"))->echoMode(), QLineEdit::Password);
}

TEST_F(SiteEditorTest, PastingAnEmptyClipboardSaysSo) {
    SiteEditorView& e = open();
    click(byName(QStringLiteral("SSH key")));
    click(byName(QStringLiteral("Paste key")));
    AlertDialog* up = alert();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->messageLabel()->text(), "The clipboard has no text.");
    EXPECT_EQ(e.draft().privateKey, "");
    EXPECT_EQ(script.count("keys.public"), 0u);
    // Escape closes the alert, not the editor.
    QTest::keyClick(up, Qt::Key_Escape);
    ASSERT_TRUE(settle([&] { return !e.error(); }));
    EXPECT_TRUE(e.isVisible());
}

TEST_F(SiteEditorTest, AKeyFileIsReadAsTextOrRefused) {
    const QByteArray keyText = "\n  -----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n\n";
    const QByteArray binary("\x00\x01\xff\xfe\x80 key", 10);
    struct Case {
        const char* name;
        QByteArray contents;
        qint64 sparseSize;  // > 0: a file of this size with no data written
        bool read;
    };
    const Case cases[] = {
        {"a key with spaces and line breaks around it", keyText, 0, true},
        {"exactly the limit", QByteArray(maxKeyFileBytes, 'k'), 0, true},
        {"one byte over the limit", QByteArray(maxKeyFileBytes + 1, 'k'), 0, false},
        // Reading this one whole would need 64 GiB of memory: it must be refused unread.
        {"a huge sparse file", {}, qint64(64) << 30, false},
        {"binary bytes", binary, 0, false},
        {"a cut UTF-8 sequence", QByteArray("key\xe2\x82", 5), 0, false},
        {"a missing file", {}, -1, false},
    };
    always(script, "keys.public", okReply("ssh-ed25519 AAAAfile olvex"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = platform.dir.qpath("key.file");
        QFile::remove(path);
        if (c.sparseSize >= 0) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(c.contents), c.contents.size());
            if (c.sparseSize > 0) {
                ASSERT_TRUE(file.resize(c.sparseSize));
            }
        }
        picker.next = {QUrl::fromLocalFile(path)};
        const int gateStops = platform.gate->stops();
        const auto publicCalls = script.count("keys.public");

        SiteDraft draft;
        draft.auth = AuthKind::key;
        SiteEditorView& e = open(draft);
        click(byName(QStringLiteral("Import key file")));
        EXPECT_FALSE(e.importing());
        EXPECT_EQ(platform.gate->stops(), gateStops + 1);
        if (c.read) {
            EXPECT_EQ(e.draft().privateKey.toUtf8(), c.contents);
            ASSERT_TRUE(settle([&] { return shown("publicKeyLine"); }));
            EXPECT_EQ(script.count("keys.public"), publicCalls + 1);
            EXPECT_FALSE(e.error().has_value());
        } else {
            AlertDialog* up = alert();
            ASSERT_TRUE(up);
            EXPECT_EQ(up->messageLabel()->text(), "Couldn't read that file as text.");
            EXPECT_EQ(e.draft().privateKey, "");
            EXPECT_EQ(script.count("keys.public"), publicCalls);
        }
        QFile::remove(path);
    }

    picker.next = {};
    SiteEditorView& e = open(SiteDraft{});
    click(byName(QStringLiteral("SSH key")));
    click(byName(QStringLiteral("Import key file")));
    EXPECT_EQ(picker.fileRequests, static_cast<int>(std::size(cases)) + 1);
    EXPECT_FALSE(e.error().has_value());
}

TEST_F(SiteEditorTest, ARefusedSaveKeepsEverythingAsTyped) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    script.handle("sites.save", [&](const Json&) -> ScriptedCore::Reply {
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
        return errorReply("bad_request", "host <i>box: not a host name");
    });
    SiteEditorView& e = open();
    retype(byId<QLineEdit>("siteName"), QStringLiteral("<b>R&D"));
    retype(byId<QLineEdit>("siteHost"), QStringLiteral("<i>box"));
    retype(byId<QLineEdit>("siteUser"), QStringLiteral("me"));
    retype(byId<QLineEdit>("sitePassword"), QStringLiteral("pw"));
    auto* save = byId<QPushButton>("saveSite");
    click(save);
    ASSERT_TRUE(settle([&] { return script.count("sites.save") == 1; }));
    EXPECT_TRUE(e.saving());
    EXPECT_FALSE(save->isEnabled());
    // The editor answers while the save waits.
    retype(byId<QLineEdit>("siteUser"), QStringLiteral("me2"));
    EXPECT_EQ(e.draft().username, "me2");
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();

    AlertDialog* up = alert();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->windowTitle(), "Can't use that");
    EXPECT_EQ(up->messageLabel()->text(), "host <i>box: not a host name");
    EXPECT_TRUE(e.isVisible());
    EXPECT_FALSE(e.saving());
    EXPECT_TRUE(save->isEnabled());
    EXPECT_EQ(byId<QLineEdit>("siteName")->text(), "<b>R&D");
    EXPECT_EQ(byId<QLineEdit>("siteHost")->text(), "<i>box");
    EXPECT_EQ(byId<QLineEdit>("siteUser")->text(), "me2");
    EXPECT_EQ(byId<QLineEdit>("sitePassword")->text(), "pw");
    EXPECT_TRUE(model->sites().isEmpty());
    EXPECT_TRUE(platform.store->changes().empty());
}

TEST_F(SiteEditorTest, ReturnSavesAndEscapeCancels) {
    struct Case {
        const char* name;
        Qt::Key key;
        QDialog::DialogCode result;
        std::size_t saves;
    };
    const Case cases[] = {
        {"Return saves", Qt::Key_Return, QDialog::Accepted, 1},
        {"Escape cancels", Qt::Key_Escape, QDialog::Rejected, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto savesBefore = script.count("sites.save");
        SiteEditorView& e = open();
        QSignalSpy finished(&e, &QDialog::finished);
        fillValid();
        QTest::keyClick(byId<QLineEdit>("siteUser"), c.key);
        ASSERT_TRUE(settle([&] { return finished.count() == 1; }));
        EXPECT_EQ(finished.front().front().toInt(), c.result);
        EXPECT_EQ(script.count("sites.save") - savesBefore, c.saves);
    }
    ASSERT_EQ(model->sites().size(), 1);
    EXPECT_EQ(model->sites().front().host, "box.test");
    EXPECT_EQ(model->selection(), model->sites().front().id);
}

}  // namespace
}  // namespace olvex::app
