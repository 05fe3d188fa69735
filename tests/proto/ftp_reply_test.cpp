/*
 * Feeds fixed server lines through the FTP reply code and checks what comes out, with no socket
 * involved. Most tests are tables: raw lines go through assemble() into a Reply, and reply_error
 * or restarted_reply_error turns a refusal into an Error whose kind and message are compared. The
 * remaining tests cover line decoding, size limits, and the parsers for quoted paths, EPSV and
 * PASV ports and MLST entries. The tables hold contrasting rows, where a small change in code,
 * wording or command changes the result, so a changed rule usually shows up as one named row.
 */
#include <gtest/gtest.h>

#include "core/proto/ftp_reply.hpp"

namespace olvex::ftp {
namespace {

// Feeds lines to an assembler; the reply, or the first error.
Result<Reply> assemble(const std::vector<std::string>& lines) {
    // Lines after the one that completes the reply are not fed, so a table row has to hold exactly
    // one reply.
    ReplyAssembler a;
    for (const auto& l : lines) {
        auto step = a.feed(l);
        if (!step) return fail(step.error());
        if (*step == ReplyAssembler::Step::Done) return a.take();
    }
    // Input that runs out early gets a kind of its own, so it cannot pass for the Protocol error
    // that a malformed line gives.
    return fail(ErrorKind::Internal, "incomplete");
}

TEST(FtpReply, AssemblesSingleAndMultiLineReplies) {
    struct Case {
        std::string_view name;
        std::vector<std::string> lines;
        std::uint16_t code;
        std::vector<std::string> text;
    };
    // In a multi-line reply only the opening code followed by a space, or standing alone, ends it.
    // So "331 other" inside a 230 reply is text and keeps its digits, and "250x b" is text as
    // well. Lines that do carry the code and a separator lose both: "230-Second" becomes "Second".
    // A bare "211" at the end still adds an empty line.
    const Case cases[] = {
        {"one line", {"220 Service ready"}, 220, {"Service ready"}},
        {"code alone", {"220"}, 220, {""}},
        {"code and space", {"220 "}, 220, {""}},
        {"multi-line with foreign code and indented line",
         {"230-Welcome", " to the server", "230-Second", "331 other", "230 Done"},
         230,
         {"Welcome", " to the server", "Second", "331 other", "Done"}},
        {"end line is the bare code", {"211-Features", " UTF8", "211"}, 211, {"Features", " UTF8", ""}},
        {"line starting with the code but no separator", {"250-a", "250x b", "250 c"}, 250, {"a", "250x b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = assemble(c.lines);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->lines, c.text);
    }
}

TEST(FtpReply, RejectsLinesThatAreNotReplies) {
    // Each of these is the first line of a reply, where three digits and a valid separator are
    // required. "220x" fails here, although a line of the same shape is plain text once a
    // multi-line reply is open. The empty line shows that the message is built even with nothing
    // to quote.
    for (std::string line : {"22 ok", "2x0 ok", "220x", "", "hello"}) {
        SCOPED_TRACE(line);
        auto r = assemble({line});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error(ErrorKind::Protocol, "not an FTP reply: " + line));
    }
}

// The limits guard against a server that never ends its reply, so they have to act while lines are
// still coming in.
TEST(FtpReply, BoundsTheLinesAndBytesOfOneReply) {
    struct Case {
        std::string_view name;
        std::vector<std::string> lines;
        std::optional<std::string> error;  // nothing: the reply is assembled
    };
    // The limits below are 3 lines and 10 bytes. Only text counts towards the bytes, not the code
    // and its separator: "211-abcde" and "211 fghij" make 5 + 5 = 10 and pass, and one more letter
    // makes 11. The last line counts as well, so "a", "b", "c" and "d" are 4 lines. A one-line
    // reply is held to the same byte limit.
    const Case cases[] = {
        {"as many lines as allowed", {"211-a", "b", "211 c"}, std::nullopt},
        {"one line more", {"211-a", "b", "c", "211 d"}, "the reply is too long (more than 3 lines)"},
        {"lines of its own code count",
         {"211-a", "211-b", "211-c", "211 d"},
         "the reply is too long (more than 3 lines)"},
        {"as many bytes as allowed", {"211-abcde", "211 fghij"}, std::nullopt},
        {"one byte more", {"211-abcde", "211 fghijk"}, "the reply is too long (more than 10 bytes)"},
        {"a single line", {"220 abcdefghijk"}, "the reply is too long (more than 10 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyAssembler a(ReplyLimits{3, 10});
        Result<ReplyAssembler::Step> step = ReplyAssembler::Step::NeedMore;
        for (const auto& l : c.lines) {
            step = a.feed(l);
            // Stops at the refusal: feeding on would start a new reply and overwrite the error to
            // be checked.
            if (!step) break;
        }
        if (c.error) {
            ASSERT_FALSE(step);
            EXPECT_EQ(step.error(), Error(ErrorKind::Protocol, *c.error));
            // The refused reply is dropped; the next one starts afresh.
            auto next = a.feed("200 ok");
            ASSERT_TRUE(next) << next.error();
            EXPECT_EQ(*next, ReplyAssembler::Step::Done);
            EXPECT_EQ(a.take(), (Reply{200, {"ok"}}));
        } else {
            ASSERT_TRUE(step) << step.error();
            EXPECT_EQ(*step, ReplyAssembler::Step::Done);
        }
    }
}

TEST(FtpReply, DecodesUtf8OrLatin1AndStripsLineEnds) {
    // A lone 0xE9 is not valid UTF-8, so the line is read as Latin-1 and the byte becomes C3 A9.
    // Both carriage returns go, not just one.
    EXPECT_EQ(decode_line("220 caf\xE9\r\r\n"), "220 caf\xC3\xA9");
    // Already valid UTF-8, so the bytes stay as they are; converting them again would garble the
    // name.
    EXPECT_EQ(decode_line("220 caf\xC3\xA9\n"), "220 caf\xC3\xA9");
    // Only line ends are stripped. Spaces stay, since they may belong to a file name.
    EXPECT_EQ(decode_line("220  spaced  \r\n"), "220  spaced  ");
    EXPECT_EQ(decode_line("\n\r\n"), "");
}

// These refusals are judged without a command, so the code and the server's words alone decide.
TEST(FtpReply, MapsRefusalsToKinds) {
    struct Case {
        std::string_view line;
        ErrorKind kind;
    };
    // Words can override the code's usual kind: 450 is Network, but "450 File exists" is
    // AlreadyExists, and "does not exist" must not be read as "exists". A leading token such as
    // "quota_exceeded:" counts in either letter case, but 500 stays Unsupported whatever token
    // follows. In the 451 row the second space belongs to the text, so the token is not at its
    // start and the code decides. An unknown code such as 999 falls back to Protocol.
    const Case cases[] = {
        {"550 No such file or directory", ErrorKind::NotFound},
        {"550 Permission denied", ErrorKind::PermissionDenied},
        {"550 Access is restricted", ErrorKind::PermissionDenied},
        {"550 File exists", ErrorKind::AlreadyExists},
        {"550 File does not exist", ErrorKind::NotFound},
        {"450 File exists", ErrorKind::AlreadyExists},
        {"450 Try again later", ErrorKind::Network},
        {"530 Login incorrect", ErrorKind::AuthFailed},
        {"530 Please use TLS", ErrorKind::TlsRequired},
        {"534 Policy", ErrorKind::TlsRequired},
        {"501 Syntax error", ErrorKind::Protocol},
        {"503 Bad sequence", ErrorKind::Protocol},
        {"553 Not allowed name", ErrorKind::InvalidPath},
        {"553 Permission denied", ErrorKind::PermissionDenied},
        {"552 Disk full", ErrorKind::QuotaExceeded},
        {"452 Insufficient storage", ErrorKind::QuotaExceeded},
        {"550 quota_exceeded: over limit", ErrorKind::QuotaExceeded},
        {"421 rate_limited: slow down", ErrorKind::Network},
        {"550 Not_found: x", ErrorKind::NotFound},
        {"500 Not_found: x", ErrorKind::Unsupported},
        {"500 invalid_command: x", ErrorKind::Unsupported},
        {"451  not_found: leading space is no token", ErrorKind::Protocol},
        {"502 Command not implemented", ErrorKind::Unsupported},
        {"426 Failure writing network stream.", ErrorKind::Network},
        // vsftpd's own texts, pinned so that nobody maps them differently by accident.
        {"530 Login incorrect.", ErrorKind::AuthFailed},
        {"550 Failed to open file.", ErrorKind::NotFound},
        {"550 Create directory operation failed.", ErrorKind::NotFound},
        {"553 Could not create file.", ErrorKind::InvalidPath},
        {"999 odd", ErrorKind::Protocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = assemble({std::string(c.line)});
        ASSERT_TRUE(r);
        // An empty command stands for none, which turns off the rules that depend on it.
        Error e = reply_error("", *r);
        EXPECT_EQ(e.kind, c.kind);
        // The message is the server's line rebuilt from code and text, so the user sees what the
        // server said.
        EXPECT_EQ(e.message, std::string(c.line));
        EXPECT_FALSE(e.trust);
    }
}

// The command a reply answers decides before the server's prose does, and words of an echoed
// argument are never read as the server's.
TEST(FtpReply, MapsRefusalsByTheirCommand) {
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string_view line;
        ErrorKind kind;
    };
    // Several rows repeat a text from the table above with a command added: "550 Access is
    // restricted" was PermissionDenied and becomes NotFound for RETR. Echo rows put a telling word
    // into the path: in "550 /denied.txt: No such file or directory" the "denied" is the client's
    // own. In the "MKD a" row the argument must not be cut out of "already", or the word would be
    // lost. TLS wording counts in answers to USER and PASS, while a 421 to STOR that mentions TLS
    // stays Network.
    const Case cases[] = {
        // Pure-FTPd
        {"missing path to MLST", "MLST /up/new.txt", "550 Can't check for file existence", ErrorKind::NotFound},
        {"missing path, polite", "MLST /up/new.txt", "550 Sorry, but that file doesn't exist", ErrorKind::NotFound},
        {"negation governs exist, any command", "DELE /x", "550 Sorry, but that file doesn't exist",
         ErrorKind::NotFound},
        {"existence check, any command", "RNFR /x", "550 Can't check for file existence", ErrorKind::NotFound},
        {"an existing folder to MKD", "MKD /d", "550 Can't create directory: File exists", ErrorKind::AlreadyExists},
        {"negation in another clause", "MKD /d", "550 Cannot create, it exists", ErrorKind::AlreadyExists},
        {"does not exist", "DELE /x", "550 /x does not exist", ErrorKind::NotFound},
        {"nonexistent", "DELE /x", "550 Nonexistent file", ErrorKind::NotFound},
        // ProFTPD echoes the path
        {"echoed access.log to MLSD", "MLSD /logs/access.log", "550 '/logs/access.log' cannot be listed",
         ErrorKind::NotFound},
        {"echoed access.log to DELE", "DELE /logs/access.log", "550 /logs/access.log: No such file or directory",
         ErrorKind::NotFound},
        {"echoed name that says exists", "RMD /exists", "550 /exists: No such file or directory", ErrorKind::NotFound},
        {"echoed denied.txt to RETR", "RETR /denied.txt", "550 /denied.txt: No such file or directory",
         ErrorKind::NotFound},
        {"permission outside the echo", "RETR /access.log", "550 /access.log: Permission denied",
         ErrorKind::PermissionDenied},
        {"a short argument stays inside words", "MKD a", "550 a: already exists", ErrorKind::AlreadyExists},
        {"550 to SIZE of a folder", "SIZE /d", "550 /d: not a regular file", ErrorKind::NotFound},
        {"550 to MDTM", "MDTM /x", "550 Could not get file modification time.", ErrorKind::NotFound},
        {"550 to RETR, access", "RETR /x", "550 Access is restricted", ErrorKind::NotFound},
        {"550 to RETR, permission", "RETR /x", "550 Permission denied.", ErrorKind::PermissionDenied},
        {"550 to MLST, not allowed", "MLST /x", "550 Not allowed to list", ErrorKind::PermissionDenied},
        {"550 to MLSD, file exists", "MLSD /f", "550 File exists but is no folder", ErrorKind::NotFound},
        {"553 keeps its rule", "STOR /x", "553 Could not create file.", ErrorKind::InvalidPath},
        {"a token still wins", "MLST /x", "550 permission_denied: no", ErrorKind::PermissionDenied},
        // A server that wants TLS before the sign-in
        {"ProFTPD and pyftpdlib to USER", "USER u", "550 SSL/TLS required on the control channel",
         ErrorKind::TlsRequired},
        {"Pure-FTPd to USER",
         "USER u",
         "421 Sorry, cleartext sessions and weak ciphers are not accepted on this server.\n"
         "Please reconnect using TLS security mechanisms.",
         ErrorKind::TlsRequired},
        {"vsftpd to USER", "USER u", "530 Non-anonymous sessions must use encryption.", ErrorKind::TlsRequired},
        {"to PASS", "PASS secret", "550 TLS required", ErrorKind::TlsRequired},
        {"a user named like it", "USER ssl", "530 Login incorrect for ssl", ErrorKind::AuthFailed},
        {"421 elsewhere stays network", "STOR /x", "421 TLS session gone", ErrorKind::Network},
        {"550 to USER without TLS words", "USER u", "550 No such user", ErrorKind::NotFound},
        // Resuming refused, or not
        {"quota to APPE", "APPE /x", "552 Disk full", ErrorKind::QuotaExceeded},
        {"quota words to APPE", "APPE /x", "451 Disk quota exceeded", ErrorKind::QuotaExceeded},
        {"permission to APPE", "APPE /x", "550 /x: Permission denied", ErrorKind::PermissionDenied},
        {"missing file to APPE", "APPE /x", "550 /x: No such file or directory", ErrorKind::NotFound},
        {"an echo of append is no word", "APPE /append.txt", "550 /append.txt: No such file or directory",
         ErrorKind::NotFound},
        {"REST out of range", "REST 10", "554 Requested action not taken: invalid REST parameter",
         ErrorKind::Protocol},
        {"APPE unknown", "APPE /x", "500 Unknown command.", ErrorKind::Unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Pure-FTPd text with a line break goes in as a single line, so the break stays inside
        // the text and comes back unchanged in the message.
        auto r = assemble({std::string(c.line)});
        ASSERT_TRUE(r);
        Error e = reply_error(c.command, *r);
        EXPECT_EQ(e.kind, c.kind);
        // The message holds the reply alone. The command, which for PASS contains the password, is
        // no part of it.
        EXPECT_EQ(e.message, std::string(c.line));
    }
}

TEST(FtpReply, ARefusedRestartSaysTheServerDoesNotAllowResuming) {
    struct Case {
        std::string_view name;
        std::string_view command;
        std::string_view line;
        // True when the refused transfer followed a REST. The transfer command does not show that
        // itself, so the caller has to pick restarted_reply_error.
        bool after_rest;
    };
    // APPE and REST are about resuming by themselves, so reply_error is enough for them; STOR and
    // RETR count only after a REST. The wording beats the code: 450 would otherwise be Network,
    // which suggests that trying again could help.
    const Case cases[] = {
        {"ProFTPD APPE", "APPE /a.bin", "451 /a.bin: Append/Restart not permitted, try again", false},
        {"ProFTPD STOR after REST", "STOR /a.bin", "451 /a.bin: Append/Restart not permitted, try again", true},
        {"REST busy", "REST 100", "450 Restart not possible now", false},
        {"REST unknown, in words", "REST 100", "502 No restarts", false},
        {"REST with words only", "REST 100", "554 Restarting is switched off", false},
        {"RETR after REST", "RETR /a.bin", "550 Resuming is not supported here", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = assemble({std::string(c.line)});
        ASSERT_TRUE(r);
        Error e = c.after_rest ? restarted_reply_error(c.command, *r) : reply_error(c.command, *r);
        // Compares the whole error, so the prefix is checked too. For the 502 row the prefix is
        // the real point, since that code is Unsupported anyway.
        EXPECT_EQ(e, Error(ErrorKind::Unsupported, "the server does not allow resuming: " + std::string(c.line)));
    }
    // Without a REST before it, a STOR's 451 is no resume refusal, and a transfer after REST keeps
    // the kinds of its other refusals.
    auto stor = assemble({"451 /a.bin: Append/Restart not permitted, try again"});
    EXPECT_EQ(reply_error("STOR /a.bin", *stor).kind, ErrorKind::Protocol);
    auto missing = assemble({"550 /a.bin: No such file or directory"});
    EXPECT_EQ(restarted_reply_error("RETR /a.bin", *missing).kind, ErrorKind::NotFound);
    // The text says "Restart", yet the cause is a full disk. Reporting that resuming is not
    // allowed would hide what the user has to fix.
    auto full = assemble({"552 Restart failed: disk full"});
    EXPECT_EQ(restarted_reply_error("STOR /a.bin", *full).kind, ErrorKind::QuotaExceeded);
}

TEST(FtpReply, MultiLineRefusalKeepsEveryLine) {
    auto r = assemble({"550-First", "550 Second"});
    ASSERT_TRUE(r);
    // The code appears once, in front of the first line, and the other lines follow without it.
    EXPECT_EQ(reply_error("", *r).message, "550 First\nSecond");
    // expect goes by the listed codes alone: 550 fails against 200 and 250 but passes once it is
    // listed, so a caller can accept a refusal it knows how to handle.
    EXPECT_FALSE(expect("", *r, {200, 250}));
    EXPECT_TRUE(expect("", *r, {226, 550}));
}

TEST(FtpReply, ParsesQuotedPaths) {
    struct Case {
        std::string_view text;
        std::optional<std::string> path;
    };
    // A doubled quote inside the path stands for one quote, so "/a""b" yields /a"b. An empty pair
    // of quotes gives an empty path, which is a result and differs from nothing. Without a closing
    // quote there is no path, since the text may have been cut off.
    const Case cases[] = {
        {"\"/home/u\" is the current directory", "/home/u"},
        {"\"/a\"\"b\"", "/a\"b"},
        {"\"\"", ""},
        {"\"/open", std::nullopt},
        {"\"", std::nullopt},
        {"/home/u", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_quoted(c.text), c.path);
    }
}

TEST(FtpReply, ParsesEpsvPorts) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    // The delimiter may be a character other than the bar, the one after the port may be missing,
    // and a plus sign is accepted. A minus sign, a space before the digits, only two leading
    // delimiters or a number above 65535 are refused. Port 0 still parses. In ")(|||6446|" both
    // parentheses are present, but the closing one comes first.
    const Case cases[] = {
        {"Entering Extended Passive Mode (|||6446|)", 6446},
        {"Entering Extended Passive Mode (!!!6446!)", 6446},
        {"Entering Extended Passive Mode (|||+6446|)", 6446},
        {"Entering Extended Passive Mode (|||6446)", 6446},
        {"(|||0|)", 0},
        {"(|||65535|)", 65535},
        {"(||6446|)", std::nullopt},
        {"(|||70000|)", std::nullopt},
        {"(||| 6446|)", std::nullopt},
        {"(|||+|)", std::nullopt},
        {"(|||-1|)", std::nullopt},
        {"()", std::nullopt},
        {")(|||6446|", std::nullopt},
        {"no parentheses |||6446|", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_epsv(c.text), c.port);
    }
    Reply r{229, {"odd"}};
    // epsv_port receives the parse result together with the reply, so that the error can quote the
    // text that did not parse.
    EXPECT_EQ(epsv_port(std::nullopt, r).error(), Error(ErrorKind::Protocol, "bad EPSV reply: odd"));
}

TEST(FtpReply, ParsesPasvNumbers) {
    struct Case {
        std::string_view text;
        std::optional<std::uint16_t> port;
    };
    // The port is the fifth number times 256 plus the sixth: 19 * 256 + 137 = 5001, and 203 * 256
    // + 32 = 52000. Parentheses are optional, but there must be exactly six numbers, none empty
    // and none above 255. Five or seven give nothing rather than a port taken from the wrong pair.
    const Case cases[] = {
        {"Entering Passive Mode (10,0,0,7,19,137)", 5001},
        {"Entering Passive Mode 127,0,0,1,203,32.", 52000},
        {"=127,0,0,1,0,21", 21},
        {"Entering Passive Mode (10,0,0,7,19)", std::nullopt},
        {"Entering Passive Mode (10,0,0,7,19,137,1)", std::nullopt},
        {"Entering Passive Mode (10,0,0,256,19,137)", std::nullopt},
        {"Entering Passive Mode (10,0,,7,19,137)", std::nullopt},
        {"Entering Passive Mode", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = parse_pasv(c.text);
        // Reduces the result to its port, so that refused and accepted rows go through the same
        // comparison.
        EXPECT_EQ(p ? std::optional<std::uint16_t>(p->port) : std::nullopt, c.port);
    }
    auto p = parse_pasv("(10,0,0,7,19,137)");
    ASSERT_TRUE(p);
    // The first and last address bytes differ, so a reversed order would show.
    EXPECT_EQ(p->ip[0], 10);
    EXPECT_EQ(p->ip[3], 7);
}

TEST(FtpReply, MlstResultNamesTheEntry) {
    // A reply without an entry becomes an error, so the caller does not have to handle a success
    // that holds nothing.
    EXPECT_EQ(mlst_result(std::nullopt).error(), Error(ErrorKind::Protocol, "MLST returned no entry"));
    // The name in the server's entry is replaced by the one given, here "x" by "b". With no entry
    // there is nothing to rename, and the result stays empty.
    auto e = with_name(Entry{"x", EntryKind::File, 3, std::nullopt, std::nullopt}, "b");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "b");
    EXPECT_FALSE(with_name(std::nullopt, "b"));
}

}  // namespace
}  // namespace olvex::ftp
