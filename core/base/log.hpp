#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace olvex {

enum class LogDirection : std::uint8_t { Sent = 0, Received = 1, Info = 2, Error = 3 };

[[nodiscard]] std::string_view log_direction_name(LogDirection d);  // "sent", "received", "info", "error"

struct LogLine {
    std::uint64_t ts_ms = 0;
    LogDirection direction = LogDirection::Info;
    std::string text;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

std::ostream& operator<<(std::ostream& os, const LogLine& l);

namespace log {
// Masks an FTP password command as "PASS ****" and any text that carries private key material as
// "[private key omitted]"; trims trailing white space.
[[nodiscard]] std::string redact(std::string_view text);
}  // namespace log

// The transcript of one connection: a shared handle (copies share the lines) to the last 2000
// lines, each redacted and cut at 1024 bytes before it is stored.
class Transcript {
public:
    static constexpr std::size_t max_lines = 2000;
    static constexpr std::size_t max_text_bytes = 1024;

    Transcript();

    void push(LogDirection direction, std::string_view text) const;
    void sent(std::string_view text) const { push(LogDirection::Sent, text); }
    void received(std::string_view text) const { push(LogDirection::Received, text); }
    void info(std::string_view text) const { push(LogDirection::Info, text); }
    void error(std::string_view text) const { push(LogDirection::Error, text); }

    // A copy of every line, oldest first.
    [[nodiscard]] std::vector<LogLine> lines() const;

    friend bool operator==(const Transcript& a, const Transcript& b) { return a.state_ == b.state_; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace olvex
