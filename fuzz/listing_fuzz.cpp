// Feeds arbitrary bytes to every listing parser and time function. Besides crashes and sanitizer
// reports it checks what must hold for any input: no entry with an unsafe name, no size on a dir,
// permissions within the twelve mode bits, and field spans that stay inside the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/proto/listing.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_entries(const std::vector<olvex::Entry>& entries) {
    for (const auto& e : entries) {
        check(olvex::is_safe_entry_name(e.name));
        check(e.kind != olvex::EntryKind::Dir || !e.size);
        check(!e.permissions || *e.permissions <= 07777);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    // The first eight bytes choose "now", so year inference sees every range including the edges.
    std::int64_t now = 0;
    for (int i = 0; i < 8; ++i) now = static_cast<std::int64_t>((static_cast<std::uint64_t>(now) << 8) | data[i]);
    const std::string_view text(reinterpret_cast<const char*>(data + 8), size - 8);

    check_entries(olvex::listing::parse_list(text, now));
    check_entries(olvex::listing::parse_mlsd(text));
    (void)olvex::listing::parse_mlst_line(text);

    if (auto t = olvex::listing::parse_ftp_time(text)) {
        check(olvex::listing::parse_ftp_time(olvex::listing::format_ftp_time(*t)) == t);
    }
    check(olvex::listing::format_ftp_time(now).size() >= 14);
    (void)olvex::listing::parse_clock(text);

    for (const auto& f : olvex::listing::split_fields(text, now < 0 ? 0 : static_cast<std::size_t>(now % 64))) {
        check(f.start < f.end && f.end <= text.size());
    }
    return 0;
}
