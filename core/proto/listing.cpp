/*
 * Turns the directory listings of FTP servers into entries, and converts FTP timestamps to and
 * from Unix seconds. A whole listing is cut into lines, each line goes to a reader for its format
 * (MLSD facts, `ls -l` or DOS), and a line that its readers refuse is left out without an error.
 * The two LIST readers split a line into field spans in a buffer passed in by the caller, then
 * take the name from the line itself so that its inner spaces survive. Listing times are read as
 * UTC, and the current time comes in as an argument, needed only for `ls` dates without a year.
 * Calendar arithmetic saturates at the 64-bit limits instead of overflowing.
 */
#include "core/proto/listing.hpp"

#include <array>
#include <limits>

#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace olvex::listing {

namespace {

using i128 = __int128;

constexpr std::int64_t day_seconds = 86'400;
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();

// Clamps to the nearest 64-bit limit, so an absurd date ends up as the earliest or latest time
// rather than wrapping.
std::int64_t saturate(i128 v) {
    if (v > i64_max) return i64_max;
    if (v < i64_min) return i64_min;
    return static_cast<std::int64_t>(v);
}

// Widening `a` before the addition makes the sum 128-bit, so it cannot overflow before it is
// clamped.
std::int64_t add_sat(std::int64_t a, std::int64_t b) { return saturate(i128{a} + b); }

// Empty text is not a number. Callers rely on that: after this check and a bound on the length
// they dereference to_u64 without testing it.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_ascii_digit(c)) return false;
    return true;
}

// Non-empty ASCII digits in base `base` (8 or 10); nothing on any other byte or on overflow.
std::optional<std::uint64_t> to_u64(std::string_view s, unsigned base = 10) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        // The upper bound moves with the base, so '8' and '9' are refused in octal.
        if (c < '0' || c >= static_cast<char>('0' + base)) return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap unnoticed.
        // In base 10, with v = 1844674407370955161, a next digit 5 gives exactly the 64-bit
        // maximum and passes; for 6 the quotient drops to 1844674407370955160 and the number is
        // refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// An unsigned number that servers may write with a leading '+'.
std::optional<std::uint64_t> to_u64_plus(std::string_view s, unsigned base = 10) {
    // Only one sign is dropped: "+5" is 5, while "+" alone and "++5" still give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return to_u64(s, base);
}

// Length of the Unicode White_Space character that starts at byte `i`, or 0. Every such
// character lies in the BMP, so its UTF-8 bytes can be matched directly; this runs once per byte
// of a listing that may be 64 MiB long.
inline std::size_t white_len(std::string_view s, std::size_t i) {
    // Plain char may be signed, which would make every byte from 0x80 up negative and break the
    // comparisons below. `i` must be inside `s`.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c > 0x20 && c < 0xC2) return 0;  // the common case: printable ASCII or a continuation byte
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0xC2) return 0;
    // A character cut off at the end of the text is not white space; the length is checked before
    // any following byte is read.
    std::size_t left = s.size() - i;
    if (c == 0xC2) return (left >= 2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) ? 2 : 0;
    if (left < 3) return 0;
    unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xE1) return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE3) return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;  // U+3000
    if (c != 0xE2) return 0;
    if (c1 == 0x80) return (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF) ? 3 : 0;  // U+2000..
    if (c1 == 0x81) return c2 == 0x9F ? 3 : 0;  // U+205F
    return 0;
}

// Removes a whole run of CR and LF, where for_each_line takes just one pair, because the
// single-line parsers can be called with a raw line.
std::string_view strip_eol(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// Calls `each(line)` for every line of `text`: cut after each '\n', which goes together with one
// '\r' right before it; an unterminated last line counts as well.
template <typename F>
void for_each_line(std::string_view text, F&& each) {
    // Empty text yields no line, and a final '\n' does not add an empty one; a blank line in the
    // middle is passed on as empty. The lines are views into `text`.
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            each(text);
            return;
        }
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        each(line);
        text.remove_prefix(nl + 1);
    }
}

// A date in the Gregorian calendar extended in both directions. Months and days count from 1; the
// year may be zero or negative.
struct Civil {
    std::int64_t year;
    std::uint32_t month;
    std::uint32_t day;
};

// The inverse of unix_from_civil on whole days (H. Hinnant's civil_from_days).
Civil civil_from_days(std::int64_t days) {
    // Shifts the count to start at 1 March of year 0, so that a leap day is the last day of its
    // year. Day 0 gives z = 719'468, era 4, doe 135'080, yoe 369, doy 306 and mp 10, which is 1
    // January 1970. Callers get `days` by dividing seconds by 86'400, so the addition cannot
    // overflow.
    const std::int64_t z = days + 719'468;
    // Division truncates toward zero, so a negative z is first moved down to make the era round
    // downward; doe then stays within 0 to 146'096.
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t doe = z - era * 146'097;
    // Takes out the leap days passed so far in the 400-year era, so that dividing by 365 gives the
    // year within it, 0 to 399.
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Rounds down where `/` rounds toward zero: one second before 1970, -1 / 86'400, must be day -1
// and not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Takes exactly three letters in either case and counts from 1. Only English month names are
// known.
std::optional<std::uint32_t> month_number(std::string_view field) {
    static constexpr std::array<std::string_view, 12> names = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (field.size() != 3) return std::nullopt;
    for (std::uint32_t m = 0; m < names.size(); ++m)
        if (iequals_ascii(field, names[m])) return m + 1;
    return std::nullopt;
}

// Permission bits of the nine mode characters after the kind letter, as `ls -l` writes them.
std::optional<std::uint32_t> parse_mode(std::string_view nine) {
    // Setuid, setgid and sticky, in the order of the owner, group and other triples whose last
    // character shows them.
    static constexpr std::array<std::uint32_t, 3> special = {04000, 02000, 01000};
    std::uint32_t bits = 0;
    for (std::size_t who = 0; who < 3; ++who) {
        const std::uint32_t shift = 6 - 3 * static_cast<std::uint32_t>(who);
        // `nine` must hold nine characters; unix_line checks the line length before it calls.
        const char r = nine[3 * who], w = nine[3 * who + 1], x = nine[3 * who + 2];
        if (r == 'r') bits |= 4u << shift;
        else if (r != '-') return std::nullopt;
        if (w == 'w') bits |= 2u << shift;
        else if (w != '-') return std::nullopt;
        // A lower-case special letter includes the execute bit and an upper-case one means it is
        // absent: "rwsr-xr-x" is 04755 and "rwSr-xr-x" is 04655. 'l' and 'L' add no bit.
        switch (x) {
            case '-': case 'l': case 'L': break;
            case 'x': bits |= 1u << shift; break;
            case 's': case 't': bits |= special[who] | (1u << shift); break;
            case 'S': case 'T': bits |= special[who]; break;
            default: return std::nullopt;
        }
    }
    return bits;
}

bool is_zone_offset(std::string_view f) {
    return f.size() == 5 && (f[0] == '+' || f[0] == '-') && all_digits(f.substr(1));
}

// "YYYY-MM-DD" as GNU ls --time-style=long-iso/full-iso writes it.
std::optional<Civil> parse_iso_date(std::string_view f) {
    std::size_t d1 = f.find('-');
    if (d1 == std::string_view::npos) return std::nullopt;
    std::size_t d2 = f.find('-', d1 + 1);
    // Requires exactly two hyphens, so a file name or an owner with more of them is not taken for
    // a date.
    if (d2 == std::string_view::npos || f.find('-', d2 + 1) != std::string_view::npos) return std::nullopt;
    auto year = to_u64(f.substr(0, d1));
    auto month = to_u64(f.substr(d1 + 1, d2 - d1 - 1));
    auto day = to_u64(f.substr(d2 + 1));
    if (!year || !month || !day) return std::nullopt;
    // The upper bound keeps the cast to a signed year below from overflowing.
    if (*year < 1001 || *year > static_cast<std::uint64_t>(i64_max)) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    return Civil{static_cast<std::int64_t>(*year), static_cast<std::uint32_t>(*month),
                 static_cast<std::uint32_t>(*day)};
}

// split_fields into a buffer that a whole listing reuses, so lines cost no allocation.
void split_into(std::string_view line, std::size_t from, std::vector<FieldSpan>& out) {
    // clear() keeps the capacity, which is what makes reusing the buffer worthwhile. The spans are
    // half-open offsets from the start of `line`, even when the split begins at `from`.
    out.clear();
    std::size_t i = from;
    while (i < line.size()) {
        if (std::size_t w = white_len(line, i)) {
            i += w;
            continue;
        }
        const std::size_t start = i;
        while (i < line.size() && white_len(line, i) == 0) ++i;
        out.push_back({start, i});
    }
}

// Drops an entry whose name is_safe_entry_name refuses; an empty optional passes through
// unchanged.
std::optional<Entry> keep_safe(std::optional<Entry> e) {
    if (e && !is_safe_entry_name(e->name)) return std::nullopt;
    return e;
}

}  // namespace

// The month must be 1 to 12, which the callers check. The day is not held to the length of its
// month: 30 February 2023 counts on to 2 March. In the same way a second of 60 becomes the first
// second of the next minute.
std::int64_t unix_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                             std::uint32_t minute, std::uint32_t second) {
    // Days from civil with years that begin in March, so the leap day ends a year; 128-bit
    // arithmetic keeps any input free of overflow.
    const i128 y = i128{year} - (month <= 2 ? 1 : 0);
    const i128 era = (y >= 0 ? y : y - 399) / 400;
    const i128 yoe = y - era * 400;
    const i128 mp = month > 2 ? i128{month} - 3 : i128{month} + 9;
    // (153 * mp + 2) / 5 is the number of days before month mp, counted from March: 0 for March,
    // 31 for April, 61 for May.
    const i128 doy = (153 * mp + 2) / 5 + day - 1;
    const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const i128 days = era * 146'097 + doe - 719'468;
    // Clamped only here, once all parts are added, so no intermediate value is cut short.
    return saturate(days * day_seconds + i128{hour} * 3'600 + i128{minute} * 60 + second);
}

// Reads H:M or H:M:S into seconds since midnight. Each part may carry a leading '+', and an empty
// part refuses the whole text.
std::optional<std::uint32_t> parse_clock(std::string_view text) {
    std::size_t c1 = text.find(':');
    if (c1 == std::string_view::npos) return std::nullopt;
    std::size_t c2 = text.find(':', c1 + 1);
    std::string_view h = text.substr(0, c1);
    std::string_view m = text.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
    std::uint64_t secs = 0;
    if (c2 != std::string_view::npos) {
        std::string_view s = text.substr(c2 + 1);
        if (s.find(':') != std::string_view::npos) return std::nullopt;
        s = s.substr(0, s.find('.'));  // a fraction of a second is ignored
        auto sv = to_u64_plus(s);
        // 60 allows a leap second, so the result can reach 86'400 for "23:59:60", one more than
        // the last second of an ordinary day.
        if (!sv || *sv > 60) return std::nullopt;
        secs = *sv;
    }
    auto hv = to_u64_plus(h);
    auto mv = to_u64_plus(m);
    if (!hv || !mv || *hv >= 24 || *mv >= 60) return std::nullopt;
    return static_cast<std::uint32_t>(*hv * 3'600 + *mv * 60 + secs);
}

std::vector<FieldSpan> split_fields(std::string_view line, std::size_t from) {
    std::vector<FieldSpan> out;
    split_into(line, from, out);
    return out;
}

// Reads "YYYYMMDDHHMMSS" as UTC and ignores a fraction: "20240229120000.123" gives 1'709'208'000.
// Any other length is refused.
std::optional<std::int64_t> parse_ftp_time(std::string_view text) {
    text = utf8::trim(text);
    text = text.substr(0, text.find('.'));
    if (text.size() != 14 || !all_digits(text)) return std::nullopt;
    // The dereference cannot fail: all 14 characters are digits and no piece is longer than four.
    auto num = [&](std::size_t pos, std::size_t len) { return static_cast<std::uint32_t>(*to_u64(text.substr(pos, len))); };
    const std::uint32_t year = num(0, 4), month = num(4, 2), day = num(6, 2);
    const std::uint32_t hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    return unix_from_civil(year, month, day, hour, minute, second);
}

std::string format_ftp_time(std::int64_t secs) {
    const std::int64_t days = floor_div(secs, day_seconds);
    // `%` takes the sign of the dividend, so a negative remainder is lifted by a day to match the
    // floored day count. For secs = -1 the day is -1 and the rest 86'399, giving "19691231235959".
    const std::int64_t rest = secs % day_seconds + (secs % day_seconds < 0 ? day_seconds : 0);
    const Civil c = civil_from_days(days);
    // `width` is a minimum: a year above 9999 keeps all its digits, and the text is then too long
    // for parse_ftp_time to read back.
    auto pad = [](std::uint64_t v, std::size_t width) {
        std::string s = std::to_string(v);
        if (s.size() < width) s.insert(0, width - s.size(), '0');
        return s;
    };
    std::string out;
    if (c.year < 0) out += '-';
    // Adds 1 before negating and again afterwards as unsigned, so that even the lowest 64-bit
    // value could be negated without overflow.
    out += pad(c.year < 0 ? static_cast<std::uint64_t>(-(c.year + 1)) + 1 : static_cast<std::uint64_t>(c.year), 4);
    out += pad(c.month, 2);
    out += pad(c.day, 2);
    out += pad(static_cast<std::uint64_t>(rest / 3'600), 2);
    out += pad(static_cast<std::uint64_t>(rest / 60 % 60), 2);
    out += pad(static_cast<std::uint64_t>(rest % 60), 2);
    return out;
}

namespace {

// One MLSD or MLST fact line; `unique`, when given, receives the "unique" fact.
std::optional<Entry> mlsx_line(std::string_view line, std::optional<std::string>* unique) {
    line = strip_eol(line);
    // The first space ends the facts; later ones belong to the name. A line that begins with a
    // space therefore has no facts at all, and everything after that space becomes the name of an
    // entry of kind Other.
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || sp + 1 == line.size()) return std::nullopt;
    std::string_view facts = line.substr(0, sp);

    Entry e;
    // Stays Other when the type fact is missing or not one of those known below.
    e.kind = EntryKind::Other;
    // Only noted in the loop and judged after it, because facts come in any order and a repeated
    // type must count with its last value.
    std::optional<std::string_view> type;
    while (!facts.empty()) {
        const std::size_t semi = facts.find(';');
        std::string_view piece = facts.substr(0, semi);
        // Moves on before any check, so each `continue` below still makes progress.
        facts.remove_prefix(semi == std::string_view::npos ? facts.size() : semi + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        // A piece without '=' means this is not a fact line, so the whole line is refused; an
        // empty piece or an empty key is merely skipped.
        if (eq == std::string_view::npos) return std::nullopt;
        if (eq == 0) continue;
        const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
        // Each fact overwrites what an earlier one set, so a repeated fact ends with its last value.
        if (iequals_ascii(key, "type")) {
            type = value;
        } else if (iequals_ascii(key, "size") || iequals_ascii(key, "sizd")) {
            // A value that is not a number clears the size, even one that an earlier fact had set.
            e.size = to_u64_plus(value);
        } else if (iequals_ascii(key, "modify")) {
            e.modified = parse_ftp_time(value);
        } else if (iequals_ascii(key, "unix.mode")) {
            auto mode = to_u64_plus(value, 8);
            // The mask keeps the permission and special bits and drops a file type some servers
            // include: 0100644 becomes 0644.
            e.permissions = (mode && *mode <= 0xFFFF'FFFFu) ? std::optional<std::uint32_t>(*mode & 07777) : std::nullopt;
        } else if (unique && iequals_ascii(key, "unique")) {
            *unique = std::string(value);
        }
    }
    if (type) {
        // These stand for the listed directory itself and its parent, not for entries in it. MLST
        // lines come through here too, so parse_mlst_line also gives nothing for them.
        if (iequals_ascii(*type, "cdir") || iequals_ascii(*type, "pdir")) return std::nullopt;
        if (iequals_ascii(*type, "file")) e.kind = EntryKind::File;
        else if (iequals_ascii(*type, "dir")) e.kind = EntryKind::Dir;
        // RFC 3659 leaves links to OS-specific types, and servers spell them differently:
        // "OS.unix=slink:/target", or ProFTPD's "OS.unix=symlink".
        else if (istarts_with_ascii(*type, "os.unix=slink") || istarts_with_ascii(*type, "os.unix=symlink"))
            e.kind = EntryKind::Symlink;
    }
    // Done after the loop since the size may precede the type, as in "size=4096;type=dir;".
    if (e.kind == EntryKind::Dir) e.size.reset();
    e.name = std::string(line.substr(sp + 1));
    return e;
}

}  // namespace

// Hands back the name unchecked, while the MLSD readers drop an entry whose name
// is_safe_entry_name refuses.
std::optional<Entry> parse_mlst_line(std::string_view line) { return mlsx_line(line, nullptr); }

std::optional<Entry> parse_mlsd_line(std::string_view line) { return keep_safe(parse_mlst_line(line)); }

std::vector<MlsdRecord> parse_mlsd_records(std::string_view text) {
    std::vector<MlsdRecord> out;
    for_each_line(text, [&](std::string_view line) {
        // Declared anew for each line, so a line without the fact cannot inherit the value of the
        // one before.
        std::optional<std::string> unique;
        if (auto e = keep_safe(mlsx_line(line, &unique))) out.push_back(MlsdRecord{std::move(*e), std::move(unique)});
    });
    return out;
}

namespace {

std::optional<Entry> unix_line(std::string_view line, std::int64_t now, std::vector<FieldSpan>& fields) {
    line = strip_eol(line);
    // The line needs the ten mode characters and at least one byte more. That byte must start a
    // character, because the field split begins there.
    if (line.size() < 11 || (static_cast<unsigned char>(line[10]) & 0xC0) == 0x80) return std::nullopt;

    Entry e;
    // Device lines show two device numbers in place of a size, so these kinds are accepted with
    // any field before the date and their size stays empty.
    bool sized = true;  // whether the field before the date must hold the size
    switch (line[0]) {
        case '-': e.kind = EntryKind::File; break;
        case 'd': e.kind = EntryKind::Dir; break;
        case 'l': e.kind = EntryKind::Symlink; break;
        case 'b': case 'c': case 'p': case 's': e.kind = EntryKind::Other; sized = false; break;
        default: return std::nullopt;
    }
    e.permissions = parse_mode(line.substr(1, 9));
    if (!e.permissions) return std::nullopt;

    // Field 0 is the link count, or a marker glued to the mode (ACL '+', SELinux '.').
    split_into(line, 10, fields);
    if (fields.size() < 2) return std::nullopt;
    auto field = [&](std::size_t k) { return line.substr(fields[k].start, fields[k].end - fields[k].start); };

    const Civil today = civil_from_days(floor_div(now, day_seconds));
    // One day of tolerance for a server whose clock or zone is ahead; saturation keeps a huge
    // `now` from overflowing.
    const std::int64_t limit = add_sat(now, day_seconds);

    // Owners and groups may be missing or look like dates, so the date is the first run of fields
    // that reads as one and follows a size.
    for (std::size_t i = 1; i < fields.size(); ++i) {
        std::optional<std::int64_t> t;
        std::size_t last = i;
        if (auto month = month_number(field(i))) {
            // A candidate that fails is passed over, not the line: an owner named "may" must not
            // hide the real date further on.
            if (i + 2 >= fields.size()) continue;
            const std::string_view day_text = field(i + 1), third = field(i + 2);
            if (day_text.size() > 2 || !all_digits(day_text)) continue;
            const auto day = static_cast<std::uint32_t>(*to_u64(day_text));
            // The third field is either a clock or a year. They cannot be confused, since
            // parse_clock needs a colon.
            if (auto clock = parse_clock(third)) {
                // No year: this year, unless that lies more than a day ahead (clocks may differ).
                t = add_sat(unix_from_civil(today.year, *month, day, 0, 0, 0), *clock);
                // Read on 2 January 2024, "Dec 31 23:00" first becomes 31 December 2024, far past
                // the limit, and so is moved back to 2023.
                if (*t > limit) t = add_sat(unix_from_civil(today.year - 1, *month, day, 0, 0, 0), *clock);
            } else if (third.size() == 4 && all_digits(third)) {
                t = unix_from_civil(static_cast<std::int64_t>(*to_u64(third)), *month, day, 0, 0, 0);
            } else {
                continue;
            }
            // `last` is the final field of the date; the name begins after it.
            last = i + 2;
        } else {
            auto date = parse_iso_date(field(i));
            if (!date || i + 1 >= fields.size()) continue;
            auto clock = parse_clock(field(i + 1));
            if (!clock) continue;
            t = add_sat(unix_from_civil(date->year, date->month, date->day, 0, 0, 0), *clock);
            last = i + 1;
            // A zone offset ("+0200") is skipped, not applied: every listing time is read as UTC.
            if (i + 2 < fields.size() && is_zone_offset(field(i + 2))) last = i + 2;
        }

        if (sized) {
            // Field i - 1 exists because the search starts at 1, which also leaves room for the
            // link count or marker.
            const std::string_view size_text = field(i - 1);
            if (!all_digits(size_text)) continue;
            // A directory must show a number here too, but it is not kept. A number too large for
            // 64 bits leaves the size empty and the entry stands.
            if (e.kind != EntryKind::Dir) e.size = to_u64(size_text);
        }
        e.modified = t;

        // ls and vsftpd put exactly one space before the name; anything after it is the name's
        // own, leading spaces included.
        std::size_t start = fields[last].end;
        // Skips one white space character and no more, so "10:00  a" gives the name " a". The test
        // comes first because white_len reads the byte at `start`.
        if (start < line.size()) start += white_len(line, start);
        std::string_view name = line.substr(start);
        // Cuts at the first " -> " and drops the target; without an arrow find gives npos and the
        // whole name remains.
        if (e.kind == EntryKind::Symlink) name = name.substr(0, name.find(" -> "));
        // Ends the line here instead of searching on, since a later match would take part of the
        // name for a date.
        if (!is_safe_entry_name(name)) return std::nullopt;
        e.name = std::string(name);
        return e;
    }
    return std::nullopt;
}

std::optional<Entry> dos_line(std::string_view line, std::vector<FieldSpan>& fields) {
    line = strip_eol(line);
    split_into(line, 0, fields);
    // Date, time, size or marker, and at least one word of the name.
    if (fields.size() < 4) return std::nullopt;
    auto field = [&](std::size_t k) { return line.substr(fields[k].start, fields[k].end - fields[k].start); };

    // MM-DD-YY or MM-DD-YYYY; anything after a third '-' is ignored.
    const std::string_view date = field(0);
    const std::size_t d1 = date.find('-');
    if (d1 == std::string_view::npos) return std::nullopt;
    const std::size_t d2 = date.find('-', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    // Without a third '-' find gives npos; the subtraction still leaves a length past the end,
    // which substr cuts to the rest of the field.
    const std::string_view year_text = date.substr(d2 + 1, date.find('-', d2 + 1) - d2 - 1);
    auto month = to_u64_plus(date.substr(0, d1));
    auto day = to_u64_plus(date.substr(d1 + 1, d2 - d1 - 1));
    if (!month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    if (year_text.size() > 4 || !all_digits(year_text)) return std::nullopt;
    std::int64_t year = static_cast<std::int64_t>(*to_u64(year_text));
    // Two-digit years turn at 70: "69" is 2069 and "70" is 1970. Longer years are taken as
    // written.
    if (year_text.size() <= 2) year += year < 70 ? 2000 : 1900;

    enum class Half { None, Am, Pm } half = Half::None;
    std::string_view clock_text = field(1);
    if (clock_text.size() >= 2) {
        const std::string_view suffix = clock_text.substr(clock_text.size() - 2);
        if (iequals_ascii(suffix, "AM")) half = Half::Am;
        if (iequals_ascii(suffix, "PM")) half = Half::Pm;
    }
    // Only a suffix joined to the clock is understood, as in "02:30PM"; without it the time counts
    // as 24-hour.
    if (half != Half::None) clock_text.remove_suffix(2);
    auto clock = parse_clock(clock_text);
    if (!clock) return std::nullopt;
    // 12:xx AM is just after midnight; 12:xx PM just after noon.
    if (half == Half::Am && *clock >= 43'200 && *clock < 46'800) *clock -= 43'200;
    // "02:30PM" goes from 9'000 to 52'200 seconds. "12:05PM" is already 43'500 and stays, as does
    // an hour of 13 or more.
    if (half == Half::Pm && *clock < 43'200) *clock += 43'200;

    Entry e;
    const std::string_view what = field(2);
    // Must come before the test for '<' alone, which would otherwise make every directory Other.
    if (iequals_ascii(what, "<DIR>")) {
        e.kind = EntryKind::Dir;
    } else if (!what.empty() && what.front() == '<') {
        e.kind = EntryKind::Other;  // <JUNCTION>, <SYMLINKD> and the like
    } else if (all_digits(what)) {
        e.kind = EntryKind::File;
        e.size = to_u64(what);
    } else {
        return std::nullopt;
    }
    e.modified = add_sat(unix_from_civil(year, static_cast<std::uint32_t>(*month), static_cast<std::uint32_t>(*day), 0, 0, 0),
                         *clock);
    std::size_t start = fields[2].end;
    // Skips all the white space before the name, unlike unix_line, so leading spaces of a DOS name
    // are lost.
    while (start < line.size()) {
        const std::size_t w = white_len(line, start);
        if (w == 0) break;
        start += w;
    }
    std::string_view name = line.substr(start);
    if (!is_safe_entry_name(name)) return std::nullopt;
    e.name = std::string(name);
    return e;
}

}  // namespace

std::optional<Entry> parse_unix_line(std::string_view line, std::int64_t now) {
    std::vector<FieldSpan> fields;
    return unix_line(line, now, fields);
}

std::optional<Entry> parse_dos_line(std::string_view line) {
    std::vector<FieldSpan> fields;
    return dos_line(line, fields);
}

// No line fits both readers: an `ls` line starts with a kind letter or '-', while a DOS date must
// start with a digit or '+'. The buffer is shared because each reader clears it before filling it.
std::vector<Entry> parse_list(std::string_view text, std::int64_t now) {
    std::vector<Entry> out;
    std::vector<FieldSpan> fields;
    for_each_line(text, [&](std::string_view line) {
        if (auto e = unix_line(line, now, fields)) out.push_back(std::move(*e));
        else if (auto d = dos_line(line, fields)) out.push_back(std::move(*d));
    });
    return out;
}

// Gives the same entries as parse_mlsd_records, without the "unique" fact.
std::vector<Entry> parse_mlsd(std::string_view text) {
    std::vector<Entry> out;
    for_each_line(text, [&](std::string_view line) {
        if (auto e = parse_mlsd_line(line)) out.push_back(std::move(*e));
    });
    return out;
}

}  // namespace olvex::listing
