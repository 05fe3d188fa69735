#pragma once

// FTP folder listings as text in, `Entry` records out, plus the FTP time stamps (MDTM, MFMT and
// the MLSD "modify" fact). Pure functions: no I/O, no clock (the caller passes "now"), nothing
// fails. A line that fits no form is skipped.
//
// All times are UTC, as signed 64-bit Unix seconds; no time zone is ever applied.
//
// Names are kept as the bytes the server sent (already decoded to UTF-8 by the control
// connection). Every listing parser drops entries whose name is not a safe single path component
// (`is_safe_entry_name`: "", ".", "..", or anything with "/" or NUL), so a hostile or odd server
// cannot steer a recursive walk or delete out of the folder it lists.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/options.hpp"

namespace olvex::listing {

// A field of a line as byte offsets [start, end) into the whole line.
struct FieldSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const FieldSpan&, const FieldSpan&) = default;
};

// The entries of a LIST reply in line order. Each line is read as the Unix long form, else as
// the DOS/IIS form, else skipped ("total 8", blank lines, banners). `now` is the current time
// (Unix seconds, 0 before 1970): Unix lines that show a clock instead of a year need it.
[[nodiscard]] std::vector<Entry> parse_list(std::string_view text, std::int64_t now);

// The entries of an MLSD reply in line order (RFC 3659 7). The folder itself and its parent
// ("type=cdir" / "type=pdir") are skipped.
[[nodiscard]] std::vector<Entry> parse_mlsd(std::string_view text);

// One MLSD entry with the fact that tells folders apart besides: "unique" (RFC 3659 7.5.2), the
// same for two names of one folder. Only tree walks read it; it never reaches an `Entry`.
struct MlsdRecord {
    Entry entry;
    std::optional<std::string> unique;
    friend bool operator==(const MlsdRecord&, const MlsdRecord&) = default;
};

// `parse_mlsd` with each entry's "unique" fact, when the line has one.
[[nodiscard]] std::vector<MlsdRecord> parse_mlsd_records(std::string_view text);

// One MLSD line: "fact=value;fact=value; name". Nothing when the line is unreadable, is a
// cdir/pdir entry, or names something unsafe (see above).
[[nodiscard]] std::optional<Entry> parse_mlsd_line(std::string_view line);

// The fact line of an MLST reply, without the one leading space (RFC 3659 7.2). Same facts as
// `parse_mlsd_line`, but the name is the pathname the server was asked about (such as "/a/b") and
// is returned unchanged and unfiltered: the caller replaces it with the name it asked for and
// must never use it as a path component.
[[nodiscard]] std::optional<Entry> parse_mlst_line(std::string_view line);

// One line of the Unix long-listing form ("drwxr-xr-x 2 user group 4096 Mar  3 14:05 src").
// The name starts after exactly one space behind the date, so leading spaces of a name survive;
// a symlink's name is cut before the first " -> ".
[[nodiscard]] std::optional<Entry> parse_unix_line(std::string_view line, std::int64_t now);

// One line of the DOS/IIS form ("01-02-03  09:15AM       <DIR>          My Folder").
[[nodiscard]] std::optional<Entry> parse_dos_line(std::string_view line);

// "YYYYMMDDhhmmss" with an optional ".fraction" (ignored), surrounding white space allowed
// (RFC 3659 2.3). Nothing when it is not such a time.
[[nodiscard]] std::optional<std::int64_t> parse_ftp_time(std::string_view text);

// The 14 digits "YYYYMMDDhhmmss" of `secs` in UTC, as MFMT wants them.
[[nodiscard]] std::string format_ftp_time(std::int64_t secs);

// Seconds since 1970-01-01 UTC of a proleptic Gregorian date and time. Checks nothing (month 13
// or hour 30 just count on); dates before 1970 are negative. Years so far out that the result
// does not fit 64 bits saturate at the nearest limit.
[[nodiscard]] std::int64_t unix_from_civil(std::int64_t year, std::uint32_t month, std::uint32_t day,
                                           std::uint32_t hour, std::uint32_t minute, std::uint32_t second);

// "hh:mm" or "hh:mm:ss[.fraction]" as seconds since midnight; second 60 (a leap second) passes.
[[nodiscard]] std::optional<std::uint32_t> parse_clock(std::string_view text);

// The maximal runs of non-white-space characters (Unicode White_Space) of `line` from byte
// `from` on, as spans into the whole line.
[[nodiscard]] std::vector<FieldSpan> split_fields(std::string_view line, std::size_t from);

}  // namespace olvex::listing
