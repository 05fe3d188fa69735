/*
 * Checks the parsers that turn FTP directory listings and time stamps into entries and seconds
 * since 1970, mostly through tables that pair an input text with the exact result wanted. The
 * single-line parsers come first, then the whole-text parsers that split, trim and drop lines,
 * then the time, clock and field-splitting helpers those formats rest on. Expected times are
 * mostly built with utc, and dates without a year are resolved against a fixed now handed to the
 * parser, so the results do not depend on the day the tests run.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/utf8.hpp"
#include "core/proto/listing.hpp"

namespace olvex::listing {
namespace {

using namespace std::string_view_literals;

// Expected times come from the C library, not from the code under test.
std::int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    // Value-initialising clears the fields that are not set below. timegm reads the struct as UTC,
    // so the time zone of the machine running the tests plays no part.
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so 2024-02-29 is stored as 124, 1, 29.
    // timegm also normalises fields that are out of range, and later tests count on that:
    // utc(2023, 2, 29) is 2023-03-01.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&tm));
}

// Takes the kind before the name, but fills Entry by position as name, kind, size, modified,
// permissions. If the order of Entry's members changes, this one initialiser has to follow; the
// tables can stay as they are.
Entry entry(EntryKind kind, std::string name, std::optional<std::uint64_t> size, std::optional<std::int64_t> modified,
            std::optional<std::uint32_t> permissions) {
    return Entry{std::move(name), kind, size, modified, permissions};
}

const auto File = EntryKind::File;
const auto Dir = EntryKind::Dir;
const auto Link = EntryKind::Symlink;
const auto Other = EntryKind::Other;
// Does two jobs in the tables: inside entry(...) it marks a field the listing does not give, and
// in place of a whole entry it says that the line must be refused.
const std::nullopt_t none = std::nullopt;

struct UnixCase {
    std::string_view name;
    // A view can hold a zero byte, but only if the literal carries the sv suffix. Without it the
    // length would be taken up to the first zero, and the NUL row would test the harmless name "a"
    // instead of the three bytes a, NUL, b.
    std::string_view line;
    // An empty optional means the parser must return nothing for the line, which differs from an
    // entry whose size or permissions are empty.
    std::optional<Entry> expected;
};

// The rows fix which oddities cost a field and which cost the line. A size too large for 64 bits
// leaves the size empty and keeps the entry, while "4.0K" refuses the line. Files and symlinks
// keep their size; directories, devices, fifos and sockets get none, even when the column holds a
// number.
TEST(UnixListing, RealLinesFromManyServers) {
    // Dates without a year are resolved against this moment. "Dec 17 04:31" lies 29 minutes before
    // it and "Mar  3 14:05" some months before, so both fall in 2025.
    const std::int64_t now = utc(2025, 12, 17, 5, 0);
    // Special mode letters add to the octal value: rwsr-xr-t is 0755 plus 04000 and 01000, giving
    // 05755, while capital S and T set the special bit without execute, so rwSr-Sr-T is 07644. The
    // date must be found by its full shape: in "jan dec 5 Mar  3  2020" the words "dec 5" are
    // followed by neither a year nor a clock, so the search has to go on to March. After the date
    // one space is the separator and further spaces belong to the name.
    const UnixCase cases[] = {
        // vsftpd 3.0.3: numeric owner and group, a year column padded with a second space.
        {"vsftpd dir", "drwxr-xr-x    2 1000     1000         4096 Dec 17 04:31 sp ace",
         entry(Dir, "sp ace", none, utc(2025, 12, 17, 4, 31), 0755)},
        {"vsftpd old file", "-rw-r--r--    1 1000     1000            5 Jan 02  2020 old.txt",
         entry(File, "old.txt", 5, utc(2020, 1, 2), 0644)},
        {"vsftpd symlink", "lrwxrwxrwx    1 1000     1000            6 Dec 17 04:31 linkdir -> sp ace",
         entry(Link, "linkdir", 6, utc(2025, 12, 17, 4, 31), 0777)},
        {"vsftpd leading space", "-rw-r--r--    1 1000     1000            0 Dec 17 04:24  lead",
         entry(File, " lead", 0, utc(2025, 12, 17, 4, 24), 0644)},
        {"vsftpd leading space after a year", "-rw-r--r--    1 1000     1000            0 Apr 18  2025   two",
         entry(File, "  two", 0, utc(2025, 4, 18), 0644)},
        {"vsftpd brackets", "-rw-r--r--    1 1000     1000            3 Dec 17 04:24 [x]",
         entry(File, "[x]", 3, utc(2025, 12, 17, 4, 24), 0644)},
        {"UTF-8 name", "-rw-r--r--    1 1000     1000            3 Dec 17 04:24 Grüße 日本.txt",
         entry(File, "Grüße 日本.txt", 3, utc(2025, 12, 17, 4, 24), 0644)},
        {"trailing space kept", "-rw-r--r--    1 1000     1000            3 Dec 17 04:24 end ",
         entry(File, "end ", 3, utc(2025, 12, 17, 4, 24), 0644)},
        // GNU ls and friends with names.
        {"GNU ls", "-rw-r--r-- 1 alice staff 1234 Mar  3 14:05 notes.md",
         entry(File, "notes.md", 1234, utc(2025, 3, 3, 14, 5), 0644)},
        {"GNU long-iso", "-rw-r--r-- 1 alice staff 1234 2023-05-06 07:08 notes.md",
         entry(File, "notes.md", 1234, utc(2023, 5, 6, 7, 8), 0644)},
        {"GNU full-iso, zone not applied",
         "-rw-r--r-- 1 u g 5 2023-05-06 07:08:09.123456789 +0200 name with spaces",
         entry(File, "name with spaces", 5, utc(2023, 5, 6, 7, 8, 9), 0644)},
        {"ISO without zone", "drwxr-xr-x 2 u g 4096 2023-05-06 07:08 -0100x",
         entry(Dir, "-0100x", none, utc(2023, 5, 6, 7, 8), 0755)},
        {"BusyBox", "-rwxr-xr-x    1 root     root        123456 Jan  1 00:00 busybox",
         entry(File, "busybox", 123456, utc(2025, 1, 1), 0755)},
        {"ProFTPD", "-rw-r--r--   1 ftp      ftp          1024 Jan 15 10:00 proftpd.txt",
         entry(File, "proftpd.txt", 1024, utc(2025, 1, 15, 10), 0644)},
        {"Pure-FTPd", "-rw-r--r--    1 1000       1000             12 Jun 10  2021 pure.txt",
         entry(File, "pure.txt", 12, utc(2021, 6, 10), 0644)},
        {"no group column", "-rw-r--r--   1 owner   4242 Jun 10  2021 nogroup.txt",
         entry(File, "nogroup.txt", 4242, utc(2021, 6, 10), 0644)},
        {"lower-case month, day 0 taken as written", "-rw-r--r-- 1 u g 1 mar 0 2020 d0",
         entry(File, "d0", 1, utc(2020, 2, 29), 0644)},
        {"leap day", "-r--r--r-- 1 owner group 100 Feb 29 2024 leap",
         entry(File, "leap", 100, utc(2024, 2, 29), 0444)},
        {"ACL marker", "drwxr-xr-x+  3 alice staff   96 Mar  3 14:05 acl",
         entry(Dir, "acl", none, utc(2025, 3, 3, 14, 5), 0755)},
        {"SELinux marker", "-rw-r--r--. 1 root root 10 Mar  3 14:05 selinux",
         entry(File, "selinux", 10, utc(2025, 3, 3, 14, 5), 0644)},
        {"owner and group named like months", "-rw-r--r-- 1 jan dec 5 Mar  3  2020 f",
         entry(File, "f", 5, utc(2020, 3, 3), 0644)},
        {"size above 64 bits", "-rw-r--r-- 1 u g 99999999999999999999 Jan 1 2020 big",
         entry(File, "big", none, utc(2020, 1, 1), 0644)},
        // Kinds and mode bits.
        {"symlink with year", "lrwxrwxrwx 1 u g 7 Jan 01 2020 link -> target",
         entry(Link, "link", 7, utc(2020, 1, 1), 0777)},
        {"symlink to a path", "lrwxrwxrwx 1 u g 4 Jan 01 2020 up -> ../x",
         entry(Link, "up", 4, utc(2020, 1, 1), 0777)},
        {"char device", "crw-rw-rw- 1 root wheel 3, 2 Jan 1 2020 null",
         entry(Other, "null", none, utc(2020, 1, 1), 0666)},
        {"block device", "brw-rw---- 1 root disk 8, 0 Dec 17 04:31 sda",
         entry(Other, "sda", none, utc(2025, 12, 17, 4, 31), 0660)},
        {"fifo", "prw-r--r-- 1 u g 0 Jan 1 2020 fifo", entry(Other, "fifo", none, utc(2020, 1, 1), 0644)},
        {"socket", "srwxrwxrwx 1 u g 0 Jan 1 2020 sock", entry(Other, "sock", none, utc(2020, 1, 1), 0777)},
        {"setuid and sticky", "-rwsr-xr-t 1 u g 5 Jan 1 2020 f", entry(File, "f", 5, utc(2020, 1, 1), 05755)},
        {"special bits without execute", "-rwSr-Sr-T 1 u g 5 Jan 1 2020 f",
         entry(File, "f", 5, utc(2020, 1, 1), 07644)},
        {"setgid as s, sticky as t", "drwxrws--t 1 u g 5 Jan 1 2020 g",
         entry(Dir, "g", none, utc(2020, 1, 1), 03771)},
        {"mandatory locking l", "-rw-r-lr-- 1 u g 5 Jan 1 2020 lock", entry(File, "lock", 5, utc(2020, 1, 1), 0644)},
        // Lines that yield nothing.
        {"total line", "total 8", none},
        {"unknown kind", "x--------- 1 u g 5 Jan 1 2020 f", none},
        {"bad mode letter", "-rwxr-xr-q 1 u g 5 Jan 1 2020 f", none},
        {"mode too short", "-rwx", none},
        {"no date", "-rw-r--r-- 1 u g 5 whenever f", none},
        {"human-readable size", "drwxr-xr-x 2 u g 4.0K Mar  3 14:05 h", none},
        {"date but no name", "-rw-r--r-- 1 u g 5 Jan 1 2020", none},
        {"date and one space only", "-rw-r--r-- 1 u g 5 Jan 1 2020 ", none},
        {"byte 10 inside a character", "-rw-r--r--\x80 1 u g 5 Jan 1 2020 f", none},
        {"month without year or clock", "-rw-r--r-- 1 u g 5 Jan 1 20201 f", none},
        {"ISO year too early", "-rw-r--r-- 1 u g 5 1000-01-01 00:00 f", none},
        // Names no path may be built from.
        {"dot", "drwxr-xr-x 2 u g 4096 Mar  3 14:05 .", none},
        {"dot dot", "drwxr-xr-x 2 u g 4096 Mar  3 14:05 ..", none},
        {"slash", "-rw-r--r-- 1 u g 5 Mar  3 14:05 a/b", none},
        {"NUL", "-rw-r--r-- 1 u g 5 Mar  3 14:05 a\0b"sv, none},
        {"symlink named ..", "lrwxrwxrwx 1 u g 4 Jan 01 2020 .. -> /etc", none},
    };
    for (const auto& c : cases) {
        // Adds the row's name to any failure below, since all rows share the same assertion line.
        SCOPED_TRACE(c.name);
        // Compares the optionals as a whole, so one check covers acceptance, name, kind, size,
        // time and permissions.
        EXPECT_EQ(parse_unix_line(c.line, now), c.expected);
    }
}

// A listing with a clock instead of a year leaves the year to be worked out. The rule tested is to
// take the year of now and step back one year if the result is more than one day ahead, which
// leaves room for a server whose clock or zone runs ahead.
TEST(UnixListing, YearlessDatesLieAtMostOneDayAhead) {
    // Midnight at the start of a year puts both edges close by. "Jan  2 00:00" is exactly 86,400
    // seconds ahead and stays in 2024; "Jan  2 00:01" is 86,460 ahead and becomes 2023. "Dec 31
    // 23:59" would be almost a year ahead and becomes 2023 as well.
    const std::int64_t new_year = utc(2024, 1, 1);
    struct Case {
        std::string_view name;
        std::int64_t now;
        std::string_view date;
        std::int64_t expected;
    } const cases[] = {
        {"yesterday evening is last year", new_year, "Dec 31 23:59", utc(2023, 12, 31, 23, 59)},
        {"exactly one day ahead stays", new_year, "Jan  2 00:00", utc(2024, 1, 2)},
        {"beyond one day ahead is last year", new_year, "Jan  2 00:01", utc(2023, 1, 2, 0, 1)},
        {"earlier this year", utc(2024, 6, 15, 12), "Mar  3 14:05", utc(2024, 3, 3, 14, 5)},
        {"later this year is last year", utc(2024, 6, 15, 12), "Sep  3 14:05", utc(2023, 9, 3, 14, 5)},
        {"clock at 0", 0, "Jan  1 00:00", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the date varies between rows; the fixed mode, owner, size and name around it are
        // known to parse from the table above.
        const std::string line = "-rw-r--r-- 1 u g 5 " + std::string(c.date) + " f";
        auto e = parse_unix_line(line, c.now);
        // Must come before the dereference below; when it fails, it ends the test rather than
        // reading an empty optional.
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->modified, c.expected);
    }
}

// Has no field for the current time because this format always writes a year, so parse_dos_line
// needs only the line. Permissions stay empty in the expected entries, as the format has no mode
// column.
struct DosCase {
    std::string_view name;
    std::string_view line;
    std::optional<Entry> expected;
};

// Dates are month-day-year, with a 12-hour or 24-hour clock. 12:05AM becomes 00:05 and 12:30PM
// stays 12:30, while 01:30PM becomes 13:30. Short years turn at 70: 69 gives 2069, 70 gives 1970,
// and a lone 5 gives 2005. A marker in angle brackets stands where the size would be; <DIR> in
// either case gives a directory, and <JUNCTION> gives kind Other.
TEST(DosListing, RealLinesFromIis) {
    const DosCase cases[] = {
        {"dir, 12-hour", "01-02-03  09:15AM       <DIR>          My Folder",
         entry(Dir, "My Folder", none, utc(2003, 1, 2, 9, 15), none)},
        {"12 AM is after midnight", "12-31-99 12:05AM 1024 a.txt", entry(File, "a.txt", 1024, utc(1999, 12, 31, 0, 5), none)},
        {"PM", "07-04-2021 01:30PM 5 b", entry(File, "b", 5, utc(2021, 7, 4, 13, 30), none)},
        {"12 PM is after noon", "07-04-2021 12:30PM 5 noon", entry(File, "noon", 5, utc(2021, 7, 4, 12, 30), none)},
        {"24-hour clock", "10-15-2020  14:22       <DIR>          twentyfour",
         entry(Dir, "twentyfour", none, utc(2020, 10, 15, 14, 22), none)},
        {"lower case", "01-02-2003 09:15pm <dir> low", entry(Dir, "low", none, utc(2003, 1, 2, 21, 15), none)},
        {"junction", "10-15-2020  02:22PM       <JUNCTION>     Application Data",
         entry(Other, "Application Data", none, utc(2020, 10, 15, 14, 22), none)},
        {"two-digit year 69", "10-15-69  02:22PM  1  y69", entry(File, "y69", 1, utc(2069, 10, 15, 14, 22), none)},
        {"two-digit year 70", "01-01-70  00:00  1  y70", entry(File, "y70", 1, 0, none)},
        {"one-digit year", "01-01-5  00:00  1  y5", entry(File, "y5", 1, utc(2005, 1, 1), none)},
        {"inner spaces kept", "10-15-2020  02:22PM  123  name  with  spaces ",
         entry(File, "name  with  spaces ", 123, utc(2020, 10, 15, 14, 22), none)},
        {"size above 64 bits", "10-15-2020 10:00 99999999999999999999 big", entry(File, "big", none, utc(2020, 10, 15, 10), none)},
        {"CRLF", "10-15-2020 10:00 7 crlf\r\n", entry(File, "crlf", 7, utc(2020, 10, 15, 10), none)},
        {"month 13", "13-01-2020 10:00 5 x", none},
        {"day 32", "01-32-2020 10:00 5 x", none},
        {"year of five digits", "01-01-20201 10:00 5 x", none},
        {"hour 25", "10-15-2020 25:00 5 x", none},
        {"neither size nor <...>", "10-15-2020 10:00 abc x", none},
        {"three fields", "10-15-2020 10:00 5", none},
        {"dot dot", "10-15-2020 10:00 <DIR> ..", none},
        {"slash", "10-15-2020 10:00 5 a/b", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A trailing CR LF must be gone from the name here too, since the CRLF row calls the line
        // parser directly and not through parse_list.
        EXPECT_EQ(parse_dos_line(c.line), c.expected);
    }
}

// The expected entry is empty for cdir and pdir lines as well as for malformed ones: the parser
// reports the folder itself and its parent in the same way as a line it cannot read.
struct MlsdCase {
    std::string_view name;
    std::string_view line;
    std::optional<Entry> expected;
};

// Facts are pieces ended by semicolons, and the first space ends them; all that follows is the
// name, so "a b; c=d" survives whole. Keys and type values match in either case. A piece without
// "=" refuses the line, but an empty piece or an empty key is passed over.
TEST(MlsdListing, FactsInAnyOrderAndCase) {
    // A repeated fact replaces the earlier one even when its value is bad: size=1 then size=abc
    // leaves no size. 18446744073709551616 is 2^64, one more than 64 bits can hold. The mode is
    // read as octal and cut to the low twelve bits, so 100644 gives 0644 and 4755 keeps its setuid
    // bit. Eleven octal sevens need 33 bits, so that mode is dropped while the entry stays.
    const MlsdCase cases[] = {
        {"cdir", "type=cdir;modify=20240101000000;perm=el; .", none},
        {"pdir", "type=pdir;modify=20240101000000;perm=el; ..", none},
        {"Pure-FTPd file", "type=file;size=5;modify=20240229120000;UNIX.mode=0644;UNIX.uid=1000; a.txt",
         entry(File, "a.txt", 5, utc(2024, 2, 29, 12), 0644)},
        {"upper case, fraction", "TYPE=FILE;SIZE=7;MODIFY=20200102030405.123; upper",
         entry(File, "upper", 7, utc(2020, 1, 2, 3, 4, 5), none)},
        {"facts in another order, sizd", "modify=20200102030405;unix.mode=755;type=dir;sizd=4096; order",
         entry(Dir, "order", none, utc(2020, 1, 2, 3, 4, 5), 0755)},
        {"symlink", "Type=OS.unix=slink:/x;size=3; l", entry(Link, "l", 3, none, none)},
        {"ProFTPD symlink", "modify=20240101000000;perm=adfr;size=9;type=OS.unix=symlink;unique=803U6; ln",
         entry(Link, "ln", 9, utc(2024, 1, 1), none)},
        {"symlink in another case", "type=os.UNIX=SymLink; up", entry(Link, "up", none, none, none)},
        {"dir never sized", "type=dir;size=4096; d", entry(Dir, "d", none, none, none)},
        {"no type", "size=10; f", entry(Other, "f", 10, none, none)},
        {"unknown type", "type=OS.unix=chr-3/2; null", entry(Other, "null", none, none, none)},
        {"empty type", "type=; e", entry(Other, "e", none, none, none)},
        {"junk piece", "type=file;junk; f", none},
        {"empty key and empty piece", "type=file;=x;;size=3; k", entry(File, "k", 3, none, none)},
        {"later duplicate wins", "type=dir;type=file;size=1;size=+2; dup", entry(File, "dup", 2, none, none)},
        {"bad size clears", "type=file;size=1;size=abc; bad", entry(File, "bad", none, none, none)},
        {"size above 64 bits", "type=file;size=18446744073709551616; big", entry(File, "big", none, none, none)},
        {"bad modify", "type=file;modify=2024; m", entry(File, "m", none, none, none)},
        {"mode masked", "type=file;unix.mode=100644; masked", entry(File, "masked", none, none, 0644)},
        {"mode with +", "type=file;unix.mode=+4755; plus", entry(File, "plus", none, none, 04755)},
        {"mode not octal", "type=file;unix.mode=0999; bad", entry(File, "bad", none, none, none)},
        {"mode above 32 bits", "type=file;unix.mode=77777777777; wide", entry(File, "wide", none, none, none)},
        {"name with spaces and semicolons", "type=file;size=1; a b; c=d", entry(File, "a b; c=d", 1, none, none)},
        {"leading space of a name kept", "type=file;size=1;  lead", entry(File, " lead", 1, none, none)},
        {"CRLF", "type=file;size=1; crlf\r\n", entry(File, "crlf", 1, none, none)},
        {"no space", "type=file;size=3;", none},
        {"nothing after the space", "type=file;size=3; ", none},
        {"dot dot as a dir", "type=dir; ..", none},
        {"dot as a file", "type=file; .", none},
        {"slash", "type=file; a/b", none},
        {"absolute", "type=file; /etc", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_mlsd_line(c.line), c.expected);
    }
}

// Sets the two line parsers side by side: they read the same facts, but only the MLST one lets a
// name contain slashes.
TEST(MlsdListing, MlstFactLineKeepsItsPathname) {
    // RFC 3659 7.2: MLST names the path it was asked about; the stat puts its own name in.
    EXPECT_EQ(parse_mlst_line("type=file;size=3; /a/b"), entry(File, "/a/b", 3, none, none));
    // The type rule still holds for MLST, so a cdir line gives no entry, and neither does the junk
    // piece in the next check.
    EXPECT_EQ(parse_mlst_line("type=cdir; /a"), std::nullopt);
    EXPECT_EQ(parse_mlst_line("type=file;junk; /a/b"), std::nullopt);
    // The same line as in the first check is refused here, because a name from a directory listing
    // must be a single path component.
    EXPECT_EQ(parse_mlsd_line("type=file;size=3; /a/b"), std::nullopt);
}

// Each line is tried on its own, so one text may mix Unix and DOS forms, and a line neither can
// read is dropped without ending the parse. Entries keep the order of the text.
TEST(ParseList, FramingMixedFormsAndDroppedLines) {
    const std::int64_t now = utc(2025, 12, 17, 5, 0);
    // The text carries the framing edge cases: "a" is followed by two carriage returns that must
    // both go, blank lines come with and without one, and the last line has no line end yet still
    // counts. The space before "lead" must survive, so lines may be trimmed only at the end.
    const std::string text =
        "total 8\r\n"
        "drwxr-xr-x    2 1000     1000         4096 Dec 17 04:31 .\r\n"
        "drwxr-xr-x    3 1000     1000         4096 Dec 17 04:30 ..\r\n"
        "-rw-r--r--    1 1000     1000            5 Jan 02  2020 a\r\r\n"
        "\r\n"
        "\n"
        "garbage that is no listing\n"
        "01-02-03  09:15AM       <DIR>          My Folder\n"
        "-rw-r--r--    1 1000     1000            0 Dec 17 04:24  lead\n"
        "lrwxrwxrwx    1 1000     1000            6 Dec 17 04:31 z -> a";
    const std::vector<Entry> expected = {
        entry(File, "a", 5, utc(2020, 1, 2), 0644),
        entry(Dir, "My Folder", none, utc(2003, 1, 2, 9, 15), none),
        entry(File, " lead", 0, utc(2025, 12, 17, 4, 24), 0644),
        entry(Link, "z", 6, utc(2025, 12, 17, 4, 31), 0777),
    };
    EXPECT_EQ(parse_list(text, now), expected);
    EXPECT_TRUE(parse_list("", now).empty());
    // Line ends alone must not produce entries with empty names.
    EXPECT_TRUE(parse_list("\n\n", now).empty());
}

// An unreadable line is skipped rather than ending the parse, and so is a ".." that claims to be a
// plain dir. The last line has no line end and must still give an entry.
TEST(ParseMlsd, SkipsFolderParentAndUnreadableLines) {
    const std::string text =
        "type=cdir;modify=20240101000000; .\r\n"
        "type=pdir;modify=20240101000000; ..\r\n"
        "type=file;size=1; one\r\n"
        "not a fact line\r\n"
        "type=dir; ..\r\n"
        "type=dir;modify=20240101000000; sub\r\n"
        "type=file;size=2; last";
    const std::vector<Entry> expected = {
        entry(File, "one", 1, none, none),
        entry(Dir, "sub", none, utc(2024, 1, 1), none),
        entry(File, "last", 2, none, none),
    };
    EXPECT_EQ(parse_mlsd(text), expected);
}

// A record pairs the parsed entry with the text of its unique fact. The key matches in any case,
// the last of several wins, and a line without it gives an empty optional rather than an empty
// string.
TEST(ParseMlsd, RecordsKeepTheUniqueFactBesideTheEntry) {
    // The last line has a usable unique fact but a name with a slash, so the whole record has to
    // go: a fact never rescues a refused entry.
    const std::string text =
        "type=cdir;unique=801g1; .\r\n"
        "type=dir;UNIQUE=801g9;modify=20240101000000; sub\r\n"
        "type=file;size=1; plain\r\n"
        "type=dir;unique=1;unique=2; twice\r\n"
        "type=dir;unique=801g3; a/b\r\n";
    const std::vector<MlsdRecord> expected = {
        {entry(Dir, "sub", none, utc(2024, 1, 1), none), "801g9"},
        {entry(File, "plain", 1, none, none), std::nullopt},
        {entry(Dir, "twice", none, none, none), "2"},
    };
    EXPECT_EQ(parse_mlsd_records(text), expected);
    // The entries are those of parse_mlsd.
    std::vector<Entry> entries;
    // Builds the wanted entries from the same expected records, which ties both functions to one
    // list; if they ever kept different lines, this check would fail.
    for (const auto& r : expected) entries.push_back(r.entry);
    EXPECT_EQ(parse_mlsd(text), entries);
}

// The text must be exactly fourteen digits, optionally followed by a dot and anything at all.
// White space is trimmed at both ends but refused inside. Second 60 is let through and rolls over,
// so 2016-12-31 23:59:60 equals 2017-01-01 00:00:00, while second 61, minute 60 and hour 24 are
// refused.
TEST(FtpTime, ParseAcceptsFourteenDigitsAndAFraction) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::optional<std::int64_t> expected;
    } const cases[] = {
        {"fraction ignored", "20240229120000.123", utc(2024, 2, 29, 12)},
        {"any fraction", "20240229120000.xyz", utc(2024, 2, 29, 12)},
        {"surrounding white space", " \t20200102030405\r\n", utc(2020, 1, 2, 3, 4, 5)},
        {"leap second", "20161231235960", utc(2017, 1, 1)},
        {"before 1970", "19691231235959", -1},
        {"year 0", "00000101000000", utc(0, 1, 1)},
        {"month 13", "20241301000000", none},
        {"month 0", "20240001000000", none},
        {"day 32", "20240132000000", none},
        {"hour 24", "20240101240000", none},
        {"minute 60", "20240101006000", none},
        {"second 61", "20240101000061", none},
        {"13 digits", "2024010100000", none},
        {"15 digits", "202401010000000", none},
        {"letter", "2024010100000a", none},
        {"inner space", "2024 0101000000", none},
        {"empty", "", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_ftp_time(c.text), c.expected);
    }
}

// Years are padded with zeros to four digits, so year 5 starts with "0005". Times before 1970 must
// round down to the day before: -1 is the last second of 1969-12-31, not a time on 1970-01-01.
TEST(FtpTime, FormatWritesFourteenDigits) {
    EXPECT_EQ(format_ftp_time(0), "19700101000000");
    EXPECT_EQ(format_ftp_time(-1), "19691231235959");
    EXPECT_EQ(format_ftp_time(utc(2024, 2, 29, 12, 0, 1)), "20240229120001");
    EXPECT_EQ(format_ftp_time(utc(1900, 3, 1, 23, 59, 59)), "19000301235959");
    EXPECT_EQ(format_ftp_time(utc(9999, 12, 31, 23, 59, 59)), "99991231235959");
    EXPECT_EQ(format_ftp_time(utc(5, 6, 7, 8, 9, 10)), "00050607080910");
}

TEST(FtpTime, FormatAndParseRoundTripFromYear0To9999) {
    // These are the first and last seconds whose year fits in four digits, the range in which
    // fourteen digits can name a time without loss.
    const std::int64_t first = utc(0, 1, 1), last = utc(9999, 12, 31, 23, 59, 59);
    // A step prime to a day's length visits every time of day over the range.
    for (std::int64_t t = first; t <= last; t += 3'155'693) {
        // Stops at the first mismatch, since the loop makes about 100,000 steps of roughly 36.5
        // days and one error would likely repeat in many of them. That count is above the 86,400
        // seconds of a day, which visiting every time of day requires.
        ASSERT_EQ(parse_ftp_time(format_ftp_time(t)), t) << format_ftp_time(t);
    }
    // The steps do not land on the final second, so the upper end is checked by itself.
    ASSERT_EQ(parse_ftp_time(format_ftp_time(last)), last);
}

TEST(FtpTime, UnixFromCivilMatchesTheCLibrary) {
    // A step of 3 shares no factor with 4, so the years pass through every position in the leap
    // cycle. The run includes 1600, a leap year, and 1900 and 2200, which are not.
    for (int year = 1600; year <= 2400; year += 3) {
        for (int month = 1; month <= 12; ++month) {
            // Days 29 and 31 do not exist in every month, on purpose: both sides must carry the
            // surplus alike, so 31 February 2023 is 3 March in each.
            for (int day : {1, 28, 29, 31}) {
                SCOPED_TRACE(std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day));
                ASSERT_EQ(unix_from_civil(year, month, day, 13, 14, 15), utc(year, month, day, 13, 14, 15));
            }
        }
    }
}

// The function does arithmetic and no validation, so a caller that needs a real date must check
// the fields first, as the refusals in the parser tables require.
TEST(FtpTime, UnixFromCivilChecksNothingAndNeverOverflows) {
    EXPECT_EQ(unix_from_civil(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(unix_from_civil(2024, 13, 1, 0, 0, 0), utc(2025, 1, 1));
    EXPECT_EQ(unix_from_civil(2024, 1, 32, 0, 0, 0), utc(2024, 2, 1));
    // Both surplus fields carry at once: hour 24 moves to the next midnight and 60 seconds add one
    // minute, giving 00:01 on 2 January.
    EXPECT_EQ(unix_from_civil(2024, 1, 1, 24, 0, 60), utc(2024, 1, 2, 0, 1));
    EXPECT_EQ(unix_from_civil(2023, 2, 29, 0, 0, 0), utc(2023, 3, 1));
    constexpr auto max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();
    // A result beyond 64 bits is held at the nearest limit instead of wrapping, so a huge year
    // still sorts after the others, and the smallest year before them.
    EXPECT_EQ(unix_from_civil(max, 12, 31, 23, 59, 59), max);
    EXPECT_EQ(unix_from_civil(min, 1, 1, 0, 0, 0), min);
    // Only the sign is checked here: with every field at the largest 32-bit value the sum still
    // fits in 64 bits, and a wrap in 32-bit arithmetic is what could spoil it.
    EXPECT_EQ(unix_from_civil(2024, 0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF) > 0, true);
}

TEST(FtpTime, ExtremeNowAndYearsDoNotOverflow) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max(), min = std::numeric_limits<std::int64_t>::min();
    for (std::int64_t now : {max, min, std::int64_t{0}}) {
        // Working out the year compares the date with a point one day after now, and that sum has
        // no room at the maximum. The check asks only that the line is accepted, not which year it
        // gets.
        EXPECT_TRUE(parse_unix_line("-rw-r--r-- 1 u g 5 Dec 31 23:59 f", now).has_value());
        EXPECT_EQ(format_ftp_time(now).empty(), false);
    }
    // The largest 64-bit number is accepted as an ISO year, and the time it leads to is held at
    // the maximum. A year that does not fit in 64 bits refuses the line instead, as the last check
    // shows.
    auto far = parse_unix_line("-rw-r--r-- 1 u g 5 9223372036854775807-12-31 23:59 f", 0);
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(far->modified, max);
    EXPECT_FALSE(parse_unix_line("-rw-r--r-- 1 u g 5 99999999999999999999-12-31 23:59 f", 0).has_value());
}

// The result counts seconds since midnight. Second 60 is allowed, so 23:59:60 gives 86,400, one
// more than the last ordinary second of a day. A fraction is dropped, but only after a seconds
// field: "12:05.5" and "12:05:.5" are refused. A plus sign before a number passes, a minus sign
// does not.
TEST(Clock, HoursMinutesAndSeconds) {
    struct Case {
        std::string_view text;
        std::optional<std::uint32_t> expected;
    } const cases[] = {
        {"14:05", 14 * 3600 + 5 * 60},
        {"07:08:09", 7 * 3600 + 8 * 60 + 9},
        {"07:08:09.123456789", 7 * 3600 + 8 * 60 + 9},
        {"+7:+8", 7 * 3600 + 8 * 60},
        {"23:59:60", 86'400},
        {"0:0", 0},
        {"24:00", none},
        {"12:60", none},
        {"12:00:61", none},
        {"12", none},
        {"1:2:3:4", none},
        {":05", none},
        {"12:", none},
        {"12:05:", none},
        {"12:05:.5", none},
        {"12:05.5", none},
        {"1a:00", none},
        {"-1:00", none},
        {"99999999999999999999:00", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_clock(c.text), c.expected);
    }
}

// A span holds the byte offsets of a field, with the end one past its last byte. In "  a bc\td "
// the letter a is at 2 to 3 and bc at 4 to 6.
TEST(SplitFields, SpansOverUnicodeWhiteSpace) {
    EXPECT_EQ(split_fields("  a bc\td ", 0), (std::vector<FieldSpan>{{2, 3}, {4, 6}, {7, 8}}));
    // Starting inside a field yields the rest of it: offset 5 is the c of "bc", so the first span
    // is 5 to 6. Offsets still count from the start of the line.
    EXPECT_EQ(split_fields("  a bc\td ", 5), (std::vector<FieldSpan>{{5, 6}, {7, 8}}));
    // A start beyond the end gives no fields instead of reading past the text.
    EXPECT_EQ(split_fields("ab", 7), std::vector<FieldSpan>{});
    // Offsets count bytes, not characters: U+00A0 takes two bytes and U+3000 three, so b sits at 3
    // and c at 7.
    EXPECT_EQ(split_fields("a\u00a0b\u3000c", 0), (std::vector<FieldSpan>{{0, 1}, {3, 4}, {7, 8}}));
    EXPECT_EQ(split_fields("a\u00e9b", 0), (std::vector<FieldSpan>{{0, 4}}));
}

// Puts every code point except zero and the surrogates between two letters and counts the fields.
// The reference is utf8::is_white_space, so this proves that the splitter agrees with that
// function, not that the function itself is right.
TEST(SplitFields, SeparatesAtExactlyTheWhiteSpaceCharacters) {
    // Encodes by hand so that the input does not depend on a library encoder. The lead byte holds
    // the top bits and each further byte six more: U+00E9 becomes C3 A9, and U+3000 becomes E3 80
    // 80.
    auto encode = [](char32_t c) {
        std::string s;
        if (c < 0x80) {
            s += static_cast<char>(c);
        } else if (c < 0x800) {
            s += static_cast<char>(0xC0 | (c >> 6));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            s += static_cast<char>(0xE0 | (c >> 12));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (c >> 18));
            s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (c & 0x3F));
        }
        return s;
    };
    for (char32_t c = 1; c <= 0x10FFFF; ++c) {
        // Surrogates have no valid UTF-8 form, so no well-formed line could contain them.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::string line = "x" + encode(c) + "y";
        const std::size_t want = utf8::is_white_space(c) ? 2 : 1;
        // Stops at the first mismatch, as over a million code points are tried. The cast makes the
        // message show the code point as a hexadecimal number.
        ASSERT_EQ(split_fields(line, 0).size(), want) << "U+" << std::hex << static_cast<std::uint32_t>(c);
    }
}

}  // namespace
}  // namespace olvex::listing
