// Folder trees over SFTP against servers that describe links in their own ways: a delete never
// leaves the selected path, and making a folder that exists says so.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "core/runtime/runtime.hpp"
#include "core/sftp/session_adapter.hpp"
#include "tests/fake/sftp_adapter_fixture.hpp"
#include "tests/fake/sftp_peer.hpp"

namespace olvex {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using test::SftpPeer;
namespace packet = proto::packet;

struct Fixture : test::SftpAdapterFixture {
    using SftpAdapterFixture::SftpAdapterFixture;

    // The requests that remove something, as "REMOVE /p" and "RMDIR /p".
    std::vector<std::string> removals() const {
        std::vector<std::string> out;
        for (const auto& r : peer.requests()) {
            if (r.type == packet::remove) out.push_back("REMOVE " + r.path);
            if (r.type == packet::rmdir) out.push_back("RMDIR " + r.path);
        }
        return out;
    }
};

proto::Attrs mode(std::uint32_t m) {
    proto::Attrs a;
    a.permissions = m;
    return a;
}

sftp::Name file_name(std::string n) { return sftp::Name{std::move(n), mode(0100644), EntryKind::File}; }
sftp::Name dir_name(std::string n) { return sftp::Name{std::move(n), mode(040755), EntryKind::Dir}; }

// The folder /t with the file keep, outside the folder /top with the file f; `links` go in last.
void outside_and_inside(SftpPeer& peer, const std::vector<std::pair<std::string, std::string>>& links) {
    peer.put_dir("/", {dir_name("t"), dir_name("top")});
    peer.put_dir("/t", {file_name("keep")});
    peer.put_file("/t/keep", Bytes{'k'});
    peer.put_dir("/top", {file_name("f")});
    peer.put_file("/top/f", Bytes{'f'});
    for (const auto& [link, target] : links) peer.put_link(link, target);
}

TEST(SftpTreeTest, DeleteNeverRemovesWhatALinkLeadsTo) {
    struct Case {
        std::string_view name;
        bool links_as_targets;  // ProFTPD's LSTAT and READDIR attributes
        std::vector<std::pair<std::string, std::string>> links;
        std::string path;
        std::vector<std::string> removals;
        std::vector<std::string> gone;
    };
    const Case cases[] = {
        {"by the book: the link alone", false, {{"/top/l", "/t"}}, "/top/l", {"REMOVE /top/l"}, {"/top/l"}},
        {"by the book: a link inside a tree", false, {{"/top/l", "/t"}}, "/top",
         {"REMOVE /top/f", "REMOVE /top/l", "RMDIR /top"}, {"/top", "/top/f", "/top/l"}},
        {"link as target: the link alone", true, {{"/top/l", "/t"}}, "/top/l", {"REMOVE /top/l"}, {"/top/l"}},
        {"link as target: a link inside a tree", true, {{"/top/l", "/t"}}, "/top",
         {"REMOVE /top/f", "REMOVE /top/l", "RMDIR /top"}, {"/top", "/top/f", "/top/l"}},
        {"link as target: a link to the tree's own folder", true, {{"/top/self", "/top"}}, "/top",
         {"REMOVE /top/f", "REMOVE /top/self", "RMDIR /top"}, {"/top", "/top/f", "/top/self"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({.links_as_targets = c.links_as_targets});
        outside_and_inside(f.peer, c.links);
        auto st = f.run(delete_tree(*f.session, c.path));
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(f.removals(), c.removals);
        for (const auto& p : c.gone) EXPECT_FALSE(f.peer.exists(p)) << p;
        EXPECT_TRUE(f.peer.exists("/t"));
        EXPECT_TRUE(f.peer.exists("/t/keep"));
    }
}

TEST(SftpTreeTest, ADeleteThatCannotTellAFolderFromALinkRemovesNothing) {
    struct Case {
        std::string_view name;
        std::string path;
        std::function<std::optional<Bytes>(const SftpPeer::Request&)> script;
        Error error;
    };
    const Case cases[] = {
        {"the folder's listing does not show it",
         "/top/ghost",
         [](const SftpPeer::Request& r) -> std::optional<Bytes> {
             if (r.type == packet::lstat) return test::attrs_packet(r.id, mode(040755));
             return std::nullopt;
         },
         Error(ErrorKind::Protocol, "cannot tell whether /top/ghost is a folder or a link to one (the listing of /top "
                                    "does not show it); nothing in it was deleted")},
        {"the folder cannot be listed",
         "/top",
         [](const SftpPeer::Request& r) -> std::optional<Bytes> {
             if (r.type == packet::opendir && r.path == "/")
                 return test::status_packet(r.id, sftp::status::permission_denied, "Permission denied");
             return std::nullopt;
         },
         Error(ErrorKind::Protocol, "cannot tell whether /top is a folder or a link to one (listing /: Permission "
                                    "denied); nothing in it was deleted")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({.links_as_targets = true});
        outside_and_inside(f.peer, {{"/top/l", "/t"}});
        f.peer.script(c.script);
        auto st = f.run(delete_tree(*f.session, c.path));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), c.error);
        EXPECT_TRUE(f.removals().empty());
    }
}

TEST(SftpTreeTest, MakingAFolderThatExistsIsAlreadyExists) {
    struct Case {
        std::string_view name;
        std::string path;
        Error error;
    };
    // OpenSSH refuses a name that is taken with FAILURE "Failure", whatever is there.
    const Case cases[] = {
        {"a folder", "/t", Error(ErrorKind::AlreadyExists, "/t already exists")},
        {"a link to a folder", "/top/l", Error(ErrorKind::AlreadyExists, "/top/l already exists")},
        {"a file", "/t/keep", Error(ErrorKind::Protocol, "Failure")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        outside_and_inside(f.peer, {{"/top/l", "/t"}});
        auto st = f.run(f.session->mkdir(c.path));
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), c.error);
    }
    Fixture f;
    outside_and_inside(f.peer, {});
    // The fake makes the folder before the script answers; the server here made nothing.
    f.peer.script([](const SftpPeer::Request& r) -> std::optional<Bytes> {
        if (r.type == packet::mkdir) return test::status_packet(r.id, sftp::status::permission_denied, "Permission denied");
        if (r.type == packet::stat) return test::status_packet(r.id, sftp::status::no_such_file, "No such file");
        return std::nullopt;
    });
    // Another refusal keeps its kind and words, also where nothing is there.
    EXPECT_EQ(f.run(f.session->mkdir("/new")).error(), Error(ErrorKind::PermissionDenied, "Permission denied"));
}

}  // namespace
}  // namespace olvex
