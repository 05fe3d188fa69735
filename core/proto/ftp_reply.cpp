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

Result<Reply> expect(std::string_view command, Reply reply, Codes accepted) {
    if (accepted.contains(reply.code)) return reply;
    return fail(reply_error(command, reply));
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

std::optional<ErrorKind> token_kind(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto head = text.substr(0, colon);
    for (const auto& t : tokens)
        if (head == t.text) return t.kind;
    return std::nullopt;
}

// The command a reply answers, as its verb and its argument (the text after the first space).
struct Asked {
    std::string_view verb;
    std::string_view argument;

    explicit Asked(std::string_view command) {
        auto space = command.find(' ');
        verb = command.substr(0, space);
        if (space != std::string_view::npos) argument = command.substr(space + 1);
    }
    [[nodiscard]] bool is(std::string_view v) const { return iequals_ascii(verb, v); }
    template <class... V>
    [[nodiscard]] bool is_one_of(V... v) const { return (is(v) || ...); }
};

bool is_word_char(char c) { return is_ascii_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'); }

// The reply text with every echo of the command's argument blanked out, lower-cased. Servers
// repeat the path they were given ("550 '/logs/access.log' cannot be listed"), and the words of
// a file name are not the server's words. An echo counts only as a whole: "a" is blanked in
// "a: no such file" but stays inside "already".
std::string server_words(std::string_view text, std::string_view argument) {
    std::string out;
    std::size_t pos = 0;
    while (!argument.empty()) {
        auto at = text.find(argument, pos);
        if (at == std::string_view::npos) break;
        const std::size_t end = at + argument.size();
        const bool starts_word = at > 0 && is_word_char(argument.front()) && is_word_char(text[at - 1]);
        const bool ends_word = end < text.size() && is_word_char(argument.back()) && is_word_char(text[end]);
        if (starts_word || ends_word) {
            out.append(text.substr(pos, at + 1 - pos));
            pos = at + 1;
            continue;
        }
        out.append(text.substr(pos, at - pos));
        out += ' ';
        pos = end;
    }
    out.append(text.substr(pos));
    return ascii_lower(out);
}

bool is_negation(std::string_view word) {
    static constexpr std::string_view words[] = {"not", "no", "never", "cannot", "nor"};
    for (auto w : words)
        if (word == w) return true;
    // "doesn't", "can't", "don't", with a plain or a typographic apostrophe.
    return word.ends_with("n't") || word.ends_with("n\xE2\x80\x99t");
}

// Whether the words of a clause before "exist" negate it ("does not exist", "doesn't exist",
// "can't check for file existence"). `before` runs from the clause's start to the "exist"; a
// word that "exist" only ends ("nonexistent", "non-existent") is a negation of its own.
bool negates_exist(std::string_view before) {
    std::size_t pos = 0;
    while (pos < before.size()) {
        while (pos < before.size() && is_ascii_space(before[pos])) ++pos;
        std::size_t end = pos;
        while (end < before.size() && !is_ascii_space(before[end])) ++end;
        std::string_view word = before.substr(pos, end - pos);
        if (end == before.size() && !word.empty()) {
            // The part of the word in front of "exist".
            if (word == "non" || word == "non-" || word == "in") return true;
        } else {
            while (!word.empty() && !is_word_char(word.front())) word.remove_prefix(1);
            while (!word.empty() && !is_word_char(word.back())) word.remove_suffix(1);
            if (is_negation(word)) return true;
        }
        pos = end;
    }
    return false;
}

// Whether the text says that something exists: an "exist" that no negation in its own clause
// governs. "Can't create directory: File exists" says so; "Sorry, but that file doesn't exist"
// does not.
bool says_exists(std::string_view words) {
    for (auto at = words.find("exist"); at != std::string_view::npos; at = words.find("exist", at + 1)) {
        auto stop = words.find_last_of(",;:.!?\n", at);
        std::size_t start = stop == std::string_view::npos ? 0 : stop + 1;
        if (!negates_exist(words.substr(start, at - start))) return true;
    }
    return false;
}

bool has(std::string_view words, std::string_view w) { return words.find(w) != std::string_view::npos; }

// Words that clearly refuse access, as opposed to a missing file.
bool says_permission(std::string_view words) {
    return has(words, "permission") || has(words, "denied") || has(words, "not allowed");
}

bool says_tls(std::string_view words) { return has(words, "tls") || has(words, "ssl") || has(words, "encrypt"); }

bool says_restart(std::string_view words) {
    return has(words, "restart") || has(words, "append") || has(words, "resum");
}

bool is_quota(std::uint16_t code, std::string_view words) { return code == 452 || code == 552 || has(words, "quota"); }

// The commands that ask about one existing path: their 550 is a missing path unless the text
// clearly refuses access, whatever else it says ("550 Can't check for file existence").
bool asks_about_path(const Asked& asked) { return asked.is_one_of("MLST", "MLSD", "SIZE", "MDTM", "RETR"); }

ErrorKind kind_for(const Asked& asked, std::uint16_t code, std::string_view words) {
    // A server that wants TLS first may refuse the sign-in with any code: 530 (vsftpd), 550
    // (ProFTPD, pyftpdlib) or 421 (Pure-FTPd, which then hangs up). None is a wrong password,
    // and none is worth a reconnect.
    if (asked.is_one_of("USER", "PASS") && says_tls(words)) return ErrorKind::TlsRequired;
    if (code == 550 && asks_about_path(asked))
        return says_permission(words) ? ErrorKind::PermissionDenied : ErrorKind::NotFound;
    switch (code) {
    case 331: case 332: case 430: case 530: case 531:
        return says_tls(words) ? ErrorKind::TlsRequired : ErrorKind::AuthFailed;
    case 421: case 425: case 426: case 434:
        return ErrorKind::Network;
    case 450: case 550:
        if (says_permission(words) || has(words, "access")) return ErrorKind::PermissionDenied;
        if (says_exists(words)) return ErrorKind::AlreadyExists;
        return code == 450 ? ErrorKind::Network : ErrorKind::NotFound;
    case 452: case 552:
        return ErrorKind::QuotaExceeded;
    case 500: case 502: case 504:
        return ErrorKind::Unsupported;
    case 534:
        return ErrorKind::TlsRequired;
    case 553:
        return (has(words, "permission") || has(words, "denied")) ? ErrorKind::PermissionDenied
                                                                  : ErrorKind::InvalidPath;
    default:
        return ErrorKind::Protocol;
    }
}

std::string reply_message(const Reply& reply, const std::string& text) {
    return std::to_string(reply.code) + " " + text;
}

Error resume_refused(std::string message) {
    return Error(ErrorKind::Unsupported, "the server does not allow resuming: " + message);
}

}  // namespace

Error reply_error(std::string_view command, const Reply& reply) {
    std::string text = reply.text();
    std::string message = reply_message(reply, text);
    if (auto token = token_kind(text)) return Error(*token, std::move(message));
    const Asked asked(command);
    const std::string words = server_words(text, asked.argument);
    // A refused restart (ProFTPD by default: "451 ...: Append/Restart not permitted") is no
    // protocol fault: the server only will not continue a file. A full disk or a refused path
    // stays what it is.
    if (asked.is_one_of("REST", "APPE") && !says_permission(words)) {
        if (is_quota(reply.code, words)) return Error(ErrorKind::QuotaExceeded, std::move(message));
        if (reply.code == 450 || reply.code == 451 || says_restart(words)) return resume_refused(std::move(message));
    }
    return Error(kind_for(asked, reply.code, words), std::move(message));
}

Error restarted_reply_error(std::string_view command, const Reply& reply) {
    std::string text = reply.text();
    if (!token_kind(text)) {
        const std::string words = server_words(text, Asked(command).argument);
        // ProFTPD accepts "REST n" and refuses the STOR that follows it.
        if (says_restart(words) && !is_quota(reply.code, words) && !says_permission(words))
            return resume_refused(reply_message(reply, text));
    }
    return reply_error(command, reply);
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
