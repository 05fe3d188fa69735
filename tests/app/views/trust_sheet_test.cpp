/*
 * Checks the sheet that asks the user to trust a server's host key or certificate, by building it
 * from a prompt and reading its child widgets. The prompt's type and its optional previous
 * fingerprint decide which texts and buttons are expected. A click adds to a counter in Calls, so
 * the tests can tell which action ran and that no other did. The remaining tests cover keys, close
 * requests and accessible names.
 */
#include "views/trust_sheet.hpp"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "models/text.hpp"
#include "tests/app/models/locale_scope.hpp"

namespace olvex::app {
namespace {

// Every label text of the sheet, in the order it shows them.
QStringList labelTexts(const TrustSheet& sheet) {
    QStringList texts;
    // findChildren walks the object tree, so the order compared is that of the child lists, not of
    // positions on screen.
    for (const QLabel* label : sheet.findChildren<QLabel*>()) {
        if (!label->text().isEmpty()) texts << label->text();
    }
    return texts;
}

QStringList buttonIds(const TrustSheet& sheet) {
    QStringList ids;
    for (const QPushButton* b : sheet.findChildren<QPushButton*>()) ids << b->objectName();
    return ids;
}

// The callbacks capture this, so a Calls object must stay in place and outlive its sheet; the
// tests declare it first for that reason.
struct Calls {
    int trust = 0;
    int cancel = 0;
    int edit = 0;

    TrustSheetActions actions() {
        // Filled by position: trust, cancel, edit must match the member order of
        // TrustSheetActions.
        return {[this] { ++trust; }, [this] { ++cancel; }, [this] { ++edit; }};
    }
};

TEST(TrustSheetTest, EachFormShowsItsTextsAndButtonsInOrder) {
    // Set before the table below is built, because dateText() and the English texts in it are
    // evaluated under this locale.
    test::LocaleScope locale(QStringLiteral("en_US"));
    struct Case {
        const char* name;
        TrustPrompt prompt;
        QStringList texts;
        QStringList buttons;
        QStringList buttonTexts;
    };
    const Case cases[] = {
        {"new host key",
         HostKeyPrompt{"ssh-ed25519", "SHA256:abc", std::nullopt},
         {"Check this server's identity", "First connection to <b>h&1. Its ssh-ed25519 key fingerprint is:",
          "SHA256:abc", "Compare it with the fingerprint from the server's admin."},
         {"trustAccept", "trustCancel"},
         {"Trust and connect", "Cancel"}},
        {"changed host key",
         HostKeyPrompt{"ssh-rsa", "SHA256:new", QStringLiteral("SHA256:old")},
         {"This server's identity changed",
          "The key for <b>h&1 is not the one you trusted. Someone may be intercepting the connection, "
          "or the server was reinstalled. Ask the server's admin before connecting again.",
          "Trusted before", "SHA256:old", "Now presented (ssh-rsa)", "SHA256:new"},
         {"trustEditSite", "trustCancel"},
         {"Edit site", "Cancel"}},
        {"certificate with expiry",
         CertificatePrompt{"AB:CD", "CN=<i>x", "CN=ca", "self-signed certificate", 1700000000},
         {"This server's certificate isn't trusted", "self-signed certificate", "Subject", "CN=<i>x",
          "Issuer", "CN=ca", "Expires", dateText(1700000000), "Fingerprint", "AB:CD"},
         {"trustAccept", "trustCancel"},
         {"Trust this certificate", "Cancel"}},
        {"certificate without expiry",
         CertificatePrompt{"AB:CD", "CN=x", "CN=ca", "expired", std::nullopt},
         {"This server's certificate isn't trusted", "expired", "Subject", "CN=x", "Issuer", "CN=ca",
          "Fingerprint", "AB:CD"},
         {"trustAccept", "trustCancel"},
         {"Trust this certificate", "Cancel"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        // The host name holds a tag and an ampersand, so a label or button that interpreted markup
        // would show up here.
        TrustSheet sheet({QUuid::createUuid(), QStringLiteral("<b>h&1"), c.prompt}, calls.actions());
        EXPECT_EQ(labelTexts(sheet), c.texts);
        EXPECT_EQ(buttonIds(sheet), c.buttons);
        QStringList names;
        for (const QPushButton* b : sheet.findChildren<QPushButton*>()) names << b->accessibleName();
        EXPECT_EQ(names, c.buttonTexts);
        EXPECT_EQ(sheet.findChild<QLabel*>(QStringLiteral("trustTitle"))->text(), c.texts.front());
        // Goes through the labels directly, so empty ones, which labelTexts() skips, are checked
        // too. With Qt's default AutoText, a text such as "CN=<i>x" could be rendered as rich
        // text.
        for (const QLabel* label : sheet.findChildren<QLabel*>()) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
        // Equal minimum and maximum fix the width at 480, while the height may grow beyond 320.
        EXPECT_EQ(sheet.minimumWidth(), 480);
        EXPECT_EQ(sheet.maximumWidth(), 480);
        EXPECT_EQ(sheet.minimumHeight(), 320);
    }
}

TEST(TrustSheetTest, ButtonsCallOnlyTheirAction) {
    Calls calls;
    TrustSheet newKey({QUuid::createUuid(), "h", HostKeyPrompt{"ssh-ed25519", "SHA256:a", std::nullopt}},
                      calls.actions());
    QTest::mouseClick(newKey.findChild<QPushButton*>("trustAccept"), Qt::LeftButton);
    EXPECT_EQ(calls.trust, 1);
    QTest::mouseClick(newKey.findChild<QPushButton*>("trustCancel"), Qt::LeftButton);
    EXPECT_EQ(calls.cancel, 1);

    // The third value, an earlier fingerprint, selects the changed-key form, which offers
    // trustEditSite instead of trustAccept.
    TrustSheet changed({QUuid::createUuid(), "h", HostKeyPrompt{"ssh-ed25519", "SHA256:a", "SHA256:b"}},
                       calls.actions());
    QTest::mouseClick(changed.findChild<QPushButton*>("trustEditSite"), Qt::LeftButton);
    EXPECT_EQ(calls.edit, 1);
    // The counters are shared with the first sheet, so trust and cancel must still be 1 from its
    // clicks.
    EXPECT_EQ(calls.trust, 1);
    EXPECT_EQ(calls.cancel, 1);
}

TEST(TrustSheetTest, NoKeyOrCloseRequestDismissesIt) {
    Calls calls;
    TrustSheet sheet({QUuid::createUuid(), "h", HostKeyPrompt{"ssh-ed25519", "SHA256:a", "SHA256:b"}},
                     calls.actions());
    // open() returns at once, whereas exec() would block the test here.
    sheet.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    for (const Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(&sheet, key);
        EXPECT_TRUE(sheet.isVisible()) << key;
    }
    // close() returns false when the widget ignores the close event.
    EXPECT_FALSE(sheet.close());
    EXPECT_TRUE(sheet.isVisible());
    // The counters only go up, so a sum of 0 means that none of them moved.
    EXPECT_EQ(calls.cancel + calls.edit + calls.trust, 0);
    // In a dialog, Return presses the default button, and an autoDefault button becomes the
    // default when focused, so both must be off.
    for (const QPushButton* b : sheet.findChildren<QPushButton*>()) {
        EXPECT_FALSE(b->isDefault());
        EXPECT_FALSE(b->autoDefault());
    }
}

TEST(TrustSheetTest, EveryControlThatTakesTheFocusHasAName) {
    struct Case {
        const char* name;
        TrustPrompt prompt;
    };
    const Case cases[] = {
        {"new host key", HostKeyPrompt{"ssh-ed25519", "SHA256:a", std::nullopt}},
        {"changed host key", HostKeyPrompt{"ssh-ed25519", "SHA256:a", QStringLiteral("SHA256:b")}},
        {"certificate", CertificatePrompt{"AB:CD", "CN=x", "CN=ca", "expired", 1700000000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Calls calls;
        TrustSheet sheet({QUuid::createUuid(), "h", c.prompt}, calls.actions());
        int focusable = 0;
        for (const QWidget* w : sheet.findChildren<QWidget*>()) {
            // Qt::ClickFocus lacks the TabFocus bit and is skipped, while Qt::StrongFocus includes
            // it. A widget with a focus proxy hands the focus on, so its own name isn't required.
            if (!(w->focusPolicy() & Qt::TabFocus) || w->focusProxy()) continue;
            ++focusable;
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
        }
        // Without this, a sheet with no focusable widget would pass the loop unchecked.
        EXPECT_GT(focusable, 0);
    }
}

}  // namespace
}  // namespace olvex::app
