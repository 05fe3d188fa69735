// About on the real model over a scripted core (the version text and its failure, the link, the
// showAbout binding) and Settings over the app's real settings in the test's private home.

#include "views/about_view.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include <filesystem>

#include "models/app_model.hpp"
#include "tests/app/models/model_fixture.hpp"
#include "views/elided_label.hpp"
#include "views/file_picker.hpp"
#include "views/logo.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;
using namespace test;

// Compares the whole text, so an '&' that marks a shortcut key counts as part of it. Gives the
// first match, or null.
QPushButton* buttonWithText(const QWidget& root, const QString& text) {
    for (QPushButton* b : root.findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

TEST(AboutViewTest, ShowsTheCoresVersionOrUnknown) {
    struct Case {
        const char* name;
        ScriptedCore::Reply reply;
        QString shown;
    };
    // Only a reply whose "ok" is a string gives a version. An error, silence and a number must all
    // end in the same fallback text.
    const Case cases[] = {
        {"the core's version", R"({"ok":"9.8.7"})", "Version 9.8.7"},
        {"an error", errorReply("internal", "broken"), "Version unknown"},
        {"no reply at all", std::nullopt, "Version unknown"},
        {"a reply of the wrong type", R"({"ok":12})", "Version unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own platform, script and model, so the request count below starts
        // from zero. The model is declared last and therefore destroyed before the script that
        // answers it.
        TestPlatform platform;
        ScriptedCore script;
        scriptBasics(script);
        script.answer("version", c.reply);
        AppModel model(platform.make({}, script.api()));
        ASSERT_TRUE(platform.fatals.empty());

        AboutView about(model);
        const auto* version = about.findChild<QLabel*>(QStringLiteral("aboutVersion"));
        ASSERT_NE(version, nullptr);
        EXPECT_EQ(version->text(), c.shown);
        // Plain text keeps a version string from being read as markup.
        EXPECT_EQ(version->textFormat(), Qt::PlainText);
        // Asked without a core handle and with no parameters.
        ASSERT_EQ(script.count("version"), 1u);
        // front() needs the count asserted just above; on an empty list it would be undefined.
        const Json request = script.requestsOf("version").front();
        EXPECT_FALSE(request.contains("core")) << request.dump();
        EXPECT_EQ(request.value("params", Json()), Json::object()) << request.dump();
    }
}

TEST(AboutViewTest, HoldsTheLogoNameTaglineAndLinkAndFollowsShowAbout) {
    TestPlatform platform;
    ScriptedCore script;
    scriptBasics(script);
    script.answer("version", R"({"ok":"1.0"})");
    AppModel model(platform.make({}, script.api()));

    // The logo is drawn, not blank.
    const QImage logo = olvexLogo().pixmap(96, 96).toImage();
    ASSERT_FALSE(logo.isNull());
    EXPECT_EQ(logo.width(), logo.height());
    // Samples the middle column a quarter of the way down, which is (48, 24) in a 96 by 96 image.
    // The position comes from the image's own size, so it still fits if the pixmap is scaled for a
    // dense screen.
    EXPECT_EQ(logo.pixelColor(logo.width() / 2, logo.height() / 4).alpha(), 255);

    model.setShowAbout(true);
    // Held by pointer so that a second view can replace this one further down.
    auto about = std::make_unique<AboutView>(model);
    EXPECT_EQ(about->windowTitle(), "About");
    EXPECT_EQ(about->size(), QSize(360, 360));
    // Equal minimum and maximum sizes mean that the window cannot be resized.
    EXPECT_EQ(about->minimumSize(), about->maximumSize());
    QStringList texts;
    for (const QLabel* label : about->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        // A label without text, such as one that holds a picture, is left out, because the list
        // below is compared whole and in order.
        if (!label->text().isEmpty()) texts << label->text();
    }
    EXPECT_EQ(texts, (QStringList{"olvex", "Version 1.0", "FTP, FTPS and SFTP client."}));
    QPushButton* link = buttonWithText(*about, AboutView::webDomain());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->toolTip(), AboutView::webAddress().toString());
    EXPECT_TRUE(AboutView::webAddress().isValid());

    // "Done" closes it and writes showAbout back.
    about->open();
    QPushButton* done = buttonWithText(*about, "Done");
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->isDefault());
    QTest::mouseClick(done, Qt::LeftButton);
    // Checked right after the click without running the event loop, so both the closing and the
    // write to the model have to happen within the click itself.
    EXPECT_FALSE(about->isVisible());
    EXPECT_FALSE(model.showAbout());

    // Cleared elsewhere, it closes.
    about = std::make_unique<AboutView>(model);
    // "Done" has cleared the flag above. It is set again so that clearing it below is a real
    // change for the view to follow.
    model.setShowAbout(true);
    about->open();
    ASSERT_TRUE(about->isVisible());
    model.setShowAbout(false);
    EXPECT_FALSE(about->isVisible());
    for (const QWidget* w : about->findChildren<QWidget*>()) {
        // Whatever can take the keyboard focus needs a name for screen readers; widgets that
        // cannot are passed over.
        if (w->focusPolicy() == Qt::NoFocus) continue;
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
}

// Answers each folder request with the next queued answer and records where it was to start.
class FakePicker final : public FilePicker {
public:
    // Answers at once with an empty list, which stands for a cancelled dialog. The settings tests
    // use chooseFolder alone.
    void chooseUploads(QWidget*, bool, Done done) override { done({}); }
    void chooseFile(QWidget*, Done done) override { done({}); }
    void chooseFolder(QWidget*, const QString& start, Done done) override {
        starts.push_back(start);
        // Copied before the erase, which would leave a reference dangling. With nothing queued the
        // request counts as cancelled. The queue is shortened before done() runs, so a request
        // made from inside it would get the next answer.
        const QList<QUrl> answer = answers.empty() ? QList<QUrl>{} : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        done(answer);
    }

    std::vector<QList<QUrl>> answers;
    std::vector<QString> starts;
};

// The app's own settings, as the app names them, in the test's private home.
class SettingsViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A default QSettings finds its store through these two names, so they are kept for
        // TearDown and replaced before the first QSettings is made. Removing the key then starts
        // each test with no folder chosen, whatever an earlier run left.
        organisation_ = QCoreApplication::organizationName();
        application_ = QCoreApplication::applicationName();
        QCoreApplication::setOrganizationName(QStringLiteral("olvex"));
        QCoreApplication::setApplicationName(QStringLiteral("olvex"));
        QSettings().remove(QStringLiteral("downloadFolderBookmark"));
        setFilePicker(&picker);
    }
    void TearDown() override {
        // The picker is a member of this fixture and dies with it, so the global pointer must be
        // cleared first.
        setFilePicker(nullptr);
        // Removed while the test's names are still set; after they are restored, QSettings would
        // look in another store.
        QSettings().remove(QStringLiteral("downloadFolderBookmark"));
        QCoreApplication::setOrganizationName(organisation_);
        QCoreApplication::setApplicationName(application_);
    }

    // Reads the full text, since the text on show may be shortened. A view without the label gives
    // an empty string, which then fails the comparison with a real path.
    [[nodiscard]] static QString shownPath(const SettingsView& view) {
        const auto* path = view.findChild<ElidedLabel*>();
        return path ? path->fullText() : QString();
    }

    // A failed ASSERT leaves only this helper, so the calling test goes on to its next check. The
    // macro also requires the void return type.
    static void click(SettingsView& view, const QString& text) {
        QPushButton* button = buttonWithText(view, text);
        ASSERT_NE(button, nullptr) << text.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }

    // Set while the fixture is constructed, before SetUp changes the names. That does no harm, as
    // the Downloads folder does not depend on the application's name.
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    TempDir dir;
    FakePicker picker;

private:
    QString organisation_;
    QString application_;
};

TEST_F(SettingsViewTest, ShowsTheDownloadsFolderWhenNoneIsChosenAndResetChangesNothingThen) {
    SettingsView view;
    EXPECT_EQ(view.windowTitle(), "Settings");
    EXPECT_EQ(view.size(), QSize(520, 140));
    EXPECT_EQ(view.minimumSize(), view.maximumSize());
    EXPECT_EQ(view.windowModality(), Qt::WindowModal);
    EXPECT_EQ(shownPath(view), downloads);
    // With nothing stored, Reset must leave the key absent and not write the default path. A
    // stored default would look like a choice.
    click(view, "Reset");
    EXPECT_EQ(shownPath(view), downloads);
    EXPECT_FALSE(QSettings().contains(QStringLiteral("downloadFolderBookmark")));
    for (const QWidget* w : view.findChildren<QWidget*>()) {
        if (w->focusPolicy() == Qt::NoFocus) continue;
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
}

TEST_F(SettingsViewTest, ChooseStoresThePickedFolderAndResetForgetsIt) {
    const QString chosen = dir.qpath("chosen");
    std::filesystem::create_directories(dir.path() / "chosen");

    SettingsView view;
    // A cancelled pick changes nothing.
    picker.answers = {{}, {QUrl::fromLocalFile(chosen)}};
    click(view, "Choose\u2026");
    EXPECT_EQ(shownPath(view), downloads);
    EXPECT_FALSE(QSettings().contains(QStringLiteral("downloadFolderBookmark")));

    click(view, "Choose\u2026");
    // Both dialogs start in Downloads: the cancel stored nothing, and the second start is recorded
    // before its answer is applied.
    EXPECT_EQ(picker.starts, (std::vector<QString>{downloads, downloads}));
    EXPECT_EQ(shownPath(view), chosen);
    EXPECT_EQ(view.folder(), chosen);
    // The setting holds the plain path, which is compared here directly, so a change of the stored
    // format shows up in this test.
    EXPECT_EQ(QSettings().value(QStringLiteral("downloadFolderBookmark")).toString(), chosen);
    EXPECT_EQ(AppModel::downloadFolder(), chosen);

    // The next opening reads it again, and Reset goes back to the Downloads folder.
    SettingsView again;
    EXPECT_EQ(shownPath(again), chosen);
    click(again, "Reset");
    EXPECT_EQ(shownPath(again), downloads);
    EXPECT_FALSE(QSettings().contains(QStringLiteral("downloadFolderBookmark")));
    EXPECT_EQ(AppModel::downloadFolder(), downloads);
}

TEST_F(SettingsViewTest, ALongPathIsElidedInTheMiddle) {
    // The 120 wide letters make the path too long for the window, which is fixed at 520 pixels.
    // They stay within the usual limit of 255 bytes for one folder name.
    const QString deep = dir.qpath("a-very-long-folder-name-at-the-start/" + std::string(120, 'm') + "/the-end");
    std::filesystem::create_directories(std::filesystem::path(deep.toStdString()));
    picker.answers = {{QUrl::fromLocalFile(deep)}};
    SettingsView view;
    // Shown before the pick so that the layout has given the label its real width, on which the
    // shortening depends.
    view.show();
    click(view, "Choose\u2026");
    const auto* path = view.findChild<ElidedLabel*>();
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->fullText(), deep);
    EXPECT_EQ(path->toolTip(), deep);
    const QString shown = path->text();
    // Has to stop the test: without an ellipsis, the part after it would be empty, and the checks
    // below would pass without proving anything.
    ASSERT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    // section(…, 0, 0) is the text before the first ellipsis and section(…, 1) everything after
    // it. The two parts must be the true start and end of the path, so nothing but the middle was
    // cut.
    EXPECT_TRUE(deep.startsWith(shown.section(QChar(0x2026), 0, 0)));
    EXPECT_TRUE(deep.endsWith(shown.section(QChar(0x2026), 1)));
    EXPECT_TRUE(shown.endsWith(QStringLiteral("/the-end")));
    // Measured with the label's own font, the shortened text must fit the label's width, or it
    // would be clipped as well.
    EXPECT_LE(path->fontMetrics().horizontalAdvance(shown), path->width());
}

}  // namespace
}  // namespace olvex::app
