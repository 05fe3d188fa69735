#include "models/text.hpp"

#include <QChar>
#include <QCollator>
#include <QDateTime>
#include <QList>
#include <QLocale>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

namespace olvex::app {

namespace {

bool isTrimmedSpace(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

// The collator of the current thread for the user's locale, rebuilt when the locale changes.
QCollator& nameCollator() {
    struct Built {
        QLocale locale;
        QCollator collator;
    };
    thread_local std::unique_ptr<Built> built;
    const QLocale locale;
    if (!built || built->locale != locale) {
        // QCollator compares the C locale's texts unit by unit and ignores numeric mode; English
        // collates by ICU's root order, the neutral one, which a "C" user gets instead.
        const QLocale collating =
            locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : locale;
        built = std::make_unique<Built>(Built{locale, QCollator(collating)});
        built->collator.setNumericMode(true);
        built->collator.setCaseSensitivity(Qt::CaseInsensitive);
    }
    return built->collator;
}

QString fromIcu(const icu::UnicodeString& s) {
    return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

// The ICU format of the current thread for one skeleton, the user's locale and time zone, rebuilt
// when either changes. The zone is ICU's reading of the host's (TZ, else /etc/localtime), taken
// again whenever TZ changes; null when ICU cannot build the format.
template <const char16_t* Skeleton>
icu::SimpleDateFormat* bestFormat() {
    struct Built {
        QString locale;
        std::optional<std::string> tz;
        std::unique_ptr<icu::SimpleDateFormat> format;
    };
    thread_local std::unique_ptr<Built> built;
    const QLocale user;
    const QString tag = user.language() == QLocale::C ? QString() : user.bcp47Name();
    const char* tzEnv = std::getenv("TZ");
    const std::optional<std::string> tz = tzEnv ? std::optional<std::string>(tzEnv) : std::nullopt;
    if (!built || built->locale != tag || built->tz != tz) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Locale locale =
            tag.isEmpty() ? icu::Locale::getRoot() : icu::Locale::forLanguageTag(tag.toStdString(), status);
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        std::unique_ptr<icu::SimpleDateFormat> format;
        if (U_SUCCESS(status)) {
            const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(Skeleton), status);
            if (U_SUCCESS(status)) format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
        }
        if (U_FAILURE(status)) format.reset();
        if (format) format->adoptTimeZone(icu::TimeZone::detectHostTimeZone());
        built = std::make_unique<Built>(Built{tag, tz, std::move(format)});
    }
    return built->format.get();
}

constexpr char16_t dateSkeleton[] = u"yMMMdjm";
constexpr char16_t clockSkeleton[] = u"jms";

}  // namespace

QString trimSpaces(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmedSpace(text[begin])) ++begin;
    while (end > begin && isTrimmedSpace(text[end - 1])) --end;
    return text.mid(begin, end - begin).toString();
}

int localizedStandardCompare(const QString& a, const QString& b) {
    if (const int r = nameCollator().compare(a, b); r != 0) return r;
    return a.compare(b, Qt::CaseSensitive);
}

bool localizedCaseInsensitiveContains(const QString& in, const QString& text) {
    return in.contains(text, Qt::CaseInsensitive);
}

QString pathExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot == name.size() - 1) return {};
    return name.mid(dot + 1);
}

QString keepNumbers(QStringView text) {
    QList<uint> kept;
    for (const uint c : text.toUcs4())
        if (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE) kept.push_back(c);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(kept.constData()), kept.size());
}

QString byteCountText(std::uint64_t bytes) {
    const QLocale locale;
    if (bytes < 1000) return locale.toString(qulonglong(bytes)) + (bytes == 1 ? QLatin1String(" byte") : QLatin1String(" bytes"));

    static constexpr std::array<const char16_t*, 7> units{u"bytes", u"KB", u"MB", u"GB", u"TB", u"PB", u"EB"};
    std::size_t unit = 0;
    unsigned __int128 divisor = 1;
    while (unit + 1 < units.size() && bytes / divisor >= 1000) {
        divisor *= 1000;
        ++unit;
    }
    int decimals = unit == 1 ? 0 : unit == 2 ? 1 : 2;
    unsigned __int128 scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;

    // Exact: bytes * 10^decimals / 1000^unit, rounded half to even.
    const unsigned __int128 numerator = static_cast<unsigned __int128>(bytes) * scale;
    unsigned __int128 value = numerator / divisor;
    const unsigned __int128 rest = numerator % divisor;
    if (2 * rest > divisor || (2 * rest == divisor && value % 2 == 1)) ++value;
    while (decimals > 0 && value % 10 == 0) {
        value /= 10;
        scale /= 10;
        --decimals;
    }

    QString text = locale.toString(qulonglong(value / scale));
    if (decimals > 0) {
        QString fraction = locale.toString(qulonglong(value % scale));
        const QString zero = locale.zeroDigit();
        while (fraction.size() < decimals * zero.size()) fraction.prepend(zero);
        text += locale.decimalPoint() + fraction;
    }
    return text + QLatin1Char(' ') + QString::fromUtf16(units[unit]);
}

QString dateText(std::optional<std::int64_t> unixSeconds) {
    if (!unixSeconds) return {};
    icu::SimpleDateFormat* format = bestFormat<dateSkeleton>();
    if (!format) return QLocale().toString(QDateTime::fromSecsSinceEpoch(*unixSeconds), QLocale::ShortFormat);
    icu::UnicodeString out;
    format->format(static_cast<UDate>(*unixSeconds) * 1000.0, out);
    return fromIcu(out);
}

QString clockTimeText(std::int64_t unixMs) {
    icu::SimpleDateFormat* format = bestFormat<clockSkeleton>();
    if (!format) return QLocale().toString(QDateTime::fromMSecsSinceEpoch(unixMs).time(), QStringLiteral("HH:mm:ss"));
    icu::UnicodeString out;
    format->format(static_cast<UDate>(unixMs), out);
    return fromIcu(out);
}

QString timeLeftText(std::int64_t seconds) {
    if (seconds <= 59) return QString::number(seconds) + QLatin1String(" s left");
    if (seconds < 3600)
        return QString::number(seconds / 60) + QLatin1String(" min ") + QString::number(seconds % 60) +
               QLatin1String(" s left");
    return QString::number(seconds / 3600) + QLatin1String(" h ") + QString::number(seconds % 3600 / 60) +
           QLatin1String(" min left");
}

}  // namespace olvex::app
