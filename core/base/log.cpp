/*
 * Keeps a bounded, redacted transcript that copies of a Transcript share through one State. push
 * repairs the text to UTF-8, redacts it, cuts it and only then takes the lock to store it; lines
 * copies everything out under the same lock, so a caller can walk its copy while others push.
 */
#include "core/base/log.hpp"

#include <chrono>
#include <deque>
#include <limits>
#include <mutex>

#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace olvex {

std::string_view log_direction_name(LogDirection d) {
    switch (d) {
        case LogDirection::Sent: return "sent";
        case LogDirection::Received: return "received";
        case LogDirection::Info: return "info";
        case LogDirection::Error: return "error";
    }
    // Reached only by a number that is no enumerator.
    return "info";
}

std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << l.ts_ms << " " << log_direction_name(l.direction) << " " << l.text;
}

namespace log {

std::string redact(std::string_view text) {
    std::string_view t = utf8::trim_end(text);
    // The prefix matches in any letter case, so "pass x" is masked too.
    if (istarts_with_ascii(t, "PASS ")) return "PASS ****";
    if (t.find("PRIVATE KEY") != std::string_view::npos) return "[private key omitted]";
    return std::string(t);
}

}  // namespace log

// The mutex guards lines; every access must hold it.
struct Transcript::State {
    std::mutex mutex;
    std::deque<LogLine> lines;
};

Transcript::Transcript() : state_(std::make_shared<State>()) {}

namespace {

std::uint64_t now_ms() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    // A clock set before 1970 would wrap to a huge unsigned number, so it counts as 0.
    if (since.count() < 0) return 0;
    auto secs = duration_cast<seconds>(since);
    auto frac = duration_cast<milliseconds>(since - secs).count();
    auto s = static_cast<std::uint64_t>(secs.count());
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Tested before multiplying, so the sum below cannot wrap. Normally 1.234 s gives 1 * 1000 +
    // 234 = 1234.
    if (s > (max - static_cast<std::uint64_t>(frac)) / 1000) return max;
    return s * 1000 + static_cast<std::uint64_t>(frac);
}

}  // namespace

void Transcript::push(LogDirection direction, std::string_view text) const {
    // Bytes from servers and system messages may be anything: store valid UTF-8 only, so the cut
    // below and every JSON writer see well-formed text.
    std::string line = log::redact(utf8::repair(text));
    // Redaction comes before the cut so that a key marker beyond the limit is still seen. The
    // ellipsis adds 3 bytes, so a stored line can reach 1027.
    if (line.size() > max_text_bytes) {
        line.resize(utf8::floor_boundary(line, max_text_bytes));
        line += "\xE2\x80\xA6";
    }
    std::lock_guard lock(state_->mutex);
    if (state_->lines.size() >= max_lines) state_->lines.pop_front();
    // The time is taken under the lock, so lines are stamped in the order they are stored.
    state_->lines.push_back(LogLine{now_ms(), direction, std::move(line)});
}

std::vector<LogLine> Transcript::lines() const {
    std::lock_guard lock(state_->mutex);
    return {state_->lines.begin(), state_->lines.end()};
}

}  // namespace olvex
