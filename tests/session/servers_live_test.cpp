// Sessions against ProFTPD (FTP, FTPS, mod_sftp), Pure-FTPd and pyftpdlib where they answer
// otherwise than OpenSSH and vsftpd: links described as their targets, refusals worded their own
// way, names that are not UTF-8. One table per behaviour: the server, what lies on its disk, the
// request, and what the session answers.

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frame allocator once a
// coroutine of this file is inlined far enough; the frame's own new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/connect.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/servers_live.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::test {
namespace {

namespace fs = std::filesystem;

const std::string fffd = "\xEF\xBF\xBD";

class ServersLive : public ::testing::Test {
protected:
    Runtime rt;
    TempDir local;

    template <class T>
    auto run(Task<T> task) {
        return rt.block_on(std::move(task));
    }

    Result<SessionPtr> sign_in(const Endpoint& server, Transcript transcript = {}) {
        return run(connect_session(options_for(server), std::move(transcript), rt.blocking_executor()));
    }

    // What the session said and heard, a line each, for a failure message.
    static std::string said(const Transcript& t) {
        std::string out = "\n";
        for (const auto& l : t.lines()) out += std::string(log_direction_name(l.direction)) + " " + l.text + "\n";
        return out;
    }
};

std::optional<Error> error_of(const Status& s) { return s ? std::nullopt : std::optional<Error>(s.error()); }

bool exists_on_disk(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// ProFTPD describes a link to a folder as the folder in MLST and, over SFTP, in LSTAT (and its SFTP
// RMDIR on the link's path removes the folder it leads to); pyftpdlib describes links as their
// targets in MLSD and MLST. Every one of them shows the link as a link in its LIST or READDIR long
// name, which is what a delete goes by: the link goes, the folder it leads to and the file in it
// stay.
TEST_F(ServersLive, DeletingALinkToAFolderLeavesTheFolderAndItsFile) {
    struct Case {
        std::string_view name;
        Endpoint server;
        std::string_view selected;  // "link" (to "target"), or "tree" holding "inner-link" (to "../target")
    };
    const Case cases[] = {
        {"ProFTPD FTP, the link alone", proftpd_ftp, "link"},
        {"ProFTPD FTP, inside a tree", proftpd_ftp, "tree"},
        {"ProFTPD implicit FTPS, the link alone", proftpd_ftps_implicit, "link"},
        {"ProFTPD implicit FTPS, inside a tree", proftpd_ftps_implicit, "tree"},
        {"ProFTPD SFTP, the link alone", proftpd_sftp, "link"},
        {"ProFTPD SFTP, inside a tree", proftpd_sftp, "tree"},
        {"pyftpdlib, the link alone", pyftpdlib_ftp, "link"},
        {"pyftpdlib, inside a tree", pyftpdlib_ftp, "tree"},
        {"Pure-FTPd, the link alone", pure_ftpd_ftp, "link"},
        {"Pure-FTPd, inside a tree", pure_ftpd_ftp, "tree"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserFolder folder("servers-links-" + std::string(c.server.name) + "-" + std::string(c.selected));
        make_user_dirs(folder / "target");
        write_user_file(folder / "target/keep", "keep");
        make_user_link(folder / "link", "target");
        make_user_dirs(folder / "tree");
        write_user_file(folder / "tree/f", "f");
        make_user_link(folder / "tree/inner-link", "../target");

        Transcript transcript;
        auto session = sign_in(c.server, transcript);
        ASSERT_TRUE(session) << session.error();
        const std::string selected = folder / c.selected;
        auto gone = run(delete_tree(**session, selected));
        EXPECT_EQ(error_of(gone), std::nullopt) << said(transcript);
        EXPECT_FALSE(exists_on_disk(selected));
        EXPECT_EQ(read_file(folder / "target/keep"), "keep");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / "target")));
        run((*session)->close());
    }
}

// The kind of a refusal comes from the command and its code before the server's words, and words
// inside the echoed path are not the server's.
TEST_F(ServersLive, AMissingPathIsNotFoundWhateverTheServerSays) {
    enum class Request { Stat, List, Remove, Download, Rename };
    struct Case {
        std::string_view name;
        Endpoint server;
        Request request;
        std::string_view path;     // inside the test's folder, which holds "logs/" and "file"
        std::string_view message;  // "{path}" stands for the path asked about
    };
    const Case cases[] = {
        {"Pure-FTPd MLST", pure_ftpd_ftp, Request::Stat, "missing", "550 Can't check for file existence"},
        // MLSD's 550 stands: LIST of the missing folder is an empty listing ("0 matches total").
        {"Pure-FTPd listing", pure_ftpd_ftp, Request::List, "missing", "550 Can't check for file existence"},
        {"Pure-FTPd RETR", pure_ftpd_ftp, Request::Download, "missing",
         "550 Can't open {path}: No such file or directory"},
        {"Pure-FTPd DELE", pure_ftpd_ftp, Request::Remove, "missing",
         "550 Could not delete {path}: No such file or directory"},
        {"Pure-FTPd RNFR", pure_ftpd_ftp, Request::Rename, "missing", "550 Sorry, but that file doesn't exist"},
        {"ProFTPD MLST of access.log", proftpd_ftp, Request::Stat, "logs/access.log", "550 '{path}' cannot be listed"},
        {"ProFTPD listing access.log", proftpd_ftp, Request::List, "logs/access.log",
         "550 {path}: No such file or directory"},
        {"ProFTPD RETR of access.log", proftpd_ftp, Request::Download, "logs/access.log",
         "550 {path}: No such file or directory"},
        {"ProFTPD DELE of access.log", proftpd_ftp, Request::Remove, "logs/access.log",
         "550 {path}: No such file or directory"},
        {"ProFTPD RNFR of access.log", proftpd_ftp, Request::Rename, "logs/access.log",
         "550 {path}: No such file or directory"},
        {"ProFTPD SFTP stat of access.log", proftpd_sftp, Request::Stat, "logs/access.log", "No such file"},
        {"ProFTPD SFTP listing access.log", proftpd_sftp, Request::List, "logs/access.log", "No such file"},
        {"pyftpdlib MLST", pyftpdlib_ftp, Request::Stat, "missing", "550 No such file or directory."},
        // 501 to MLSD, then LIST -a and LIST refused with this 550.
        {"pyftpdlib listing", pyftpdlib_ftp, Request::List, "missing", "550 No such file or directory."},
        {"pyftpdlib DELE", pyftpdlib_ftp, Request::Remove, "missing", "550 No such file or directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserFolder folder("servers-missing-" + std::string(c.server.name));
        make_user_dirs(folder / "logs");
        write_user_file(folder / "file", "x");
        Transcript transcript;
        auto session = sign_in(c.server, transcript);
        ASSERT_TRUE(session) << session.error();
        const std::string path = folder / c.path;
        std::optional<Error> error;
        switch (c.request) {
        case Request::Stat:
            if (auto r = run((*session)->stat(path)); !r) error = r.error();
            break;
        case Request::List:
            if (auto r = run((*session)->list(path)); !r) error = r.error();
            break;
        case Request::Remove: error = error_of(run((*session)->remove_file(path))); break;
        case Request::Rename: error = error_of(run((*session)->rename(path, folder / "renamed"))); break;
        case Request::Download: {
            auto file = LocalFile::open(local.path() / "down", LocalFile::Mode::WriteTruncate, rt.blocking_executor());
            ASSERT_TRUE(file) << file.error();
            Progress progress;
            if (auto r = run((*session)->download(path, *file, progress, 0)); !r) error = r.error();
            break;
        }
        }
        std::string message(c.message);
        if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, path);
        EXPECT_EQ(error, Error(ErrorKind::NotFound, message)) << said(transcript);
        EXPECT_FALSE(exists_on_disk(path));
        run((*session)->close());
    }
}

// pyftpdlib answers MLSD of a missing folder or of a file with 501 and refuses "LIST -a" for every
// path: the one listing tries plain LIST and fails, and the next listing asks MLSD again.
TEST_F(ServersLive, OneRefusedListingLeavesMlsdOnForTheRest) {
    struct Case {
        std::string_view name;
        std::string_view path;
        std::optional<ErrorKind> expected;  // nothing: listed, as "a" and "b"
    };
    const Case cases[] = {
        {"a missing folder", "missing", ErrorKind::NotFound},
        {"the folder itself", "", std::nullopt},
        {"a file", "a", std::nullopt},
        {"the folder again", "", std::nullopt},
    };
    UserFolder folder("servers-mlsd-pyftpdlib");
    write_user_file(folder / "a", "a");
    make_user_dirs(folder / "b");
    Transcript transcript;
    auto session = sign_in(pyftpdlib_ftp, transcript);
    ASSERT_TRUE(session) << session.error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.path.empty() ? folder.path() : folder / c.path;
        const std::size_t before = transcript.lines().size();
        auto listed = run((*session)->list(path));
        const auto lines = transcript.lines();
        // The first listing command this call sent is MLSD of the path.
        auto first = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), [](const LogLine& l) {
            return l.direction == LogDirection::Sent && (l.text.starts_with("MLSD") || l.text.starts_with("LIST"));
        });
        ASSERT_NE(first, lines.end());
        EXPECT_EQ(first->text, "MLSD " + path);
        if (c.expected) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error().kind, *c.expected) << listed.error();
            continue;
        }
        ASSERT_TRUE(listed) << listed.error() << said(transcript);
        std::map<std::string, EntryKind> kinds;
        for (const auto& e : *listed) kinds[e.name] = e.kind;
        if (c.path == "a") {
            EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"a", EntryKind::File}}));
        } else {
            EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"a", EntryKind::File}, {"b", EntryKind::Dir}}));
        }
    }
    run((*session)->close());
}

// A plain FTP sign-in at a port that wants TLS first is tls_required, whatever the code and words
// the server refuses it with.
TEST_F(ServersLive, PlainFtpToAServerThatRequiresTlsIsTlsRequired) {
    struct Case {
        std::string_view name;
        std::uint16_t Peers::*port;
    };
    const Case cases[] = {
        {"ProFTPD explicit FTPS", &Peers::proftpd_ftps_explicit_port},  // "550 SSL/TLS required on the control channel"
        {"pyftpdlib explicit FTPS", &Peers::pyftpdlib_ftps_explicit_port},  // 550 to USER
        {"Pure-FTPd explicit FTPS", &Peers::pure_ftpd_ftps_explicit_port},  // 421, then it hangs up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Endpoint plain{c.name, Protocol::Ftp, c.port};
        Transcript transcript;
        auto session = sign_in(plain, transcript);
        ASSERT_FALSE(session) << said(transcript);
        EXPECT_EQ(session.error().kind, ErrorKind::TlsRequired) << session.error() << said(transcript);
    }
}

// What a listing shows for links: ProFTPD's MLSD says "type=OS.unix=symlink"; pyftpdlib's MLSD
// describes the target. Asked about the link alone, only Pure-FTPd says it is one: lstat reports
// what the server says, and a delete never goes by it alone. A tree walk confirms each folder by LIST there, which shows the link as
// one; a link to a file stays a file for walks (a download brings the file's bytes, a delete
// removes the link).
TEST_F(ServersLive, LinksInListings) {
    using Kinds = std::map<std::string, EntryKind>;
    struct Case {
        std::string_view name;
        Endpoint server;
        Kinds listed;     // by list
        Kinds for_walks;  // by list_tree
        EntryKind lstat;  // of "dir-link": what the server says of the link when asked alone
    };
    const Kinds as_links{{"dir", EntryKind::Dir},
                         {"file", EntryKind::File},
                         {"dir-link", EntryKind::Symlink},
                         {"file-link", EntryKind::Symlink}};
    const Kinds as_targets{{"dir", EntryKind::Dir},
                           {"file", EntryKind::File},
                           {"dir-link", EntryKind::Dir},
                           {"file-link", EntryKind::File}};
    Kinds folders_confirmed = as_targets;
    folders_confirmed["dir-link"] = EntryKind::Symlink;
    const Case cases[] = {
        // MLST of the link: "type=dir"; mod_sftp's LSTAT: the folder's attributes.
        {"ProFTPD FTP", proftpd_ftp, as_links, as_links, EntryKind::Dir},
        {"ProFTPD implicit FTPS", proftpd_ftps_implicit, as_links, as_links, EntryKind::Dir},
        {"ProFTPD SFTP", proftpd_sftp, as_links, as_links, EntryKind::Dir},
        {"pyftpdlib", pyftpdlib_ftp, as_targets, folders_confirmed, EntryKind::Dir},
        {"Pure-FTPd", pure_ftpd_ftp, as_links, as_links, EntryKind::Symlink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserFolder folder("servers-listed-links-" + std::string(c.server.name));
        make_user_dirs(folder / "dir");
        write_user_file(folder / "file", "x");
        make_user_link(folder / "dir-link", "dir");
        make_user_link(folder / "file-link", "file");
        Transcript transcript;
        auto session = sign_in(c.server, transcript);
        ASSERT_TRUE(session) << session.error();
        auto listed = run((*session)->list(folder.path()));
        ASSERT_TRUE(listed) << listed.error() << said(transcript);
        Kinds kinds;
        for (const auto& e : *listed) kinds[e.name] = e.kind;
        EXPECT_EQ(kinds, c.listed) << said(transcript);
        auto tree = run((*session)->list_tree(folder.path()));
        ASSERT_TRUE(tree) << tree.error() << said(transcript);
        kinds.clear();
        for (const auto& e : *tree) kinds[e.entry.name] = e.entry.kind;
        EXPECT_EQ(kinds, c.for_walks) << said(transcript);
        auto alone = run((*session)->lstat(folder / "dir-link"));
        ASSERT_TRUE(alone) << alone.error() << said(transcript);
        EXPECT_EQ(alone->kind, c.lstat);
        run((*session)->close());
    }
}

// Each server refuses a folder that exists in its own words. Where they say "exists" that is the
// answer; mod_sftp's bare FAILURE is told by looking at the path.
TEST_F(ServersLive, MakingAFolderThatExistsIsAlreadyExists) {
    struct Case {
        Endpoint server;
        std::string_view message;  // "{path}" stands for the folder's path
    };
    const Case cases[] = {
        {proftpd_ftp, "550 {path}: File exists"},
        {proftpd_sftp, "{path} already exists"},
        {pure_ftpd_ftp, "550 Can't create directory: File exists"},
        {pyftpdlib_ftp, "550 File exists."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server.name);
        UserFolder folder("servers-mkdir-" + std::string(c.server.name));
        make_user_dirs(folder / "there");
        Transcript transcript;
        auto session = sign_in(c.server, transcript);
        ASSERT_TRUE(session) << session.error();
        std::string message(c.message);
        if (auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, folder / "there");
        auto made = run((*session)->mkdir(folder / "there"));
        EXPECT_EQ(error_of(made), Error(ErrorKind::AlreadyExists, message)) << said(transcript);
        run((*session)->close());
    }
}

// One Latin-1 name (byte E9) among UTF-8 names: the UTF-8 names list exactly, the Latin-1 one
// with U+FFFD, every operation on it is refused before anything is sent, and the UTF-8 file next
// to it is the file it names. pyftpdlib itself sends "?" for each byte it cannot decode: that name
// is valid UTF-8 and names no file there, so the server answers for it (not_found).
TEST_F(ServersLive, ANameThatIsNotUtf8SpoilsOnlyItself) {
    struct Case {
        Endpoint server;
        std::string_view replacement;  // what stands for each byte that is not UTF-8 in the listing
        Error on_it;                   // what every operation on that entry gives
    };
    const Error refused(ErrorKind::InvalidPath, "the name is not valid UTF-8");
    const Error missing(ErrorKind::NotFound, "550 No such file or directory.");
    const Case cases[] = {
        {proftpd_ftp, fffd, refused},
        {proftpd_sftp, fffd, refused},
        {pure_ftpd_ftp, fffd, refused},
        {pyftpdlib_ftp, "?", missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server.name);
        UserFolder folder("servers-latin1-" + std::string(c.server.name));
        write_user_file(folder / "caf\xE9", "latin");
        write_user_file(folder / "caf\xC3\xA9", "utf");
        write_user_file(folder / "\xE6\x97\xA5.txt", "sun");
        make_user_dirs(folder / "d\xE9j\xE0");
        Transcript transcript;
        auto session = sign_in(c.server, transcript);
        ASSERT_TRUE(session) << session.error();
        Session& s = **session;

        const std::string r(c.replacement);
        auto listed = run(s.list(folder.path()));
        ASSERT_TRUE(listed) << listed.error() << said(transcript);
        std::map<std::string, EntryKind> kinds;
        for (const auto& e : *listed) kinds[e.name] = e.kind;
        EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"caf" + r, EntryKind::File},
                                                           {"caf\xC3\xA9", EntryKind::File},
                                                           {"d" + r + "j" + r, EntryKind::Dir},
                                                           {"\xE6\x97\xA5.txt", EntryKind::File}}));
        const std::string bad_file = folder / ("caf" + r);
        const std::string bad_dir = folder / ("d" + r + "j" + r);
        auto stat = run(s.stat(bad_file));
        EXPECT_EQ(stat ? std::nullopt : std::optional<Error>(stat.error()), c.on_it);
        EXPECT_EQ(error_of(run(s.remove_file(bad_file))), c.on_it);
        EXPECT_EQ(error_of(run(s.rename(bad_file, folder / "renamed"))), c.on_it);
        EXPECT_EQ(error_of(run(delete_tree(s, bad_dir))), c.on_it);
        auto inside = run(s.list(bad_dir));
        EXPECT_EQ(inside ? std::nullopt : std::optional<Error>(inside.error()), c.on_it);
        auto good = run(s.stat(folder / "caf\xC3\xA9"));
        ASSERT_TRUE(good) << good.error() << said(transcript);
        EXPECT_EQ(good->size, 3u);
        EXPECT_EQ(read_file(folder / "caf\xE9"), "latin");
        EXPECT_TRUE(fs::is_directory(folder / "d\xE9j\xE0"));
        run(s.close());
    }
}

}  // namespace
}  // namespace olvex::test
