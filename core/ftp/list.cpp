#include <chrono>
#include <cstdint>
#include <limits>

#include "core/ftp/session.hpp"
#include "core/proto/listing.hpp"

namespace olvex {

namespace {

bool falls_back(const Error& e) { return e.kind == ErrorKind::Unsupported || e.kind == ErrorKind::Protocol; }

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
    if (features_.mlsd) {
        auto text = co_await fetch_listing("MLSD" + argument);
        if (text) co_return mlsd_entries(*text, detail);
        if (!falls_back(text.error())) co_return fail(std::move(text.error()));
        transcript_.info("MLSD refused; using LIST");
        features_.mlsd = false;
    }
    auto text = co_await fetch_listing("LIST -a" + argument);
    if (text) co_return listing::parse_list(*text, now_unix());
    if (!falls_back(text.error())) co_return fail(std::move(text.error()));
    text = co_await fetch_listing("LIST" + argument);
    if (!text) co_return fail(std::move(text.error()));
    co_return listing::parse_list(*text, now_unix());
}

Task<Result<std::vector<Entry>>> FtpSession::list_plain(std::string_view path, bool hidden) {
    if (auto st = ready(); !st) co_return fail(std::move(st.error()));
    std::string command = hidden ? "LIST -a" : "LIST";
    if (!path.empty()) command += " " + std::string(path);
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
