// Folder trees over FTP against servers whose MLSD and MLST describe a link as its target
// (pyftpdlib), whose MLST does so while MLSD does not (ProFTPD), or that have LIST only (vsftpd):
// a delete never leaves the selected path, a walk's listing never takes a link for a folder, and
// making a folder that exists says so.

#include <gtest/gtest.h>

#include "tests/fake/ftp_session_fixture.hpp"

namespace olvex::test {
namespace {

using namespace std::chrono_literals;
using namespace fake;

// Runs recursive deletes, tree listings and folder creation of an FTP session against scripted
// servers. The helpers build lists of steps, each an expected command or a reply, and each test
// holds a table of cases that joins them into one conversation. For a case, a fresh FakeFtp gets a
// 220 greeting plus the script, the session's features are set by hand, the operation runs, and
// its result and the server's finish() are checked. The features decide which commands a script
// must expect: MLSD and MLST, or SIZE and LIST -a. Since a script is an ordered conversation, a
// change in the order or number of commands the session sends needs the same change here.
class FtpTree : public ::testing::Test, public FtpSessionFixture {};

// The data connection is set up before the command, and the closing 226 comes only after the data
// is closed. The text goes out as given, so each of its lines must bring its own CRLF; an empty
// text stands for an empty folder.
std::vector<Step> listing(std::string command, std::string text) {
    return steps({epsv_steps(),
                  {expect(std::move(command)), say("150 Here comes the directory listing."), accept_data(),
                   send_data(std::move(text)), close_data(), say("226 Directory send OK.")}});
}

// An exchange on the control connection alone. It also plays a refused LIST: the caller puts
// epsv_steps() before it, and no data connection is accepted because the 550 comes instead of the
// 150.
std::vector<Step> answer(std::string command, std::string reply) { return {expect(std::move(command)), say(std::move(reply))}; }

// A multi-line reply: "250-" opens it, the line starting with a space carries the facts, and "250
// " ends it. The facts must end with a semicolon, as in "type=dir;unique=801g1;", because a space
// and the path follow directly.
std::vector<Step> mlst(const std::string& path, const std::string& facts) {
    return {expect("MLST " + path), say("250- Listing " + path), say(" " + facts + " " + path), say("250 End")};
}

// A LIST of `folder` as a tree listing makes it: inside the folder, with no argument, from the
// folder the session works in ("/home/u"), which the first visit of a session asks for.
std::vector<Step> list_in(const std::string& folder, std::string text, bool first_visit = true,
                          std::string command = "LIST") {
    // A script that lists a second folder in the same session passes first_visit as false, since
    // the session then already knows its own folder and sends no second PWD.
    return steps({first_visit ? answer("PWD", "257 \"/home/u\" is the current directory") : std::vector<Step>{},
                  answer("CWD " + folder, "250 OK."), listing(std::move(command), std::move(text)),
                  answer("CWD /home/u", "250 OK.")});
}

std::string unix_line(char type, const std::string& name) {
    // The std::string around the literal matters: a char added to a bare literal would move the
    // pointer instead of joining text. For 'd' and "t" the line is "drwxr-xr-x 1 u g 4096 Jan 01
    // 2020 t" with its CRLF.
    return type + std::string("rwxr-xr-x 1 u g 4096 Jan 01  2020 ") + name + "\r\n";
}

// Whether any command names the folder /t or something in it.
bool touches_outside(const std::vector<std::string>& commands) {
    for (const auto& c : commands) {
        // A command without an argument, such as PWD, has no space: find gives npos, adding 1
        // wraps it to 0, and the whole command is compared.
        const auto arg = c.substr(c.find(' ') + 1);
        // The slash after /t keeps /top/f from matching, as "/top" also begins with "/t". Calling
        // rfind with position 0 tests only the start of the text.
        if (arg == "/t" || arg.rfind("/t/", 0) == 0) return true;
    }
    return false;
}

// The folder /top holds the file f and a link l to the folder /t outside it (on disk the same on
// every server; what each server says about l differs).
TEST_F(FtpTree, DeleteNeverRemovesWhatALinkLeadsTo) {
    // The root's lines are needed as well as those of /top, because a delete of /top first
    // confirms in the parent's listing that /top itself is a real folder.
    const std::string root_lines = unix_line('d', "t") + unix_line('d', "top");
    const std::string top_lines = "-rw-r--r-- 1 u g 1 Jan 01  2020 f\r\n" "lrwxrwxrwx 1 u g 2 Jan 01  2020 l -> /t\r\n";
    // pyftpdlib: MLST and MLSD show the link as the folder, with the folder's unique fact.
    const std::string py_top = "type=file;size=1;unique=801g2; f\r\ntype=dir;unique=801g9; l\r\n";
    // ProFTPD: its MLST shows the link as the folder, its MLSD as a link.
    const std::string pro_top = "type=cdir;unique=801g1; .\r\ntype=file;size=1;unique=801g2; f\r\n"
                                "type=OS.unix=symlink;unique=801g3; l\r\n";
    // The features are part of each case because they, and not the server's name, choose the
    // commands the session uses.
    struct Case {
        std::string_view name;
        FtpFeatures features;
        std::string path;
        std::vector<Step> script;  // after the greeting
    };
    const FtpFeatures mlsd{.mlsd = true, .mlst = true};
    // With pyftpdlib, MLST and MLSD both call /top/l a folder with unique 801g9, and only the 'l'
    // line of LIST gives it away, so the script ends in DELE and never enters it. With ProFTPD the
    // MLSD of /top already says symlink and shows no subfolder, so no LIST follows there; the MLSD
    // of / shows folders and still needs one. With vsftpd a refused SIZE leads to LIST -a of the
    // parent, which settles a link at once; a folder has its parent listed again before the walk
    // enters it. Contents go before the RMD of their folder.
    const Case cases[] = {
        {"pyftpdlib: the link alone", mlsd, "/top/l",
         steps({mlst("/top/l", "type=dir;unique=801g9;"), listing("MLSD /top", py_top), list_in("/top", top_lines),
                answer("DELE /top/l", "250 File removed.")})},
        {"pyftpdlib: a link inside a tree", mlsd, "/top",
         steps({mlst("/top", "type=dir;unique=801g1;"),
                listing("MLSD /", "type=dir;unique=801g9; t\r\ntype=dir;unique=801g1; top\r\n"),
                list_in("/", root_lines), listing("MLSD /top", py_top), list_in("/top", top_lines, false),
                answer("DELE /top/f", "250 File removed."), answer("DELE /top/l", "250 File removed."),
                answer("RMD /top", "250 Directory removed.")})},
        {"ProFTPD: the link alone", mlsd, "/top/l",
         steps({mlst("/top/l", "type=dir;unique=801g9;"), listing("MLSD /top", pro_top),
                answer("DELE /top/l", "250 DELE command successful")})},
        {"ProFTPD: a link inside a tree", mlsd, "/top",
         steps({mlst("/top", "type=dir;unique=801g1;"),
                listing("MLSD /", "type=cdir; .\r\ntype=dir;unique=801g9; t\r\ntype=dir;unique=801g1; top\r\n"),
                list_in("/", root_lines), listing("MLSD /top", pro_top),
                answer("DELE /top/f", "250 DELE command successful"), answer("DELE /top/l", "250 DELE command successful"),
                answer("RMD /top", "250 RMD command successful")})},
        {"vsftpd: the link alone", {}, "/top/l",
         steps({answer("SIZE /top/l", "550 Could not get file size."), listing("LIST -a /top", top_lines),
                answer("DELE /top/l", "250 Delete operation successful.")})},
        {"vsftpd: a link inside a tree", {}, "/top",
         steps({answer("SIZE /top", "550 Could not get file size."), listing("LIST -a /", root_lines),
                listing("LIST -a /", root_lines), listing("LIST -a /top", top_lines),
                answer("DELE /top/f", "250 Delete operation successful."),
                answer("DELE /top/l", "250 Delete operation successful."),
                answer("RMD /top", "250 Remove directory operation successful.")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server(steps({{say("220 hi")}, c.script}));
        auto s = bare(server, 5s);
        // The assertion guards the dereferences below. It leaves the whole test when it fails, so
        // the remaining cases do not run.
        ASSERT_TRUE(s);
        // Set directly because the scripts contain no exchange in which the server would announce
        // its features.
        s->ftp().set_features(c.features);
        auto st = run(delete_tree(*s, c.path));
        EXPECT_TRUE(st) << st.error();
        EXPECT_EQ(server.finish(), "");
        // Independent of the scripts: a case changed to expect a command such as DELE /t/x would
        // still fail here.
        EXPECT_FALSE(touches_outside(server.commands()));
    }
}

TEST_F(FtpTree, ADeleteThatCannotTellAFolderFromALinkStopsBeforeRemovingAnything) {
    const FtpFeatures mlsd{.mlsd = true, .mlst = true};
    // The start two of the cases share: MLST calls /top a folder, the MLSD of / shows it with the
    // same unique fact, and LIST confirms it, so the doubt arises only inside. The third case
    // needs its own start, because there / does not show /top.
    const std::vector<Step> top_is_a_folder =
        steps({mlst("/top", "type=dir;unique=801g1;"), listing("MLSD /", "type=dir;unique=801g1; top\r\n"),
               list_in("/", unix_line('d', "top"))});
    struct Case {
        std::string_view name;
        std::vector<Step> script;  // after the greeting
        Error error;
    };
    // In the first two cases the plain file f is listed ahead of the doubtful entry and still must
    // not be deleted, so the whole tree has to be walked before the first removal. The entry
    // "again" is refused although LIST shows it as a folder: its unique fact 801g1 is that of
    // /top, so entering it would lead back into the tree being deleted. After the refused LIST -a
    // the session still returns to /home/u.
    const Case cases[] = {
        {"a hidden folder that LIST does not show, and LIST -a refused",
         steps({top_is_a_folder, listing("MLSD /top", "type=file;size=1; f\r\ntype=dir;unique=801g5; .h\r\n"),
                answer("CWD /top", "250 OK."), listing("LIST", "-rw-r--r-- 1 u g 1 Jan 01  2020 f\r\n"),
                epsv_steps(), answer("LIST -a", "550 No such file or directory."), answer("CWD /home/u", "250 OK.")}),
         Error(ErrorKind::Protocol, "cannot tell whether /top/.h is a folder or a link to one (LIST does not show "
                                    "it); nothing in it was deleted")},
        {"a folder met before: the tree's own",
         steps({top_is_a_folder, listing("MLSD /top", "type=file;size=1; f\r\ntype=dir;unique=801g1; again\r\n"),
                list_in("/top", "-rw-r--r-- 1 u g 1 Jan 01  2020 f\r\n" + unix_line('d', "again"), false)}),
         Error(ErrorKind::Protocol, "cannot tell whether /top/again is a folder or a link to one (the server shows "
                                    "it as a folder met before); nothing in it was deleted")},
        {"the selected folder missing from its parent's listing",
         steps({mlst("/top", "type=dir;unique=801g1;"), listing("MLSD /", "type=dir;unique=801g9; t\r\n"),
                list_in("/", unix_line('d', "t"))}),
         Error(ErrorKind::Protocol, "cannot tell whether /top is a folder or a link to one (the listing of / does "
                                    "not show it); nothing in it was deleted")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server(steps({{say("220 hi")}, c.script}));
        auto s = bare(server, 5s);
        ASSERT_TRUE(s);
        s->ftp().set_features(mlsd);
        auto st = run(delete_tree(*s, "/top"));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), c.error);
        EXPECT_EQ(server.finish(), "");
        // A separate check on what was really sent. For a command that starts with DELE or RMD,
        // rfind gives 0; for others it gives npos, which passes.
        for (const auto& command : server.commands()) {
            EXPECT_NE(command.rfind("DELE", 0), 0u) << command;
            EXPECT_NE(command.rfind("RMD", 0), 0u) << command;
        }
    }
}

// One entry of a tree listing as a test compares it.
struct Want {
    std::string name;
    EntryKind kind;
    // The server's unique fact, such as "801g1"; empty when the listing carries none, as with
    // LIST.
    std::optional<std::string> identity;
    // Why an entry shown as a folder could not be confirmed as one. In these cases it is set
    // exactly when the kind is Other.
    std::optional<std::string> doubt;
    // Compares all four members, so a right kind with a wrong reason for doubt still fails.
    friend bool operator==(const Want&, const Want&) = default;
    // Lets GoogleTest print readable entries when a comparison fails; an absent identity or doubt
    // shows as "-".
    friend std::ostream& operator<<(std::ostream& os, const Want& w) {
        return os << w.name << " kind " << static_cast<int>(w.kind) << " identity " << w.identity.value_or("-")
                  << " doubt " << w.doubt.value_or("-");
    }
};

TEST_F(FtpTree, TreeListingsConfirmMlsdFoldersByList) {
    struct Case {
        std::string_view name;
        FtpFeatures features;
        std::vector<Step> script;  // after the greeting
        std::vector<Want> want;
    };
    const FtpFeatures mlsd{.mlsd = true};
    // A folder reported by MLSD is checked by LIST, and by LIST -a in the same visit if LIST lacks
    // the name or is refused. The link "loop" becomes a Symlink but keeps the identity 801g1 that
    // MLSD gave. If LIST cannot confirm a folder, the listing as a whole still succeeds and the
    // entry becomes Other with a doubt; it is the delete that turns such a doubt into an error.
    const Case cases[] = {
        {"pyftpdlib: a link to the folder itself", mlsd,
         steps({listing("MLSD /src", "type=dir;unique=801g1; loop\r\ntype=file;size=1;unique=801g2; a\r\n"),
                list_in("/src", "lrwxrwxrwx 1 u g 1 Jan 01  2020 loop -> .\r\n-rw-r--r-- 1 u g 1 Jan 01  2020 a\r\n")}),
         {{"loop", EntryKind::Symlink, "801g1", std::nullopt}, {"a", EntryKind::File, "801g2", std::nullopt}}},
        {"a hidden folder that only LIST -a shows", mlsd,
         steps({listing("MLSD /src", "type=dir;unique=801g3; .git\r\ntype=dir;unique=801g4; d\r\n"),
                answer("PWD", "257 \"/home/u\""), answer("CWD /src", "250 OK."), listing("LIST", unix_line('d', "d")),
                listing("LIST -a", unix_line('d', ".git") + unix_line('d', "d")), answer("CWD /home/u", "250 OK.")}),
         {{".git", EntryKind::Dir, "801g3", std::nullopt}, {"d", EntryKind::Dir, "801g4", std::nullopt}}},
        {"LIST refused both ways", mlsd,
         steps({listing("MLSD /src", "type=dir; d\r\n"), answer("PWD", "257 \"/home/u\""), answer("CWD /src", "250 OK."),
                epsv_steps(), answer("LIST", "550 Not allowed."), epsv_steps(), answer("LIST -a", "550 Not allowed."),
                answer("CWD /home/u", "250 OK.")}),
         {{"d", EntryKind::Other, std::nullopt, "LIST failed: 550 Not allowed."}}},
        {"LIST shows a file where MLSD shows a folder", mlsd,
         steps({listing("MLSD /src", "type=dir; d\r\n"), list_in("/src", "-rw-r--r-- 1 u g 1 Jan 01  2020 d\r\n")}),
         {{"d", EntryKind::Other, std::nullopt, "LIST does not show it as a folder"}}},
        {"no folder in the MLSD listing: no LIST", mlsd, listing("MLSD /src", "type=file;size=1; a\r\n"),
         {{"a", EntryKind::File, std::nullopt, std::nullopt}}},
        {"LIST alone shows links as links", {}, listing("LIST -a /src", unix_line('d', "d") + "lrwxrwxrwx 1 u g 1 Jan 01  2020 l -> d\r\n"),
         {{"d", EntryKind::Dir, std::nullopt, std::nullopt}, {"l", EntryKind::Symlink, std::nullopt, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server(steps({{say("220 hi")}, c.script}));
        auto s = bare(server, 5s);
        ASSERT_TRUE(s);
        s->ftp().set_features(c.features);
        auto listed = run(s->list_tree("/src"));
        ASSERT_TRUE(listed) << listed.error();
        std::vector<Want> got;
        for (const auto& e : *listed) got.push_back(Want{e.entry.name, e.entry.kind, e.identity, e.doubt});
        // Comparing whole vectors also fixes the number of entries and their order.
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(server.finish(), "");
    }
}

// LIST runs inside the folder, so that no server reads its name as patterns; whatever happens
// there, the session never stays in another folder than its own for later commands.
TEST_F(FtpTree, TreeListingsListInsideTheFolderAndAlwaysComeBack) {
    // Holds a space and the pattern characters *, ? and brackets. The scripts expect it unchanged
    // after MLSD and CWD, while LIST carries no argument at all.
    const std::string name = "/a b/c*d?[e]";
    const FtpFeatures mlsd{.mlsd = true};
    struct Case {
        std::string_view name;
        std::string path;
        std::vector<Step> script;  // after the greeting and the MLSD
        std::optional<Want> want;  // the folder's entry, or
        std::optional<Error> error;
        // Whether the session may still be used afterwards; false only where it could not get back
        // to its own folder.
        bool in_step;
    };
    // A refused CWD into the folder leaves the session where it was, so no way back is expected
    // and the entry merely gets a doubt. A refused CWD back is worse: the LIST had succeeded, yet
    // the whole call fails, because later relative paths would be resolved in the wrong folder.
    const Case cases[] = {
        {"a name with spaces and patterns", name, list_in(name, unix_line('d', "s [t]")),
         Want{"s [t]", EntryKind::Dir, std::nullopt, std::nullopt}, std::nullopt, true},
        {"a relative path", "x y", list_in("x y", unix_line('d', "s [t]")),
         Want{"s [t]", EntryKind::Dir, std::nullopt, std::nullopt}, std::nullopt, true},
        {"the folder cannot be entered", name,
         steps({answer("PWD", "257 \"/home/u\""), answer("CWD " + name, "550 Permission denied.")}),
         Want{"s [t]", EntryKind::Other, std::nullopt, "CWD failed: 550 Permission denied."}, std::nullopt, true},
        {"the way back is refused", name,
         steps({answer("PWD", "257 \"/home/u\""), answer("CWD " + name, "250 OK."),
                listing("LIST", unix_line('d', "s [t]")), answer("CWD /home/u", "550 Gone.")}),
         std::nullopt,
         Error(ErrorKind::Network, "could not return to /home/u after listing " + name + ": 550 Gone."), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an MLSD that shows one folder, "s [t]", since without a folder in
        // it no LIST would follow.
        FakeFtp server(steps({{say("220 hi")}, listing("MLSD " + c.path, "type=dir; s [t]\r\n"), c.script}));
        auto s = bare(server, 5s);
        ASSERT_TRUE(s);
        s->ftp().set_features(mlsd);
        auto listed = run(s->list_tree(c.path));
        if (c.want) {
            ASSERT_TRUE(listed) << listed.error();
            ASSERT_EQ(listed->size(), 1u);
            const auto& e = listed->front();
            // The extra parentheses are needed: the preprocessor would otherwise split the macro's
            // arguments at the commas inside the braces.
            EXPECT_EQ((Want{e.entry.name, e.entry.kind, e.identity, e.doubt}), *c.want);
        } else {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error(), *c.error);
        }
        EXPECT_EQ(s->ftp().out_of_step(), !c.in_step);
        EXPECT_EQ(server.finish(), "");
    }
}

TEST_F(FtpTree, MakingAFolderThatExistsIsAlreadyExists) {
    struct Case {
        std::string_view name;
        FtpFeatures features;
        std::vector<Step> script;  // after the greeting
        Error error;
    };
    // The 550 to MKD does not say why it failed, so the session looks the path up afterwards. Only
    // a folder found there turns the error into AlreadyExists; for a file (SIZE answers 213 3) or
    // an empty parent listing, the server's own reply to MKD is kept as the error text. With MLST
    // one command replaces the SIZE and LIST -a pair.
    const Case cases[] = {
        {"vsftpd: a folder", {},
         steps({answer("MKD /d", "550 Create directory operation failed."), answer("SIZE /d", "550 Could not get file size."),
                listing("LIST -a /", unix_line('d', "d"))}),
         Error(ErrorKind::AlreadyExists, "/d already exists")},
        {"vsftpd: a file", {},
         steps({answer("MKD /d", "550 Create directory operation failed."), answer("SIZE /d", "213 3"),
                answer("MDTM /d", "213 20200101000000")}),
         Error(ErrorKind::NotFound, "550 Create directory operation failed.")},
        {"vsftpd: nothing there", {},
         steps({answer("MKD /d", "550 Create directory operation failed."), answer("SIZE /d", "550 Could not get file size."),
                listing("LIST -a /", "")}),
         Error(ErrorKind::NotFound, "550 Create directory operation failed.")},
        {"MLST: a folder", {.mlsd = true, .mlst = true},
         steps({answer("MKD /d", "550 Requested action not taken."), mlst("/d", "type=dir;")}),
         Error(ErrorKind::AlreadyExists, "/d already exists")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFtp server(steps({{say("220 hi")}, c.script}));
        auto s = bare(server, 5s);
        ASSERT_TRUE(s);
        s->ftp().set_features(c.features);
        auto st = run(s->mkdir("/d"));
        // Making the folder must fail in every case, including the one where it already exists;
        // only the error tells the cases apart.
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), c.error);
        EXPECT_EQ(server.finish(), "");
    }
}

}  // namespace
}  // namespace olvex::test
