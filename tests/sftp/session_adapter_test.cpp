// The SFTP file operations of a session against a scripted server.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime/runtime.hpp"
#include "core/sftp/session_adapter.hpp"
#include "tests/fake/sftp_adapter_fixture.hpp"
#include "tests/fake/sftp_peer.hpp"
#include "tests/support/memory.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using test::SftpPeer;
namespace packet = proto::packet;

// Adds two readings of a finished run to the shared adapter fixture: the log text and the request
// types. Tests compare both, because not each request leaves a log line: a WRITE shows up in
// types() but not in lines().
struct Fixture : test::SftpAdapterFixture {
    using SftpAdapterFixture::SftpAdapterFixture;

    // The transcript after the version line.
    std::vector<std::string> lines() const {
        // Keeps only the text of each log line, in the order logged. The first is cut because it
        // belongs to the opening exchange and would be the same in each test. The empty check is
        // needed since erasing begin() of an empty vector is undefined.
        std::vector<std::string> out;
        for (const auto& l : transcript.lines()) out.push_back(l.text);
        if (!out.empty()) out.erase(out.begin());
        return out;
    }
    // The packet types in the order the peer received them. The opening exchange is not among
    // them, so a single operation on a fresh session gives exactly its own requests.
    std::vector<std::uint8_t> types() const {
        std::vector<std::uint8_t> out;
        for (const auto& r : peer.requests()) out.push_back(r.type);
        return out;
    }
};

// Attributes with nothing but the permissions set. The value is a full POSIX mode, type bits
// included: 0100644 is a regular file, 040755 a folder, 0120777 a symbolic link. Entry kinds are
// derived from those bits, so a bare 0644 would not do.
proto::Attrs mode(std::uint32_t m) {
    proto::Attrs a;
    a.permissions = m;
    return a;
}

// Ten names go in and five come out. A name with a slash or a NUL, an empty one, and the two dot
// entries could not be joined to the folder's path as one component.
TEST(SftpSessionOpsTest, ListDropsNamesThatAreNoSinglePathComponent) {
    Fixture f;
    std::vector<sftp::Name> names;
    // The length 3 has to be given: built from the bare literal, the string would stop at the NUL
    // and become a plain "x", which is a valid name.
    for (const std::string& n : std::vector<std::string>{".", "..", "", "a/b", std::string("x\0y", 3), "ok", " lead",
                                                          ".hidden", "...", "dir"})
        names.push_back(sftp::Name{n, mode(n == "dir" ? 040755 : 0100644)});
    f.peer.put_dir("/d", names);
    auto r = f.run(f.session->list("/d"));
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> got;
    for (const auto& e : *r) got.push_back(e.name);
    // The survivors keep the server's order. Only "." and ".." exactly are special, so ".hidden"
    // and "..." stay, and a leading space is not trimmed.
    EXPECT_EQ(got, (std::vector<std::string>{"ok", " lead", ".hidden", "...", "dir"}));
    EXPECT_EQ(r->back().kind, EntryKind::Dir);
    // The first READDIR brings the names and the second brings the end of file, so even a small
    // folder costs two before the CLOSE.
    EXPECT_EQ(f.lines(), (std::vector<std::string>{"OPENDIR /d", "READDIR", "READDIR", "CLOSE"}));
}

// A name that is not UTF-8 costs the folder nothing: it is listed with U+FFFD, and every
// operation on it is refused before a request goes out, where the bytes would name another file.
TEST(SftpSessionOpsTest, ANameThatIsNotUtf8IsListedButNeverSentBack) {
    Fixture f;
    // The first name is valid UTF-8 and stays as it is. The lone bytes E9 and E0 are Latin-1
    // letters and not valid UTF-8 in these places.
    f.peer.put_dir("/d", {sftp::Name{"caf\xC3\xA9", mode(0100644)}, sftp::Name{"caf\xE9", mode(0100644)},
                          sftp::Name{"d\xE9j\xE0", mode(040755)}, sftp::Name{"ok", mode(0100644)}});
    auto r = f.run(f.session->list("/d"));
    ASSERT_TRUE(r) << r.error();
    std::vector<std::pair<std::string, EntryKind>> got;
    for (const auto& e : *r) got.emplace_back(e.name, e.kind);
    // U+FFFD is EF BF BD in UTF-8, so each bad byte grows to three. The folder name has two bad
    // bytes and gets two replacements.
    const std::string bad_file = "caf\xEF\xBF\xBD";
    const std::string bad_dir = "d\xEF\xBF\xBDj\xEF\xBF\xBD";
    EXPECT_EQ(got, (std::vector<std::pair<std::string, EntryKind>>{{"caf\xC3\xA9", EntryKind::File},
                                                                   {bad_file, EntryKind::File},
                                                                   {bad_dir, EntryKind::Dir},
                                                                   {"ok", EntryKind::File}}));
    // Taken after the listing, so the comparison further down counts only what the refused
    // operations would have sent.
    const auto sent = f.peer.requests().size();

    // A real open file is passed to download and upload, so that the path is the only thing left
    // for them to refuse.
    test::TempDir local;
    auto file = LocalFile::open(local.path() / "x", LocalFile::Mode::WriteTruncate, f.rt.blocking_executor());
    ASSERT_TRUE(file) << file.error();
    Progress progress;
    const std::string path = "/d/" + bad_file;
    const std::string folder = "/d/" + bad_dir;
    // Turns results of different value types into a plain Status, so that one table can hold all
    // the operations.
    auto status_of = [](auto r) -> Status { return r ? Status{} : Status(fail(r.error())); };
    struct Case {
        std::string_view name;
        std::function<Task<Status>()> op;
    };
    // Delays the operation until its case runs. The inner lambda is a coroutine, and its captures
    // live in the closure rather than in the coroutine's frame, so the std::function must outlive
    // the run. The cases array does that.
    auto wrap = [&](auto make) -> std::function<Task<Status>()> {
        return [make, status_of]() -> Task<Status> { co_return status_of(co_await make()); };
    };
    // The bad component is tried in each position: as the last part of a path, as a parent in
    // "mkdir inside", and as either end of a rename. Checking only the source of a rename would
    // let "rename onto" through.
    const Case cases[] = {
        {"list into the folder", wrap([&] { return f.session->list(folder); })},
        {"stat", wrap([&] { return f.session->stat(path); })},
        {"lstat", wrap([&] { return f.session->lstat(path); })},
        {"download", wrap([&] { return f.session->download(path, *file, progress, 0); })},
        {"upload", wrap([&] { return f.session->upload(path, *file, progress, 0); })},
        {"remove", wrap([&] { return f.session->remove_file(path); })},
        {"rmdir", wrap([&] { return f.session->rmdir(folder); })},
        {"mkdir inside", wrap([&] { return f.session->mkdir(folder + "/n"); })},
        {"rename from", wrap([&] { return f.session->rename(path, "/d/new"); })},
        {"rename onto", wrap([&] { return f.session->rename("/d/ok", path); })},
        {"set the time", wrap([&] { return f.session->set_mtime(path, 0); })},
        {"modified time", wrap([&] { return f.session->modified_time(path); })},
        {"delete the tree", wrap([&] { return delete_tree(*f.session, folder); })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = f.run(c.op());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), Error(ErrorKind::InvalidPath, "the name is not valid UTF-8"));
    }
    EXPECT_EQ(f.peer.requests().size(), sent) << "nothing was sent for the repaired names";
    // The rest of the folder works as usual.
    f.peer.put_file("/d/caf\xC3\xA9", Bytes(3, 'x'));
    // The valid accented name still reaches the server, so the refusal is about broken UTF-8 and
    // not about non-ASCII bytes.
    auto ok = f.run(f.session->stat("/d/caf\xC3\xA9"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->size, 3u);
}

// Once OPENDIR has succeeded the server holds a handle, and a failed read must still give it back.
TEST(SftpSessionOpsTest, ListClosesTheHandleAfterAFailedRead) {
    Fixture f;
    f.peer.put_dir("/d", {});
    // Returning nothing from the script leaves a request to the fake's usual handling, which is
    // how the OPENDIR succeeds here.
    f.peer.script([](const SftpPeer::Request& r) -> std::optional<Bytes> {
        if (r.type == packet::readdir) return test::status_packet(r.id, sftp::status::permission_denied, "denied");
        // The CLOSE fails as well, with another status and text, so the test can tell which error
        // comes out: it has to be the READDIR's, the cause, and not the later one.
        if (r.type == packet::close) return test::status_packet(r.id, sftp::status::failure, "close failed");
        return std::nullopt;
    });
    auto r = f.run(f.session->list("/d"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::PermissionDenied, "denied"));
    EXPECT_EQ(f.types(), (std::vector<std::uint8_t>{packet::opendir, packet::readdir, packet::close}));
}

// A folder whose READDIRs are answered with `per_reply` names `name` each, `replies` times (0: for
// ever), and then with end of file.
void folder_of(SftpPeer& peer, std::string name, std::size_t per_reply, std::size_t replies) {
    // The folder must exist for OPENDIR to succeed. Its own contents do not matter, since the
    // script answers each READDIR.
    peer.put_dir("/d", {});
    // Made once; each reply only gets its request's id (after the length and the type byte).
    const Bytes names =
        test::name_packet(0, std::vector<sftp::Name>(per_reply, sftp::Name{std::move(name), mode(0100644)}));
    peer.script([names, replies](const SftpPeer::Request& r) -> std::optional<Bytes> {
        if (r.type != packet::readdir) return std::nullopt;
        // nth counts from 0: with replies at 3, numbers 0, 1 and 2 get names and number 3 gets the
        // end of file.
        if (replies != 0 && r.nth >= replies) return test::status_packet(r.id, sftp::status::eof, "End of file");
        Bytes reply = names;
        // Writes the id big-endian over bytes 5 to 8. For id 258 the shifts 24, 16, 8 and 0 give
        // 0, 0, 1, 2. Without it the replies would carry id 0 and match no READDIR.
        for (int i = 0; i < 4; ++i) reply[5 + i] = static_cast<std::uint8_t>(r.id >> (24 - 8 * i));
        return reply;
    });
}

// Both bounds are inclusive and count what the server sent, not what is kept. The cases that never
// end would hang if a bound did not work.
TEST(SftpSessionOpsTest, ListingIsBoundedByEntriesAndNameBytes) {
    struct Case {
        std::string_view name;
        // The greatest number of entries first, then the greatest number of name bytes.
        sftp::ListingLimits limits;
        std::string entry_name;
        std::size_t per_reply;
        std::size_t replies;             // 0: the folder never ends
        std::optional<std::string> error;  // nothing: the listing succeeds
        std::size_t listed = 0;
    };
    // Three names a reply pass 10 entries at the fourth reply, with 12. Dots come four at a time
    // and pass it at the third, although none would be listed. Two names of 300 bytes make 600 a
    // reply, so the second reaches 1200 and passes 1000. The last case ends at 9 entries and 27
    // bytes, equal to its bounds, and succeeds.
    const Case cases[] = {
        {"a folder that never ends", {10, 1'000'000}, "f", 3, 0,
         "the folder listing is too large (more than 10 entries)"},
        {"names left out count too", {10, 1'000'000}, ".", 4, 0,
         "the folder listing is too large (more than 10 entries)"},
        {"long names that never end", {1'000'000, 1000}, std::string(300, 'n'), 2, 0,
         "the folder listing is too large (more than 1000 bytes of names)"},
        {"exactly the bounds", {9, 27}, "abc", 3, 3, std::nullopt, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({}, c.limits);
        folder_of(f.peer, c.entry_name, c.per_reply, c.replies);
        auto r = f.run(f.session->list("/d"));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), Error(ErrorKind::Protocol, *c.error));
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), c.listed);
        }
        // The handle is given back however the listing ended.
        auto types = f.types();
        // Stops here on an empty list, since back() on an empty vector is undefined.
        ASSERT_FALSE(types.empty());
        EXPECT_EQ(types.back(), packet::close);
    }
}

// The same endless folder under the default limits, where the memory used on the way to the bound
// matters too.
TEST(SftpSessionOpsTest, TheListingBoundStopsAFolderThatNeverEnds) {
    Fixture f;
    // Nearly as many of these as fit in one NAME packet (32 bytes each).
    folder_of(f.peer, "entry-01", 8000, 0);
    // Started after the fixture and the prepared reply exist, so the growth measured is that of
    // the listing.
    test::MemoryWatch watch;
    auto r = f.run(f.session->list("/d"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::Protocol, "the folder listing is too large (more than " +
                                                        std::to_string(sftp::max_listing_entries) + " entries)"));
    EXPECT_LT(watch.growth(), 512 * test::mib);
    EXPECT_EQ(f.types().back(), packet::close);
}

// SFTP version 3 carries times as unsigned 32-bit seconds. Plain truncation would turn
// 5,000,000,000 into 705,032,704, a date decades off, so values outside the range stop at its
// nearest end.
TEST(SftpSessionOpsTest, SetMtimeSendsBothTimesClampedToThirtyTwoBits) {
    struct Case {
        std::int64_t seconds;
        std::uint32_t sent;
    };
    const Case cases[] = {{1'700'000'000, 1'700'000'000}, {5'000'000'000, 4'294'967'295u}, {-5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        Fixture f;
        ASSERT_TRUE(f.run(f.session->set_mtime("/p q", c.seconds)));
        auto reqs = f.peer.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].type, packet::setstat);
        EXPECT_EQ(reqs[0].path, "/p q");
        // The whole attribute set is compared, not just the times: a size or permissions sent
        // along would change more of the file than its time.
        proto::Attrs want;
        want.atime = c.sent;
        want.mtime = c.sent;
        EXPECT_EQ(reqs[0].attrs, want);
        // The log shows the time that was asked for, before clamping: -5 is logged as -5 although
        // 0 is sent.
        EXPECT_EQ(f.lines(), std::vector<std::string>{"SETSTAT /p q mtime=" + std::to_string(c.seconds)});
    }
}

// The time of an upload goes out right behind its CLOSE. Only the CLOSE decides the result: a
// refused time leaves a good upload good, and a refused CLOSE fails it.
TEST(SftpSessionOpsTest, UploadThenSetMtimeSendsTheTimeBehindTheClose) {
    struct Case {
        const char* name;
        std::uint8_t refused;  // 0: none
        bool ok;
    };
    const Case cases[] = {{"all answered", 0, true}, {"time refused", packet::setstat, true},
                          {"close refused", packet::close, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        test::TempDir dir;
        test::write_file(dir.path() / "src", "hello");
        auto file = LocalFile::open(dir.path() / "src", LocalFile::Mode::Read, f.rt.blocking_executor());
        ASSERT_TRUE(file) << file.error();
        // No SFTP packet has type 0, so the case with 0 refuses nothing and the fake answers all
        // requests itself.
        f.peer.script([&](const SftpPeer::Request& r) -> std::optional<Bytes> {
            if (r.type == c.refused) return test::status_packet(r.id, sftp::status::failure, "refused");
            return std::nullopt;
        });
        Progress progress;
        auto sent = f.run(f.session->upload_then_set_mtime("/up", *file, progress, 0, 1'700'000'000));
        // The SETSTAT goes out even in the case where the CLOSE is refused, so the session does
        // not wait for the CLOSE's answer before sending the time.
        EXPECT_EQ(f.types(), (std::vector<std::uint8_t>{packet::open, packet::write, packet::close, packet::setstat}));
        EXPECT_EQ(f.lines(), (std::vector<std::string>{"OPEN /up write", "CLOSE", "SETSTAT /up mtime=1700000000"}));
        ASSERT_EQ(f.peer.requests().back().attrs.mtime, 1'700'000'000u);
        if (c.ok) {
            ASSERT_TRUE(sent) << sent.error();
            // The result is the number of bytes sent, the five of "hello", and a refused time does
            // not change it.
            EXPECT_EQ(*sent, 5u);
            EXPECT_EQ(f.peer.file("/up"), Bytes({'h', 'e', 'l', 'l', 'o'}));
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().message, "refused");
        }
    }
}

// The operations build on each other: the renamed file is the one removed, and the folder made is
// the one taken away. Reordering them means changing the two expected lists as well.
TEST(SftpSessionOpsTest, SingleRequestOperations) {
    // With the extension offered, the rename travels as an EXTENDED packet, which is why no RENAME
    // type appears below.
    Fixture f({.extensions = {std::string(sftp::posix_rename_extension)}});
    f.peer.put_file("/a/b", Bytes(5, 'x'));
    f.peer.put_file("/a/b/", Bytes(5, 'x'));  // the fake does not strip the slash; the server would
    EXPECT_EQ(f.run(f.session->home()).value(), "/home/user");
    auto st = f.run(f.session->stat("/a/b/"));
    ASSERT_TRUE(st) << st.error();
    // The name is the last component without the trailing slash, while the path itself is sent
    // unchanged, as the "STAT /a/b/" line shows.
    EXPECT_EQ(st->name, "b");
    EXPECT_EQ(st->size, 5u);
    auto missing = f.run(f.session->lstat("/none"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(f.run(f.session->mkdir("/n")));
    EXPECT_TRUE(f.run(f.session->rename("/a/b", "/a/c")));
    EXPECT_TRUE(f.run(f.session->remove_file("/a/c")));
    EXPECT_TRUE(f.run(f.session->rmdir("/n")));
    EXPECT_EQ(f.types(), (std::vector<std::uint8_t>{packet::realpath, packet::stat, packet::lstat, packet::mkdir,
                                                    packet::extended, packet::remove, packet::rmdir}));
    EXPECT_EQ(f.lines(), (std::vector<std::string>{"REALPATH .", "STAT /a/b/", "LSTAT /none", "MKDIR /n",
                                                   "POSIX-RENAME /a/b /a/c", "REMOVE /a/c", "RMDIR /n"}));
}

TEST(SftpSessionOpsTest, DeleteTreeRemovesALinkToAFolderAsALink) {
    Fixture f;
    // The fake has a real folder at this path, so following the link would work and show up as an
    // OPENDIR in the request list.
    f.peer.put_dir("/link", {sftp::Name{"precious", mode(0100644)}});
    // The server's STAT would follow the link to a folder; LSTAT reports the link itself.
    f.peer.script([](const SftpPeer::Request& r) -> std::optional<Bytes> {
        if (r.type == packet::lstat) return test::attrs_packet(r.id, mode(0120777));
        return std::nullopt;
    });
    ASSERT_TRUE(f.run(delete_tree(*f.session, "/link")));
    // One look and one REMOVE, with no OPENDIR and no RMDIR: the link is treated like a file and
    // its target is never listed.
    EXPECT_EQ(f.types(), (std::vector<std::uint8_t>{packet::lstat, packet::remove}));
}

TEST(SftpSessionOpsTest, ConnectToASilentServerTimesOutWithOneErrorLine) {
    Runtime rt(2, 1);
    // A listening socket completes the TCP handshake by itself and then says nothing.
    asio::io_context io;
    // Port 0 lets the system choose a free port, which is read back below. The io_context is never
    // run, so nothing accepts or answers.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto o = ConnectOptions::make(Protocol::Sftp, "127.0.0.1", "user", Auth::password("pw"));
    o.port = silent.local_endpoint().port();
    // Short, because the test has to wait it out in full.
    o.timeout = 200ms;
    Transcript t;
    auto r = rt.block_on(connect_sftp_session(o, t, rt.blocking_executor()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::Timeout, "the server did not answer in time"));
    auto lines = t.lines();
    ASSERT_FALSE(lines.empty());
    // The time stamp is copied from the line under test, since it cannot be known beforehand.
    // Direction and text are what is compared.
    EXPECT_EQ(lines.back(), (LogLine{lines.back().ts_ms, LogDirection::Error, "timeout: the server did not answer in time"}));
    // The failure passes through several layers on its way out, and just one of them may log it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const LogLine& l) { return l.direction == LogDirection::Error; }), 1);
}

}  // namespace
}  // namespace olvex
