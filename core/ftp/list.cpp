#include <chrono>
#include <cstdint>
#include <limits>

#include "core/base/ascii.hpp"
#include "core/ftp/session.hpp"
#include "core/proto/listing.hpp"

namespace olvex {

namespace {

// Whether an MLSD reply holds text but not one fact line ("type=cdir;... ." counts as one): a
// server that sends LIST lines in its place, whose folders would all look empty.
bool unreadable_mlsd(std::string_view text) {
    bool any_text = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = trim_ascii(line);
        if (line.empty()) continue;
        any_text = true;
        auto space = line.find(' ');
        if (space != std::string_view::npos && line.substr(0, space).find('=') != std::string_view::npos) return false;
    }
    return any_text;
}

// Seconds since 1970 by the system clock, 0 before 1970: what a Unix LIST line that shows a clock
// instead of a year is read against. The listing parser itself reads no clock.
std::int64_t now_unix() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    auto secs = duration_cast<seconds>(since).count();
    return secs > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                           : static_cast<std::int64_t>(secs);
}

std::vector<Entry> mlsd_entries(std::string_view text, ListingDetail* detail) {
    if (!detail) return listing::parse_mlsd(text);
    std::vector<Entry> entries;
    detail->from_mlsd = true;
    for (auto& r : listing::parse_mlsd_records(text)) {
        entries.push_back(std::move(r.entry));
        detail->unique.push_back(std::move(r.unique));
    }
    return entries;
}

}  // namespace

Task<Result<std::vector<Entry>>> FtpSession::list(std::string_view path_text, ListingDetail* detail) {
    std::string path(path_text);
    if (auto st = ready(); !st) co_return fail(std::move(st.error()));
    // The path goes out exactly as given: FTP has no quoting.
    std::string argument = path.empty() ? std::string() : " " + path;
    // A 550 to MLSD of this path, kept for when LIST cannot say more.
    std::optional<Error> path_refused;
    if (features_.mlsd) {
        auto text = co_await fetch_listing("MLSD" + argument);
        if (text) {
            if (!unreadable_mlsd(*text)) co_return mlsd_entries(*text, detail);
            transcript_.info("MLSD unreadable; using LIST");
            features_.mlsd = false;
        } else {
            switch (data_command_.refused.value_or(0)) {
            // The command itself is unknown: every later listing of the session skips it.
            case 500: case 502:
                transcript_.info("MLSD refused; using LIST");
                features_.mlsd = false;
                break;
            // Refused for this path only: a missing folder, a file (pyftpdlib says 501 to both),
            // or an argument the server does not take. LIST has its say on this one path.
            case 501: case 504: case 550:
                transcript_.info("MLSD refused for " + (path.empty() ? std::string("this folder") : path) +
                                 "; using LIST");
                if (data_command_.refused == 550) path_refused = text.error();
                break;
            default:
                co_return fail(std::move(text.error()));
            }
        }
    }
    // A LIST that shows nothing does not gainsay a 550 to MLSD of the same path: Pure-FTPd lists
    // a missing folder as "0 matches total", and a folder that exists would have had an MLSD.
    auto from_list = [&path_refused](std::string_view text) -> Result<std::vector<Entry>> {
        auto entries = listing::parse_list(text, now_unix());
        if (entries.empty() && path_refused) return fail(std::move(*path_refused));
        return entries;
    };
    auto text = co_await fetch_listing("LIST -a" + argument);
    if (text) co_return from_list(*text);
    // Some servers refuse the option ("LIST -a /x" is pyftpdlib's path "-a /x"): plain LIST
    // next, unless the connection is what failed.
    if (data_command_.refused || !text.error().is_lost_connection()) {
        text = co_await fetch_listing("LIST" + argument);
        if (text) co_return from_list(*text);
    }
    // The server's 550 to MLSD of this path is a clear answer; a LIST refusal may not be (a 450
    // reads as a busy server).
    if (path_refused && data_command_.refused) co_return fail(std::move(*path_refused));
    co_return fail(std::move(text.error()));
}

Task<Result<std::vector<Entry>>> FtpSession::list_plain(std::string_view path, bool hidden) {
    if (auto st = ready(); !st) co_return fail(std::move(st.error()));
    std::string command = hidden ? "LIST -a" : "LIST";
    if (!path.empty()) {
        // Appended piece by piece: " " + std::string(path) trips a false -Wrestrict in GCC 12 at -O3.
        command += ' ';
        command += path;
    }
    auto text = co_await fetch_listing(command);
    if (!text) co_return fail(std::move(text.error()));
    co_return listing::parse_list(*text, now_unix());
}

namespace ftp {

std::optional<Entry> first_mlst_entry(std::span<const std::string> lines) {
    for (const auto& line : lines) {
        if (line.empty() || line[0] != ' ') continue;
        // RFC 3659 7.2: the fact line starts with one space; the name is the path asked about,
        // which the caller replaces.
        if (auto entry = listing::parse_mlst_line(std::string_view(line).substr(1))) return entry;
    }
    return std::nullopt;
}

}  // namespace ftp

}  // namespace olvex
