// The transcript's item model: the text of a line, the copied transcript, and how a transcript
// fetched anew each second reaches the view (appended and dropped lines, a reset only for another
// transcript).

#include "models/log_line_model.hpp"

#include <QAbstractItemModelTester>

#include <gtest/gtest.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <memory>
#include <string_view>

#include "models/text.hpp"
#include "tests/app/models/locale_scope.hpp"
#include "tests/app/models/model_signals.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app {
namespace {

using test::LocaleScope;
using test::ModelSignals;
using Tester = QAbstractItemModelTester;

// Checks how transcript lines become text and how a model of them follows a transcript that is
// handed over whole each time. Expected clock texts come from ICU itself, while the locale and
// zone the tested code sees are set for the length of a test or a case. Model tests call setLines
// and compare the row signals with the smallest change that leads from the old lines to the new
// ones. Numbered lines, each with its own time and text, make the overlap between two transcripts
// easy to control.
constexpr std::uint64_t afternoonMs = 1704207845678;  // 2024-01-02 15:04:05.678 UTC

// What ICU itself writes for the skeleton "jms" at `locale` and `zone`.
QString icuClock(const char* locale, const char* zone, std::uint64_t ms) {
    // ICU calls do nothing once status holds a failure, so one status runs through all the steps
    // and is checked at the end.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale loc(locale);
    std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(loc, status));
    // The "j" in the skeleton stands for the hour style the locale prefers, so en_US gets a
    // 12-hour pattern with AM or PM and de_DE a 24-hour one.
    icu::SimpleDateFormat format(generator->getBestPattern(icu::UnicodeString(u"jms"), status), loc, status);
    // The formatter takes ownership of the zone, so it must not be deleted here.
    format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    icu::UnicodeString out;
    format.format(static_cast<UDate>(ms), out);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    // Both sides hold UTF-16, so the buffer can be read as QChar. The length is passed because the
    // buffer need not end in a null character; QString makes its own copy before out goes away.
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

LogLine line(std::uint64_t tsMs, LogDirection direction, const QString& text) { return LogLine{tsMs, direction, text}; }

// Transcript lines numbered first to last, one second apart, all sent.
QList<LogLine> numbered(int first, int last) {
    QList<LogLine> lines;
    // With last below first the list is empty, which the capped test uses for its first fetch.
    for (int n = first; n <= last; ++n)
        lines.push_back(line(afternoonMs + std::uint64_t(n) * 1000, LogDirection::sent, "CMD " + QString::number(n)));
    return lines;
}

TEST(LogLineText, TimeMarkerAndText) {
    struct Case {
        std::string_view name;
        const char* locale;
        const char* zone;
        LogLine line;
        QString marker;
        QStringList parts;  // what a reader must find in the time, whatever ICU's spacing
    };
    // The Tokyo row crosses midnight: 15:04:05 UTC plus nine hours is 00:04:05 the next day, shown
    // as 12:04:05 AM. The error row has outer and doubled spaces that must survive, and time 0
    // with an empty text still gives a full line.
    const Case cases[] = {
        {"sent, 12-hour clock", "en_US", "UTC", line(afternoonMs, LogDirection::sent, "USER me"), ">",
         {"3:04:05", "PM"}},
        {"received", "en_US", "UTC", line(afternoonMs, LogDirection::received, "331 Password required"), "<",
         {"3:04:05"}},
        {"info", "en_US", "UTC", line(afternoonMs, LogDirection::info, "Connected"), "#", {"3:04:05"}},
        {"error, text kept as it is", "en_US", "UTC", line(afternoonMs, LogDirection::error, "  550  x\u00b7y "), "!",
         {"3:04:05"}},
        {"24-hour locale", "de_DE", "UTC", line(afternoonMs, LogDirection::sent, "PASS ****"), ">", {"15:04:05"}},
        {"the user's zone", "en_US", "Asia/Tokyo", line(afternoonMs, LogDirection::sent, "NOOP"), ">",
         {"12:04:05", "AM"}},
        {"the first moment", "en_US", "UTC", line(0, LogDirection::info, ""), "#", {"12:00:00", "AM"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Must exist before clockTimeText is called, and ends with each round so that no locale or
        // zone leaks into the next case.
        const LocaleScope scope(QString::fromLatin1(c.locale), c.zone);
        const QString time = icuClock(c.locale, c.zone, c.line.tsMs);
        // Checks the reference text itself first, so that ICU and the tested code can't agree on a
        // wrong hour unnoticed.
        for (const QString& part : c.parts) EXPECT_TRUE(time.contains(part)) << time.toStdString();
        EXPECT_EQ(clockTimeText(std::int64_t(c.line.tsMs)), time);
        EXPECT_EQ(logLineText(c.line), time + " " + c.marker + " " + c.line.text);
    }
}

TEST(LogLineModel, RolesOfALine) {
    const LocaleScope scope(QStringLiteral("en_US"));
    struct Case {
        LogDirection direction;
        QString text;
        Tone tone;
    };
    const Case cases[] = {
        {LogDirection::sent, "sent", Tone::accent},
        {LogDirection::received, "received", Tone::primary},
        {LogDirection::info, "info", Tone::secondary},
        {LogDirection::error, "error", Tone::red},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        LogLineModel model;
        const LogLine l = line(afternoonMs, c.direction, "x");
        model.setLines({l});
        const QModelIndex row = model.index(0);
        // data() without a role asks for the display role, which is the same text as the one used
        // for copying.
        EXPECT_EQ(row.data().toString(), logLineText(l));
        EXPECT_EQ(row.data(LogLineModel::LineRole).value<LogLine>(), l);
        EXPECT_EQ(row.data(LogLineModel::DirectionRole).toString(), c.text);
        EXPECT_EQ(row.data(LogLineModel::ToneRole).value<Tone>(), c.tone);
    }
}

TEST(LogLineModel, CopiedTranscriptIsTheLinesJoinedByLineFeeds) {
    const LocaleScope scope(QStringLiteral("en_US"));
    LogLineModel model;
    // A model that was never filled gives an empty text, not a lone line feed.
    EXPECT_EQ(model.transcriptText(), QString());
    const QList<LogLine> lines{line(afternoonMs, LogDirection::sent, "USER me"),
                               line(afternoonMs + 1000, LogDirection::received, "331 Password required")};
    model.setLines(lines);
    // The line feed stands between lines only; none follows the last.
    EXPECT_EQ(model.transcriptText(), logLineText(lines[0]) + "\n" + logLineText(lines[1]));
}

TEST(LogLineModel, AFreshTranscriptArrivesAsTheLinesItAddsAndDrops) {
    struct Case {
        std::string_view name;
        QList<LogLine> before;
        QList<LogLine> after;
        QStringList signals_;
    };
    const Case cases[] = {
        {"the same lines", numbered(1, 3), numbered(1, 3), {}},
        {"new lines after the shown ones", numbered(1, 3), numbered(1, 5), {"insert 3-4"}},
        {"the oldest dropped by the cap as new ones came", numbered(1, 4), numbered(3, 6), {"remove 0-1", "insert 2-3"}},
        {"the oldest dropped, nothing new", numbered(1, 4), numbered(2, 4), {"remove 0-0"}},
        {"the first lines", {}, numbered(1, 2), {"insert 0-1"}},
        {"another transcript", numbered(1, 3), numbered(7, 9), {"reset"}},
        {"a new attempt's shorter transcript", numbered(1, 3), numbered(1, 2), {"reset"}},
        {"no lines any more", numbered(1, 3), {}, {"reset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLineModel model;
        // Attached before the first setLines, so it checks the model's signals and indexes through
        // both changes and aborts on a broken one.
        const Tester tester(&model, Tester::FailureReportingMode::Fatal);
        model.setLines(c.before);
        // Created after the first fill, so only the signals of the second setLines are compared.
        ModelSignals seen(model);
        model.setLines(c.after);
        EXPECT_EQ(seen.take(), c.signals_);
        EXPECT_EQ(model.lines(), c.after);
        // Stops here on a wrong count, since the loop reads c.after by the model's rows.
        ASSERT_EQ(model.rowCount(), c.after.size());
        for (int row = 0; row < model.rowCount(); ++row)
            EXPECT_EQ(model.index(row).data(LogLineModel::LineRole).value<LogLine>(), c.after[row]);
    }
}

// A transcript capped at 20 lines, fetched after every few commands for a while: the model keeps
// up by appending and dropping rows, never resetting, and passes the tester at every step.
TEST(LogLineModel, FollowsACappedTranscriptWithoutResets) {
    LogLineModel model;
    const Tester tester(&model, Tester::FailureReportingMode::Fatal);
    ModelSignals seen(model);
    constexpr int cap = 20;
    int last = 0;
    for (int fetch = 0; fetch < 60; ++fetch) {
        SCOPED_TRACE(fetch);
        // Adds 0, 1, 2 or 3 lines in turn, 90 over the 60 fetches. That is far below the cap, so
        // two successive transcripts overlap once there are lines, and a reset is never called
        // for.
        last += fetch % 4;  // sometimes nothing new
        const QList<LogLine> lines = numbered(std::max(1, last - cap + 1), last);
        model.setLines(lines);
        ASSERT_EQ(model.lines(), lines);
    }
    // The signals are gathered over the whole run and looked at once, so a reset in any round
    // fails the test.
    EXPECT_FALSE(seen.take().contains("reset"));
}

}  // namespace
}  // namespace olvex::app
