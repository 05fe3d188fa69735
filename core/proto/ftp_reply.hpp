#pragma once

// The pure side of the FTP control protocol: reply lines, assembled replies, the mapping of a
// refusing reply to an error kind, and the small readers of 227, 229 and 257 replies. No I/O, no
// clock.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/options.hpp"

namespace olvex::ftp {

// One assembled server reply (RFC 959 4.2).
struct Reply {
    std::uint16_t code = 0;
    // The first line's text after its code and separator, then every further line; the end line
    // of a multi-line reply without its code and separator. Never empty.
    std::vector<std::string> lines;

    // The lines joined with "\n".
    [[nodiscard]] std::string text() const;

    friend bool operator==(const Reply&, const Reply&) = default;
};

std::ostream& operator<<(std::ostream& os, const Reply& r);

struct LineCode {
    std::uint16_t code = 0;
    bool continued = false;  // "NNN-": more lines follow
    friend bool operator==(const LineCode&, const LineCode&) = default;
};

// A reply line: three ASCII digits, then nothing, a space or a hyphen.
[[nodiscard]] std::optional<LineCode> parse_code(std::string_view line);

// Raw line bytes as text: UTF-8 when valid, otherwise ISO 8859-1 byte by byte; every CR and LF at
// the end removed.
[[nodiscard]] std::string decode_line(std::string_view bytes);

// A reply is held whole until its end line comes, and RFC 959 4.2 puts no limit on how many lines
// a multi-line reply may have: a server may send "220-" lines for ever. Real replies (greetings,
// FEAT, MLST) run to tens of lines and a few kilobytes, so one reply takes at most this many lines
// and this many bytes of text; beyond them the reply is refused.
inline constexpr std::size_t max_reply_lines = 10'000;
inline constexpr std::size_t max_reply_bytes = std::size_t{1024} * 1024;

struct ReplyLimits {
    std::size_t lines = max_reply_lines;
    std::size_t bytes = max_reply_bytes;
};

// Assembles replies from decoded lines, one line at a time. Kept apart from the socket so that
// the reader can be tested and fuzzed on its own.
class ReplyAssembler {
public:
    enum class Step { NeedMore, Done };
    explicit ReplyAssembler(ReplyLimits limits = {}) : limits_(limits) {}
    // Feeds the next line. An error when the first line of a reply is not a reply line, or when
    // the reply grows past its limits (the assembler then starts afresh).
    [[nodiscard]] Result<Step> feed(std::string line);
    // The finished reply; valid after feed gave Done. Resets the assembler.
    [[nodiscard]] Reply take();

private:
    // Counts one more line of `size` bytes; an error once the reply is past a limit.
    [[nodiscard]] Status count(std::size_t size);

    ReplyLimits limits_;
    bool started_ = false;
    Reply reply_;
    std::size_t bytes_ = 0;
};

// The reply codes a command accepts: one to four, written `{250}` or `{230, 202}`. Not an
// initializer_list: g++ 12 cannot keep one alive across a co_await.
class Codes {
public:
    constexpr Codes(std::uint16_t a) : codes_{a, 0, 0, 0}, count_(1) {}
    constexpr Codes(std::uint16_t a, std::uint16_t b) : codes_{a, b, 0, 0}, count_(2) {}
    constexpr Codes(std::uint16_t a, std::uint16_t b, std::uint16_t c) : codes_{a, b, c, 0}, count_(3) {}
    constexpr Codes(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d)
        : codes_{a, b, c, d}, count_(4) {}
    [[nodiscard]] constexpr bool contains(std::uint16_t code) const {
        for (std::size_t i = 0; i < count_; ++i)
            if (codes_[i] == code) return true;
        return false;
    }

private:
    std::uint16_t codes_[4];
    std::size_t count_;
};

// The reply to `command` when its code is one of `accepted`, else the error of reply_error.
[[nodiscard]] Result<Reply> expect(std::string_view command, Reply reply, Codes accepted);

// The error that a refusing reply to `command` stands for (the command line as sent; empty for
// the greeting). The message is "{code} {text}"; the kind comes from a leading token, else from
// the command and the code, and only then from the server's words, read outside any echo of the
// command's argument:
// - USER or PASS refused with words of TLS, SSL or encryption, whatever the code: tls_required;
// - 550 to MLST, MLSD, SIZE, MDTM or RETR: not_found, unless the text clearly refuses access;
// - REST or APPE answered 450 or 451, or with words of restart or append:
//   unsupported, "the server does not allow resuming: {code} {text}" (quota and permission
//   refusals keep their kinds);
// - otherwise by code; for 450 and 550 "exists" counts only where no negation in its clause
//   governs it ("File exists" against "doesn't exist").
[[nodiscard]] Error reply_error(std::string_view command, const Reply& reply);

// The refusal of a transfer command sent after "REST n": the resume refusal above when the text
// speaks of restart or append (ProFTPD accepts REST and refuses the STOR after it), else
// reply_error.
[[nodiscard]] Error restarted_reply_error(std::string_view command, const Reply& reply);

// The path of a 257-style text that begins with a double quote ("" inside stands for ").
[[nodiscard]] std::optional<std::string> parse_quoted(std::string_view text);

// The port of a 229 reply text (RFC 2428 "(|||port|)", any delimiter).
[[nodiscard]] std::optional<std::uint16_t> parse_epsv(std::string_view text);
[[nodiscard]] Result<std::uint16_t> epsv_port(std::optional<std::uint16_t> port, const Reply& reply);

struct PasvAddress {
    std::uint8_t ip[4] = {};
    std::uint16_t port = 0;
};
// The six numbers of a 227 reply text. Only the port is ever used: data connections go to the
// control connection's peer.
[[nodiscard]] std::optional<PasvAddress> parse_pasv(std::string_view text);

// The first entry of an MLST reply: the first text line that begins with a space, read as an
// MLSD fact line.
[[nodiscard]] std::optional<Entry> first_mlst_entry(std::span<const std::string> lines);
[[nodiscard]] std::optional<Entry> with_name(std::optional<Entry> entry, std::string name);
[[nodiscard]] Result<Entry> mlst_result(std::optional<Entry> entry);

// The error an out-of-step session gives for every further operation.
[[nodiscard]] Error out_of_step_error();

}  // namespace olvex::ftp
