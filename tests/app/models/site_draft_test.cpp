// The site draft's rules, with the real core answering "defaultPort" (it needs no network), and a
// scripted core where that call fails.

#include "models/site_draft.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>
#include <vector>

#include "bridge/testing/scripted_core.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app {
namespace {

// Fills in each text and optional field, so that one lost on the way between a Site and a draft
// shows up when the two are compared.
Site savedSite(Protocol protocol, std::uint16_t port, AuthKind auth = AuthKind::password) {
    return Site{QStringLiteral("0123456789abcdef"),
                QStringLiteral("Work"),
                protocol,
                QStringLiteral("files.example.test"),
                port,
                QStringLiteral("ann"),
                auth,
                QStringLiteral("/srv"),
                QStringLiteral("SHA256:hostkey"),
                QStringLiteral("certsha"),
                true,
                1700000000};
}

TEST(SiteDraft, NewServerDraft) {
    const SiteDraft draft;
    EXPECT_EQ(draft.proto, Protocol::sftp);
    EXPECT_EQ(draft.portText, QStringLiteral("22"));
    EXPECT_FALSE(draft.portEdited);
    EXPECT_EQ(draft.auth, AuthKind::password);
    EXPECT_FALSE(draft.pasvOnly);
    // Holds pointers to the fields, so the loop reads the draft itself and no field is copied.
    for (const QString* text : {&draft.id, &draft.name, &draft.host, &draft.username, &draft.initialPath,
                                &draft.password, &draft.privateKey, &draft.passphrase})
        EXPECT_TRUE(text->isEmpty());
    // True as soon as one of the three is set, so a new draft must have no pin and no time of
    // connecting.
    EXPECT_FALSE(draft.hostKeySha256 || draft.certificateSha256 || draft.lastConnectedUnix);
    EXPECT_EQ(draft.port(), 22);
    // The port is fine at 22; it is the empty host and user name that make the draft invalid.
    EXPECT_FALSE(draft.isValid());
}

// A draft goes through steps as the editor would make them; after each, its port text, whether the
// port counts as the user's, and its sign-in kind.
TEST(SiteDraft, ProtocolChangesMoveThePortAndTheSignIn) {
    // One action and the full state expected after it. The state is checked after each step, so a
    // value that is wrong for a moment and corrected later is still caught.
    struct Step {
        std::string_view what;
        std::function<void(SiteDraft&)> act;
        QString portText;
        bool portEdited;
        AuthKind auth;
    };
    struct Case {
        std::string_view name;
        SiteDraft start;
        std::vector<Step> steps;
    };
    // Builds an action that runs later. It captures the protocol by value, since the parameter is
    // gone by the time the step is carried out.
    const auto to = [](Protocol p) { return [p](SiteDraft& d) { d.setProtocol(p); }; };
    const auto type = [](const char* text) {
        // Captures just the pointer, which is enough because the callers pass string literals, and
        // those live as long as the program.
        return [text](SiteDraft& d) { d.setPortText(QString::fromUtf8(text)); };
    };
    const auto pw = AuthKind::password;
    const auto key = AuthKind::key;
    SiteDraft keyDraft;
    // Set directly, as a user who picks the key sign-in before touching the protocol.
    keyDraft.auth = key;
    // The rule behind the table: a protocol change replaces the port unless it was edited and is
    // not empty. A new draft goes from 22 to 990 and on to 21, while a typed 2222 stays through
    // each change. A saved site counts as edited when its port differs from its protocol's
    // default, so SFTP on 2222 keeps its port and FTP on 21 moves to 990.
    const Case cases[] = {
        {"a new draft follows every default",
         SiteDraft{},
         {{"ftpsImplicit", to(Protocol::ftpsImplicit), "990", false, pw},
          {"ftp", to(Protocol::ftp), "21", false, pw},
          {"sftp", to(Protocol::sftp), "22", false, pw},
          {"ftpsExplicit", to(Protocol::ftpsExplicit), "21", false, pw}}},
        {"a typed port stays",
         SiteDraft{},
         {{"type 2222", type("2222"), "2222", true, pw},
          {"ftp", to(Protocol::ftp), "2222", true, pw},
          {"ftpsImplicit", to(Protocol::ftpsImplicit), "2222", true, pw}}},
        {"an emptied port takes the default again",
         SiteDraft{},
         {{"type 2222", type("2222"), "2222", true, pw},
          {"empty it", type(""), "", false, pw},
          {"ftpsImplicit", to(Protocol::ftpsImplicit), "990", false, pw}}},
        {"an edited but empty port takes the default",
         SiteDraft{},
         {{"force", [](SiteDraft& d) {
             // Writes the fields directly, because setPortText with an empty text would also reset
             // portEdited. This gives the one state in which the flag is set and there is nothing
             // to keep.
             d.portText.clear();
             d.portEdited = true;
         }, "", true, pw},
          {"ftp", to(Protocol::ftp), "21", false, pw}}},
        {"letters alone leave an empty port",
         SiteDraft{},
         {{"type letters", type("abc"), "", false, pw}, {"ftp", to(Protocol::ftp), "21", false, pw}}},
        {"a saved site off its default port starts edited",
         SiteDraft::fromSite(savedSite(Protocol::sftp, 2222)),
         {{"ftp", to(Protocol::ftp), "2222", true, pw}}},
        {"a saved site on its default port follows the protocol",
         SiteDraft::fromSite(savedSite(Protocol::ftp, 21)),
         {{"ftpsImplicit", to(Protocol::ftpsImplicit), "990", false, pw}}},
        {"FTP forces password sign-in, SFTP does not bring the key back",
         keyDraft,
         {{"sftp keeps the key", to(Protocol::sftp), "22", false, key},
          {"ftp", to(Protocol::ftp), "21", false, pw},
          {"sftp", to(Protocol::sftp), "22", false, pw}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, as the table is const; the steps of a case then build on each other.
        SiteDraft draft = c.start;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.what);
            s.act(draft);
            EXPECT_EQ(draft.portText, s.portText);
            EXPECT_EQ(draft.portEdited, s.portEdited);
            EXPECT_EQ(draft.auth, s.auth);
        }
    }
}

// Two filters of different width are at work. The text field keeps whatever counts as a number in
// Unicode, and port() then accepts ASCII digits only.
TEST(SiteDraft, PortFieldKeepsNumbersAndOnlyASCIIDigitsMakeAPort) {
    struct Case {
        std::string_view name;
        QString typed;
        QString portText;
        // Empty when the text gives no port from 1 to 65535.
        std::optional<std::uint16_t> port;
    };
    // "22a3" loses its letter and becomes 223, while "2½" stays as typed and gives no port.
    // "65536" also stays, one above what 16 bits hold, and the twenty-digit number must be turned
    // down without wrapping round to a small one. Leading zeros do no harm: "0022" is 22.
    const Case cases[] = {
        {"letters dropped", QStringLiteral("22a3"), QStringLiteral("223"), 223},
        {"only letters", QStringLiteral("abc"), QString(), std::nullopt},
        {"zero", QStringLiteral("0"), QStringLiteral("0"), std::nullopt},
        {"lowest", QStringLiteral("1"), QStringLiteral("1"), 1},
        {"highest", QStringLiteral("65535"), QStringLiteral("65535"), 65535},
        {"one above", QStringLiteral("65536"), QStringLiteral("65536"), std::nullopt},
        {"far above", QStringLiteral("99999999999999999999"), QStringLiteral("99999999999999999999"), std::nullopt},
        {"leading zeros", QStringLiteral("0022"), QStringLiteral("0022"), 22},
        {"Arabic-Indic digits kept, no port", QStringLiteral("٢٢"), QStringLiteral("٢٢"), std::nullopt},
        {"Han numeral kept, no port", QStringLiteral("七"), QStringLiteral("七"), std::nullopt},
        {"fraction kept, no port", QStringLiteral("2½"), QStringLiteral("2½"), std::nullopt},
        {"spaces dropped", QStringLiteral(" 80 "), QStringLiteral("80"), 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteDraft draft;
        // Host and user name are filled in, so whether the draft is valid depends on the port
        // alone.
        draft.host = QStringLiteral("h");
        draft.username = QStringLiteral("u");
        draft.setPortText(c.typed);
        EXPECT_EQ(draft.portText, c.portText);
        // The flag follows the text that is left, not the port: "0" counts as edited although it
        // gives no port, and "abc" does not, as nothing of it remains.
        EXPECT_EQ(draft.portEdited, !c.portText.isEmpty());
        EXPECT_EQ(draft.port(), c.port);
        EXPECT_EQ(draft.isValid(), c.port.has_value());
    }
}

TEST(SiteDraft, ValidNeedsAHostAPortAndAUserName) {
    struct Case {
        std::string_view name;
        QString host;
        QString username;
        bool valid;
    };
    // Blank means spaces, tabs and the no-break space. A line break is not among them, so a host
    // of a single "\n" still counts as filled in.
    const Case cases[] = {
        {"both", QStringLiteral("h"), QStringLiteral("u"), true},
        {"blank host", QStringLiteral(" \u00a0"), QStringLiteral("u"), false},
        {"blank user", QStringLiteral("h"), QStringLiteral("\t"), false},
        {"a line break is no space", QStringLiteral("\n"), QStringLiteral("u"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new draft already has port 22, so only the two fields set below can make it invalid.
        SiteDraft draft;
        draft.host = c.host;
        draft.username = c.username;
        EXPECT_EQ(draft.isValid(), c.valid);
    }
}

// Trimming happens when the site is built and not while typing, so the draft's fields keep what
// the user entered.
TEST(SiteDraft, SiteToSaveIsTrimmedAndNamed) {
    struct Case {
        std::string_view name;
        std::function<void(SiteDraft&)> edit;
        std::function<void(const Site&)> check;
    };
    const Case cases[] = {
        {"a blank name becomes the trimmed host",
         [](SiteDraft& d) {
             // This name has nothing left after trimming. The host that replaces it must be the
             // trimmed one, or the no-break space and the tab would end up in the name.
             d.name = QStringLiteral(" \t");
             d.host = QStringLiteral("\u00a0host\t");
         },
         [](const Site& s) {
             EXPECT_EQ(s.name, QStringLiteral("host"));
             EXPECT_EQ(s.host, QStringLiteral("host"));
         }},
        {"a line break stays", [](SiteDraft& d) { d.host = QStringLiteral("host\n"); },
         [](const Site& s) { EXPECT_EQ(s.host, QStringLiteral("host\n")); }},
        {"name, user and start folder trimmed, the id not",
         [](SiteDraft& d) {
             // The id identifies the stored site, so it has to pass through exactly as it is.
             d.id = QStringLiteral(" id ");
             d.name = QStringLiteral(" Work ");
             // Ends with an em space, which shows that trimming covers more than the ASCII space.
             d.username = QStringLiteral(" ann\u2003");
             d.initialPath = QStringLiteral("\t/srv ");
         },
         [](const Site& s) {
             EXPECT_EQ(s.id, QStringLiteral(" id "));
             EXPECT_EQ(s.name, QStringLiteral("Work"));
             EXPECT_EQ(s.username, QStringLiteral("ann"));
             EXPECT_EQ(s.initialPath, QStringLiteral("/srv"));
         }},
        {"no port: the protocol's default",
         [](SiteDraft& d) {
             // The order matters: the protocol change sets 990 first, and the "0" then typed
             // replaces it with a text that gives no port. site() therefore has to ask for the
             // default itself, and gets 990 again.
             d.setProtocol(Protocol::ftpsImplicit);
             d.setPortText(QStringLiteral("0"));
         },
         [](const Site& s) { EXPECT_EQ(s.port, 990); }},
        {"a typed port", [](SiteDraft& d) { d.setPortText(QStringLiteral("2222")); },
         [](const Site& s) { EXPECT_EQ(s.port, 2222); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteDraft draft;
        c.edit(draft);
        c.check(draft.site());
    }
}

TEST(SiteDraft, SavedSiteComesBackUnchanged) {
    // The first site has a port off its default and a key sign-in, the second sits on its default
    // port, and the third has an empty id and no optional values, which must stay absent and not
    // turn into empty texts.
    for (const Site& site : {savedSite(Protocol::sftp, 2222, AuthKind::key), savedSite(Protocol::ftpsImplicit, 990),
                             Site{{}, QStringLiteral("n"), Protocol::ftp, QStringLiteral("h"), 21,
                                  QStringLiteral("u"), AuthKind::password, {}, std::nullopt, std::nullopt, false,
                                  std::nullopt}}) {
        // The protocol is part of the trace because two of the sites have the same name.
        SCOPED_TRACE(site.name.toStdString() + " " + rawValue(site.protocol).toStdString());
        const SiteDraft draft = SiteDraft::fromSite(site);
        EXPECT_EQ(draft.portText, QString::number(site.port));
        // A Site carries no secrets, so the editor opens with these fields empty even if some are
        // stored.
        EXPECT_TRUE(draft.password.isEmpty() && draft.privateKey.isEmpty() && draft.passphrase.isEmpty());
        EXPECT_TRUE(draft.site() == site);
        // Saving an unchanged draft therefore passes no secret at all, and the stored ones are
        // kept.
        EXPECT_TRUE(draft.secrets() == SiteSecrets{});
    }
}

TEST(SiteDraft, SecretsAsTypedAndAbsentWhenEmpty) {
    SiteDraft draft;
    // Unlike the name or the host, a password is not trimmed: spaces can be part of it, and
    // without them the sign-in would fail.
    draft.password = QStringLiteral("   ");
    // Ends with a line break, which trimming would remove.
    draft.privateKey = QStringLiteral("-----BEGIN KEY-----\nabc\n-----END KEY-----\n");
    const SiteSecrets secrets = draft.secrets();
    EXPECT_TRUE(secrets.password == QStringLiteral("   ")) << "a password of spaces is kept as typed";
    EXPECT_TRUE(secrets.privateKey == draft.privateKey) << "the key text is kept as typed";
    EXPECT_FALSE(secrets.passphrase.has_value()) << "an empty field leaves the stored one alone";
}

TEST(SiteDraft, EqualWhenEveryFieldIs) {
    const SiteDraft a = SiteDraft::fromSite(savedSite(Protocol::sftp, 22));
    SiteDraft b = a;
    EXPECT_TRUE(a == b);
    // Differs from the time that savedSite gives. A field the editor does not show still counts in
    // the comparison.
    b.lastConnectedUnix = 1;
    EXPECT_FALSE(a == b);
    // Starts again from an equal draft, so that the passphrase is the only difference in the next
    // check.
    b = a;
    b.passphrase = QStringLiteral("x");
    EXPECT_FALSE(a == b);
}

TEST(SiteDraft, AFailedDefaultPortCallGivesZero) {
    testing::ScriptedCore core;  // answers "defaultPort" with an "internal" error
    SiteDraft draft;
    draft.host = QStringLiteral("h");
    draft.username = QStringLiteral("u");
    // The new draft's port was not edited, so the change asks for a default. The call fails and
    // gives 0, which is written to the field as it is.
    draft.setProtocol(Protocol::ftp, core.api());
    EXPECT_EQ(draft.portText, QStringLiteral("0"));
    EXPECT_FALSE(draft.portEdited);
    // Host and user name are set, so it is the port of 0 that keeps this draft from being saved.
    EXPECT_FALSE(draft.isValid());
    // "0" gives no port, so site() asks for the default once more, and that call fails as well.
    EXPECT_EQ(draft.site(core.api()).port, 0);
    // One call came from setProtocol and one from site(); checking whether the draft is valid asks
    // for nothing. This has to stand before the next line, which makes another call.
    EXPECT_EQ(core.count("defaultPort"), 2u);
    // The saved port 21 is compared with a default of 0, so it counts as the user's own. With the
    // default unknown, a later change of protocol then leaves the port alone.
    EXPECT_TRUE(SiteDraft::fromSite(savedSite(Protocol::ftp, 21), core.api()).portEdited);
}

}  // namespace
}  // namespace olvex::app
