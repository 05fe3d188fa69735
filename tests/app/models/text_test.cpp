// The shared text rules: trimming, name order and search, extensions, the port field's filter, and
// the texts of byte counts, dates and time left, at fixed locales and time zones.

#include "models/text.hpp"

#include <QLocale>
#include <QStringList>

#include <gtest/gtest.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "tests/app/models/locale_scope.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app {
namespace {

using test::LocaleScope;

// Fixed inputs go through the text functions in tables, and whole results are compared, with
// SCOPED_TRACE naming the row that fails. Where a result hangs on number, date or sorting rules, a
// LocaleScope is set up first and stays alive through the calls, so the machine's own settings
// don't decide the outcome. Name comparison is also checked as an order over pairs of names in
// several locales. Dates are checked twice: against a string built directly with ICU, and against
// words a reader must find in it.
TEST(TrimSpaces, DropsSpaceSeparatorsAndTabsButKeepsLineBreaks) {
    struct Case {
        std::string_view name;
        QString text;
        QString trimmed;
    };
    // Trimming works from both ends and stops at the first character that is not a space separator
    // or tab. In "x \n " the last space goes, then the line break stops the trimming, so the space
    // in front of the break survives. U+2028 and the vertical tab stop it the same way.
    const Case cases[] = {
        {"no-break space and tab", QStringLiteral("\u00a0host\t"), QStringLiteral("host")},
        {"trailing line break kept", QStringLiteral("host\n"), QStringLiteral("host\n")},
        {"leading line break kept", QStringLiteral("\r\nhost"), QStringLiteral("\r\nhost")},
        {"line separator and vertical tab kept", QStringLiteral("\u2028x\v"), QStringLiteral("\u2028x\v")},
        {"spaces inside kept", QStringLiteral("  a  b  "), QStringLiteral("a  b")},
        {"other separators", QStringLiteral("\u3000\u2003x\u202f\u205f"), QStringLiteral("x")},
        {"a space before a line break goes, the break stays", QStringLiteral("x \n "), QStringLiteral("x \n")},
        {"spaces only", QStringLiteral(" \t\u00a0 "), QString()},
        {"empty", QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // QString compares a null and an empty string as equal, so the rows expecting QString()
        // accept either.
        EXPECT_EQ(trimSpaces(c.text), c.trimmed);
    }
}

TEST(LocalizedStandardCompare, OrdersNamesAsPeopleDo) {
    const LocaleScope scope(QStringLiteral("en_US"));
    struct Case {
        std::string_view name;
        QString a;
        QString b;
        // -1 when a sorts before b, 0 when they are the same; the table only needs one direction
        // because the loop also tries the swapped pair.
        int sign;
    };
    const Case cases[] = {
        {"numbers by value", QStringLiteral("file2"), QStringLiteral("file10"), -1},
        {"numbers by value across case", QStringLiteral("File2"), QStringLiteral("file10"), -1},
        {"case ignored before the tie-break", QStringLiteral("apple"), QStringLiteral("Banana"), -1},
        {"equal but for case: upper case first, never equal", QStringLiteral("Report"), QStringLiteral("report"), -1},
        {"equal numbers, other digits: still ordered", QStringLiteral("file02"), QStringLiteral("file2"), -1},
        {"identical", QStringLiteral("same"), QStringLiteral("same"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A comparison may return an int of any size, so only its sign is compared: 7 becomes 1 -
        // 0 = 1, and -7 becomes 0 - 1 = -1.
        const auto sign = [](int r) { return (r > 0) - (r < 0); };
        EXPECT_EQ(sign(localizedStandardCompare(c.a, c.b)), c.sign);
        // Swapping the arguments must flip the sign. A tie-break that looked at one side only
        // would pass the line above and fail here.
        EXPECT_EQ(sign(localizedStandardCompare(c.b, c.a)), -c.sign);
    }
}

TEST(LocalizedStandardCompare, IsATotalOrderInEveryLocale) {
    // The list holds near-twins on purpose: names that differ only in case, only in an accent, or
    // in the value of a number. These are the pairs a loose collation would call equal.
    const QStringList names{QStringLiteral("file10"), QStringLiteral("File2"),  QStringLiteral("file2"),
                            QStringLiteral("README"), QStringLiteral("readme"), QStringLiteral("Readme"),
                            QStringLiteral("é"),      QStringLiteral("e"),      QStringLiteral("E")};
    for (const QString& locale : {QStringLiteral("en_US"), QStringLiteral("de_DE"), QStringLiteral("C")}) {
        SCOPED_TRACE(locale.toStdString());
        const LocaleScope scope(locale);
        // Number order is expected in each of the three locales, "C" included, where plain
        // character order would put "file10" first because '1' is below '2'.
        EXPECT_LT(localizedStandardCompare(QStringLiteral("file2"), QStringLiteral("file10")), 0);
        for (const QString& a : names)
            for (const QString& b : names) {
                const int ab = localizedStandardCompare(a, b);
                // Zero is allowed for identical strings only. Were "README" and "readme" to tie,
                // their order after a sort could depend on how the input was arranged.
                EXPECT_EQ(ab == 0, a == b) << a.toStdString() << " vs " << b.toStdString();
                EXPECT_EQ(ab < 0, localizedStandardCompare(b, a) > 0) << a.toStdString() << " vs " << b.toStdString();
            }
        QStringList sorted = names;
        // std::sort needs a strict weak ordering, and an inconsistent comparison is undefined
        // behaviour there. The pair checks above cover ties and symmetry, but not whether a < b
        // and b < c give a < c.
        std::sort(sorted.begin(), sorted.end(),
                  [](const QString& a, const QString& b) { return localizedStandardCompare(a, b) < 0; });
        EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const QString& a, const QString& b) {
            return localizedStandardCompare(a, b) < 0;
        }));
    }
}

TEST(LocalizedCaseInsensitiveContains, MatchesAnyCase) {
    EXPECT_TRUE(localizedCaseInsensitiveContains(QStringLiteral("report.txt"), QStringLiteral("REP")));
    // The needle is lower case and the haystack upper case here, the reverse of the line above,
    // and Ü shows that case is ignored beyond ASCII too.
    EXPECT_TRUE(localizedCaseInsensitiveContains(QStringLiteral("ÜBER.md"), QStringLiteral("über")));
    EXPECT_FALSE(localizedCaseInsensitiveContains(QStringLiteral("report.txt"), QStringLiteral("rap")));
}

TEST(PathExtension, IsTheTextAfterALastDotThatIsNeitherFirstNorLast) {
    struct Case {
        std::string_view name;
        QString file;
        QString extension;
    };
    // The position of the last dot decides. In ".config.json" it is at index 7, so "json" follows;
    // in ".bashrc" it is at index 0 and in "notes." at the end, and both give no extension. The
    // case of the extension is kept, as "JPG" shows.
    const Case cases[] = {
        {"plain", QStringLiteral("Photo.JPG"), QStringLiteral("JPG")},
        {"last dot wins", QStringLiteral("archive.tar.gz"), QStringLiteral("gz")},
        {"no dot", QStringLiteral("Makefile"), QString()},
        {"hidden file", QStringLiteral(".bashrc"), QString()},
        {"hidden file named like an extension", QStringLiteral(".png"), QString()},
        {"hidden file with an extension", QStringLiteral(".config.json"), QStringLiteral("json")},
        {"dot last", QStringLiteral("notes."), QString()},
        {"empty", QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pathExtension(c.file), c.extension);
    }
}

TEST(KeepNumbers, KeepsEveryCharacterWithANumericValue) {
    struct Case {
        std::string_view name;
        QString typed;
        QString kept;
    };
    // Characters are judged as whole code points, not UTF-16 units. U+1D7D0 takes two units, and
    // looking at either half alone would find no numeric value and drop it. In that literal \U
    // takes exactly eight hex digits, so the final 2 is a separate character. Kept characters are
    // not converted to ASCII digits.
    const Case cases[] = {
        {"letters dropped", QStringLiteral("22a3"), QStringLiteral("223")},
        {"only letters", QStringLiteral("abc"), QString()},
        {"spaces dropped", QStringLiteral(" 8 0 "), QStringLiteral("80")},
        {"Arabic-Indic digits", QStringLiteral("٢٢"), QStringLiteral("٢٢")},
        {"Han numeral", QStringLiteral("七"), QStringLiteral("七")},
        {"vulgar fraction", QStringLiteral("½"), QStringLiteral("½")},
        {"Roman numeral", QStringLiteral("Ⅻ"), QStringLiteral("Ⅻ")},
        {"digit outside the BMP kept whole", QStringLiteral("1\U0001D7D02"), QStringLiteral("1\U0001D7D02")},
        {"emoji outside the BMP dropped whole", QStringLiteral("4\U0001F600"), QStringLiteral("4")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keepNumbers(c.typed), c.kept);
    }
}

TEST(ByteCountText, FileStyleInPowersOfThousand) {
    struct Case {
        std::string_view name;
        std::uint64_t bytes;
        QString text;
    };
    // The unit is picked from the exact count before rounding: 999999 is below a million, so it
    // stays in KB, and 999.999 then rounds to 1,000. KB has no decimals, MB at most one, and GB
    // and above at most two, with trailing zeros dropped. Exact halves go to the even digit: 1.5
    // gives 2, 2.5 also gives 2, and 1.25 gives 1.2. The last row needs the full unsigned range; a
    // signed count would turn it negative.
    const Case cases[] = {
        {"zero in digits", 0, QStringLiteral("0 bytes")},
        {"one", 1, QStringLiteral("1 byte")},
        {"below a thousand", 999, QStringLiteral("999 bytes")},
        {"a thousand", 1000, QStringLiteral("1 KB")},
        {"KB without decimals", 1499, QStringLiteral("1 KB")},
        {"KB half to even, up", 1500, QStringLiteral("2 KB")},
        {"KB half to even, down", 2500, QStringLiteral("2 KB")},
        {"2 KiB", 2048, QStringLiteral("2 KB")},
        {"the unit follows the exact count", 999999, QStringLiteral("1,000 KB")},
        {"a million", 1000000, QStringLiteral("1 MB")},
        {"MB half to even", 1250000, QStringLiteral("1.2 MB")},
        {"18 MiB", 18874368, QStringLiteral("18.9 MB")},
        {"90 MiB", 94371840, QStringLiteral("94.4 MB")},
        {"960 MiB", 1006632960, QStringLiteral("1.01 GB")},
        {"GB with two decimals", 1234567890, QStringLiteral("1.23 GB")},
        {"GB trailing zero dropped", 1100000000, QStringLiteral("1.1 GB")},
        {"GB whole", 2000000000, QStringLiteral("2 GB")},
        {"TB", 1000000000000, QStringLiteral("1 TB")},
        {"largest signed", 9223372036854775807ULL, QStringLiteral("9.22 EB")},
        {"largest unsigned", 18446744073709551615ULL, QStringLiteral("18.45 EB")},
    };
    const LocaleScope scope(QStringLiteral("en_US"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(byteCountText(c.bytes), c.text);
    }
}

TEST(ByteCountText, UsesTheLocalesSeparators) {
    // German swaps the two separators, so "1.000 KB" is a thousand and "18,9 MB" a fraction. The
    // rounding is the same as in the en_US table.
    const LocaleScope scope(QStringLiteral("de_DE"));
    EXPECT_EQ(byteCountText(18874368), QStringLiteral("18,9 MB"));
    EXPECT_EQ(byteCountText(999999), QStringLiteral("1.000 KB"));
    EXPECT_EQ(byteCountText(1006632960), QStringLiteral("1,01 GB"));
}

// What ICU itself writes for the skeleton "yMMMdjm" at `locale` and `zone`.
QString icuDate(const char* locale, const char* zone, std::int64_t seconds) {
    // One status is shared by the ICU calls that take it and is checked once, after formatting.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale loc(locale);
    // createInstance hands over a new object that the caller must delete, hence the unique_ptr.
    std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(loc, status));
    // The j in the skeleton asks for the hour style the locale prefers, which is why the same
    // skeleton yields 3:04 PM for en_US and 15:04 for de_DE.
    icu::SimpleDateFormat format(generator->getBestPattern(icu::UnicodeString(u"yMMMdjm"), status), loc, status);
    // The format takes ownership of the zone, so it must not be deleted here. Without this call
    // the default zone would be used instead of the one asked for.
    format.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    icu::UnicodeString out;
    // UDate counts milliseconds as a double, so the seconds are scaled by 1000.
    format.format(static_cast<UDate>(seconds) * 1000.0, out);
    // This has to be an EXPECT: an ASSERT returns without a value, which doesn't compile in a
    // function that returns a QString.
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    // Both libraries hold UTF-16, so the units can be taken as they are. The length is passed
    // because getBuffer promises no terminating null, and QString copies the text before out is
    // destroyed.
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

TEST(DateText, IsTheLocalesBestPatternInTheUsersTimeZone) {
    constexpr std::int64_t afternoon = 1704207840;  // 2024-01-02 15:04 UTC
    struct Case {
        std::string_view name;
        const char* locale;
        const char* zone;
        std::int64_t seconds;
        QStringList parts;  // what a reader must find in it, whatever ICU's spacing
    };
    // Tokyo is nine hours ahead of UTC, so 15:04 on 2 January becomes 00:04 on the 3rd, shown as
    // 12:04 AM. Second -1 is 23:59:59 on 31 December 1969, and the seconds are not shown.
    const Case cases[] = {
        {"en_US, 12-hour", "en_US", "UTC", afternoon, {"Jan", "2,", "2024", "3:04", "PM"}},
        {"de_DE, day first, 24-hour", "de_DE", "UTC", afternoon, {"2. Jan", "2024", "15:04"}},
        {"the zone moves the day", "en_US", "Asia/Tokyo", afternoon, {"Jan", "3,", "12:04", "AM"}},
        {"before 1970", "en_US", "UTC", -1, {"Dec", "31,", "1969", "11:59", "PM"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Locale and zone change from row to row, so each row gets its own scope, made before
        // dateText runs.
        const LocaleScope scope(QString::fromLatin1(c.locale), c.zone);
        const QString text = dateText(c.seconds);
        EXPECT_EQ(text, icuDate(c.locale, c.zone, c.seconds));
        // The comparison above would still pass if both sides were wrong in the same way; these
        // fragments pin down the day, year and hour independently.
        for (const QString& part : c.parts) EXPECT_TRUE(text.contains(part)) << text.toStdString();
    }
}

TEST(DateText, IsEmptyWithoutATime) {
    const LocaleScope scope(QStringLiteral("en_US"));
    EXPECT_EQ(dateText(std::nullopt), QString());
}

TEST(TimeLeftText, SecondsMinutesAndHours) {
    struct Case {
        std::int64_t seconds;
        QString text;
    };
    // The size of the value picks the form: below 60 seconds only, below 3600 minutes and seconds,
    // from there on hours and minutes. 7322 is 2 h, 2 min and 2 s, and the last 2 s are cut off. A
    // negative value falls into the first form and keeps its sign. 3600000 / 3600 = 1000 hours is
    // the row where a German grouping dot would show.
    const Case cases[] = {
        {-5, QStringLiteral("-5 s left")},          {0, QStringLiteral("0 s left")},
        {59, QStringLiteral("59 s left")},          {60, QStringLiteral("1 min 0 s left")},
        {61, QStringLiteral("1 min 1 s left")},     {3599, QStringLiteral("59 min 59 s left")},
        {3600, QStringLiteral("1 h 0 min left")},   {7322, QStringLiteral("2 h 2 min left")},
        {3600000, QStringLiteral("1000 h 0 min left")},
    };
    const LocaleScope scope(QStringLiteral("de_DE"));  // no grouping, whatever the locale
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(timeLeftText(c.seconds), c.text);
    }
}

}  // namespace
}  // namespace olvex::app
