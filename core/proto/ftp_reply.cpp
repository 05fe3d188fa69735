#include "core/proto/ftp_reply.hpp"

#include <algorithm>
#include <array>

#include "core/base/ascii.hpp"
#include "core/base/utf8.hpp"

namespace olvex::ftp {

std::string Reply::text() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const Reply& r) { return os << r.code << " " << r.text(); }

namespace {

// The text of a reply line from its fifth character on.
std::string rest_of_line(std::string_view line) { return line.size() > 4 ? std::string(line.substr(4)) : std::string(); }

}  // namespace

std::optional<LineCode> parse_code(std::string_view line) {
    if (line.size() < 3 || !is_ascii_digit(line[0]) || !is_ascii_digit(line[1]) || !is_ascii_digit(line[2]))
        return std::nullopt;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return std::nullopt;
    auto code = static_cast<std::uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
    return LineCode{code, line.size() > 3 && line[3] == '-'};
}

std::string decode_line(std::string_view bytes) {
    while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
    if (utf8::is_valid(bytes)) return std::string(bytes);
    return utf8::from_latin1(bytes);
}

Status ReplyAssembler::count(std::size_t size) {
    bytes_ += size;
    std::string why;
    if (reply_.lines.size() >= limits_.lines)
        why = std::to_string(limits_.lines) + " lines";
    else if (bytes_ > limits_.bytes)
        why = std::to_string(limits_.bytes) + " bytes";
    else
        return {};
    started_ = false;
    reply_ = Reply{};
    bytes_ = 0;
    return fail(ErrorKind::Protocol, "the reply is too long (more than " + why + ")");
}

Result<ReplyAssembler::Step> ReplyAssembler::feed(std::string line) {
    if (!started_) {
        auto lc = parse_code(line);
        if (!lc) return fail(ErrorKind::Protocol, "not an FTP reply: " + line);
        reply_ = Reply{lc->code, {}};
        bytes_ = 0;
        std::string text = rest_of_line(line);
        if (auto ok = count(text.size()); !ok) return fail(std::move(ok.error()));
        reply_.lines.push_back(std::move(text));
        if (!lc->continued) return Step::Done;
        started_ = true;
        return Step::NeedMore;
    }
    // RFC 959 4.2: a multi-line reply ends at a line with the same code followed by a space;
    // every other line, another code's among them, belongs to the text.
    auto lc = parse_code(line);
    if (lc && lc->code == reply_.code) {
        std::string text = rest_of_line(line);
        if (auto ok = count(text.size()); !ok) return fail(std::move(ok.error()));
        reply_.lines.push_back(std::move(text));
        if (!lc->continued) {
            started_ = false;
            return Step::Done;
        }
        return Step::NeedMore;
    }
    if (auto ok = count(line.size()); !ok) return fail(std::move(ok.error()));
    reply_.lines.push_back(std::move(line));
    return Step::NeedMore;
}

Reply ReplyAssembler::take() {
    started_ = false;
    bytes_ = 0;
    return std::exchange(reply_, Reply{});
}

Result<Reply> expect(Reply reply, Codes accepted) {
    if (accepted.contains(reply.code)) return reply;
    return fail(reply_error(reply));
}

namespace {

struct Token {
    std::string_view text;
    ErrorKind kind;
};

// A token that is the error code of its kind.
constexpr Token coded(ErrorKind kind) { return {error_codes[static_cast<std::size_t>(kind)], kind}; }

// The leading tokens a refusing reply may carry: most are our error codes, two are words of their own.
constexpr std::array<Token, 9> tokens = {{
    coded(ErrorKind::NotFound),
    coded(ErrorKind::AuthFailed),
    coded(ErrorKind::InvalidPath),
    coded(ErrorKind::TlsRequired),
    {"rate_limited", ErrorKind::Network},
    coded(ErrorKind::AlreadyExists),
    coded(ErrorKind::QuotaExceeded),
    {"invalid_command", ErrorKind::Unsupported},
    coded(ErrorKind::PermissionDenied),
}};

ErrorKind kind_for(std::uint16_t code, std::string_view text) {
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        auto head = text.substr(0, colon);
        for (const auto& t : tokens)
            if (head == t.text) return t.kind;
    }
    std::string low = ascii_lower(text);
    auto has = [&](std::string_view w) { return low.find(w) != std::string::npos; };
    switch (code) {
    case 331: case 332: case 430: case 530: case 531:
        return (has("tls") || has("ssl") || has("encrypt")) ? ErrorKind::TlsRequired : ErrorKind::AuthFailed;
    case 421: case 425: case 426: case 434:
        return ErrorKind::Network;
    case 450: case 550:
        if (has("permission") || has("denied") || has("not allowed") || has("access"))
            return ErrorKind::PermissionDenied;
        if (has("exist") && !has("not exist") && !has("no such") && !has("does not"))
            return ErrorKind::AlreadyExists;
        return code == 450 ? ErrorKind::Network : ErrorKind::NotFound;
    case 452: case 552:
        return ErrorKind::QuotaExceeded;
    case 500: case 502: case 504:
        return ErrorKind::Unsupported;
    case 534:
        return ErrorKind::TlsRequired;
    case 553:
        return (has("permission") || has("denied")) ? ErrorKind::PermissionDenied : ErrorKind::InvalidPath;
    default:
        return ErrorKind::Protocol;
    }
}

}  // namespace

Error reply_error(const Reply& reply) {
    std::string text = reply.text();
    ErrorKind kind = kind_for(reply.code, text);
    return Error(kind, std::to_string(reply.code) + " " + text);
}

std::optional<std::string> parse_quoted(std::string_view text) {
    if (text.empty() || text[0] != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] != '"') {
            out += text[i];
            continue;
        }
        // RFC 959 appendix II: a doubled quote inside the name stands for one quote.
        if (i + 1 < text.size() && text[i + 1] == '"') {
            out += '"';
            ++i;
            continue;
        }
        return out;
    }
    return std::nullopt;
}

namespace {

// A decimal number with at most `max`, no sign, no spaces; empty text fails.
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::uint32_t max) {
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (!is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > max) return std::nullopt;
    }
    return v;
}

}  // namespace

std::optional<std::uint16_t> parse_epsv(std::string_view text) {
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return std::nullopt;
    auto inner = text.substr(open + 1, close - open - 1);
    if (inner.empty()) return std::nullopt;
    char delim = inner[0];
    // Pieces: "" | "" | "" | port | ...: the port follows the third delimiter.
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        pos = inner.find(delim, pos);
        if (pos == std::string_view::npos) return std::nullopt;
        ++pos;
    }
    auto end = inner.find(delim, pos);
    auto piece = inner.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    auto v = parse_decimal(piece, 65535);
    if (!v) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

Result<std::uint16_t> epsv_port(std::optional<std::uint16_t> port, const Reply& reply) {
    if (!port) return fail(ErrorKind::Protocol, "bad EPSV reply: " + reply.text());
    return *port;
}

std::optional<PasvAddress> parse_pasv(std::string_view text) {
    auto first = std::find_if(text.begin(), text.end(), is_ascii_digit);
    if (first == text.end()) return std::nullopt;
    auto last = std::find_if(first, text.end(), [](char c) { return !is_ascii_digit(c) && c != ','; });
    std::string_view run(&*first, static_cast<std::size_t>(last - first));
    std::array<std::uint32_t, 6> n{};
    std::size_t count = 0;
    std::size_t pos = 0;
    while (true) {
        auto comma = run.find(',', pos);
        auto piece = run.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        auto v = parse_decimal(piece, 255);
        if (!v || count == n.size()) return std::nullopt;
        n[count++] = *v;
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    if (count != 6) return std::nullopt;
    PasvAddress a;
    for (int i = 0; i < 4; ++i) a.ip[i] = static_cast<std::uint8_t>(n[static_cast<std::size_t>(i)]);
    a.port = static_cast<std::uint16_t>(n[4] * 256 + n[5]);
    return a;
}

std::optional<Entry> with_name(std::optional<Entry> entry, std::string name) {
    if (entry) entry->name = std::move(name);
    return entry;
}

Result<Entry> mlst_result(std::optional<Entry> entry) {
    if (!entry) return fail(ErrorKind::Protocol, "MLST returned no entry");
    return std::move(*entry);
}

Error out_of_step_error() {
    return Error(ErrorKind::Network, "the connection is out of step after an aborted transfer; reconnect");
}

}  // namespace olvex::ftp
