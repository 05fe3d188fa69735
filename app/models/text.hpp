#pragma once

// The text rules the UI shares: trimming, the ordering and search of names, a file name's
// extension, the characters a port field keeps, and the texts of byte counts, dates and time left.
//
// Threads: the comparison and the date text keep their ICU and QCollator objects per thread (they
// are costly to build and not safe to share), so each thread, the main thread in practice, builds
// them once and reuses them while the locale and time zone stay the same.

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

namespace olvex::app {

// `text` without white space at either end: tabs and the Unicode space separators (U+0020,
// U+00A0, U+2000 to U+200A, U+3000, ...). Line breaks stay: QString::trimmed() would drop them.
[[nodiscard]] QString trimSpaces(QStringView text);

// Orders two file names as a person expects in the user's locale (QLocale()): case does not
// matter, runs of digits compare by their value ("file2" before "file10"). Names the collator
// finds equal ("Report" and "report") fall back to a plain comparison of their UTF-16 units, so
// only identical names compare equal and the order is total. Negative, zero or positive.
[[nodiscard]] int localizedStandardCompare(const QString& a, const QString& b);

// Whether `text` occurs in `in`, ignoring case.
[[nodiscard]] bool localizedCaseInsensitiveContains(const QString& in, const QString& text);

// The text after the last "." of a file name, when that dot is neither its first nor its last
// character; else empty. "archive.tar.gz" has "gz"; ".bashrc", "Makefile" and "notes." have none.
[[nodiscard]] QString pathExtension(const QString& name);

// The characters of `text` that have a Unicode numeric value (Numeric_Type other than None), in
// their order: the digits of every script, but also "七" and "½".
[[nodiscard]] QString keepNumbers(QStringView text);

// A byte count as the file views show it, in powers of 1000: "0 bytes", "1 byte", "999 bytes",
// "2 KB", "18.9 MB", "1.01 GB". KB without decimals, MB with one, GB and larger with two, trailing
// zeros dropped, rounding half to even; the unit follows the exact count, so 999 999 bytes is
// "1,000 KB". The number uses the locale's digits, grouping and decimal separator.
[[nodiscard]] QString byteCountText(std::uint64_t bytes);

// A time (seconds since 1970) as the locale writes an abbreviated date with hour and minute (ICU's
// best pattern for the skeleton "yMMMdjm"), in the user's time zone (TZ, else the system's);
// empty when there is no time.
[[nodiscard]] QString dateText(std::optional<std::int64_t> unixSeconds);

// The time of day of a moment (milliseconds since 1970) as the locale writes hour, minute and
// second (ICU's best pattern for the skeleton "jms": the hour in its default digits, an abbreviated
// AM/PM marker where the locale uses one), in the user's time zone. The date is not part of it.
[[nodiscard]] QString clockTimeText(std::int64_t unixMs);

// The time left of a transfer: "59 s left", "1 min 1 s left", "2 h 2 min left".
[[nodiscard]] QString timeLeftText(std::int64_t seconds);

}  // namespace olvex::app
