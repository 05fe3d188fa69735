// Every server of tests/peers besides OpenSSH and vsftpd, met with the sessions as they are: sign in,
// the home folder, listings, and a small file up and down byte for byte. The fault tables for these
// servers build on it: when a row here fails, the server or its setup is at fault before any quirk.
// It also proves the helpers those tables set the disk up with: links and names that are not UTF-8.

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frame allocator once a
// coroutine of this file is inlined far enough; the frame's own new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/service/connect.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/servers_live.hpp"
#include "tests/support/sftp_live.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::test {
namespace {

namespace fs = std::filesystem;

const Endpoint endpoints[] = {
    proftpd_ftp,   proftpd_ftps_explicit,   proftpd_ftps_implicit, proftpd_sftp,
    pure_ftpd_ftp, pure_ftpd_ftps_explicit, pyftpdlib_ftp,         pyftpdlib_ftps_explicit,
};

std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

class ServersSmoke : public ::testing::TestWithParam<Endpoint> {
protected:
    Runtime rt;
    Transcript transcript;
    TempDir local;

    // What the session said and heard, for a failure message.
    [[nodiscard]] std::string said() const { return ::testing::PrintToString(transcript.lines()); }
};

TEST_P(ServersSmoke, SignsInListsAndMovesAFileBothWays) {
    const Peers& p = Peers::get();
    UserFolder folder("servers-smoke-" + std::string(GetParam().name));
    // Larger than one data buffer and not a multiple of any.
    const std::string content = random_bytes(70001, 13);
    write_user_file(folder / "down.bin", content);

    auto connected = rt.block_on(connect_session(options_for(GetParam()), transcript, rt.blocking_executor()));
    ASSERT_TRUE(connected) << connected.error() << said();
    Session& session = **connected;

    auto home = rt.block_on(session.home());
    ASSERT_TRUE(home) << home.error() << said();
    EXPECT_EQ(*home, p.home_dir);

    // The home is shared with every other live test: only this test's folder is sure to be there.
    auto in_home = rt.block_on(session.list(p.home_dir));
    ASSERT_TRUE(in_home) << in_home.error() << said();
    auto mine = std::find_if(in_home->begin(), in_home->end(), [&](const Entry& e) { return e.name == folder.name(); });
    ASSERT_NE(mine, in_home->end()) << said();
    EXPECT_EQ(mine->kind, EntryKind::Dir);

    auto inside = rt.block_on(session.list(folder.path()));
    ASSERT_TRUE(inside) << inside.error() << said();
    ASSERT_EQ(inside->size(), 1u) << said();
    EXPECT_EQ((*inside)[0].name, "down.bin");
    EXPECT_EQ((*inside)[0].kind, EntryKind::File);
    EXPECT_EQ((*inside)[0].size, content.size());

    const fs::path up = local.path() / "up.bin";
    write_file(up, content);
    {
        auto file = LocalFile::open(up, LocalFile::Mode::Read, rt.blocking_executor());
        ASSERT_TRUE(file) << file.error();
        Progress progress;
        auto sent = rt.block_on(session.upload(folder / "up.bin", *file, progress, 0));
        ASSERT_TRUE(sent) << sent.error() << said();
        EXPECT_EQ(*sent, content.size());
    }
    EXPECT_TRUE(read_file(folder / "up.bin") == content) << "the server's copy differs";

    const fs::path down = local.path() / "down.bin";
    {
        auto file = LocalFile::open(down, LocalFile::Mode::WriteTruncate, rt.blocking_executor());
        ASSERT_TRUE(file) << file.error();
        Progress progress;
        auto got = rt.block_on(session.download(folder / "down.bin", *file, progress, 0));
        ASSERT_TRUE(got) << got.error() << said();
        EXPECT_EQ(*got, content.size());
    }
    EXPECT_TRUE(read_file(down) == content) << "the downloaded copy differs";

    rt.block_on(session.close());
}

INSTANTIATE_TEST_SUITE_P(Peers, ServersSmoke, ::testing::ValuesIn(endpoints),
                         [](const auto& info) { return std::string(info.param.name); });

// The fault tables set up links and names that are not UTF-8 with these helpers; the servers must
// find them as made: owned by the test user, the link's target as written, the name's bytes intact.
TEST(ServersSmokeHelpers, LinksAndLatin1NamesLandOnDiskAsTheUsersOwn) {
    UserFolder folder("servers-smoke-helpers");
    make_user_dirs(folder / "target");
    make_user_link(folder / "link", "target");
    make_user_link(folder / "dangling", folder / "nowhere");
    const std::string odd = "caf" + latin1("\xC3\xA9") + ".txt";
    ASSERT_EQ(odd, "caf\xE9.txt");
    write_user_file(folder / odd, "x");

    struct Case {
        std::string_view name;
        std::string path;
        bool is_link;
        std::string target;  // for links
    };
    const Case cases[] = {
        {"link", folder / "link", true, "target"},
        {"dangling", folder / "dangling", true, folder / "nowhere"},
        {"latin-1 name", folder / odd, false, ""},
    };
    const uid_t uid = [] {
        struct stat st {};
        EXPECT_EQ(::stat(Peers::get().home_dir.c_str(), &st), 0);
        return st.st_uid;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), c.is_link);
        EXPECT_EQ(st.st_uid, uid);
        if (c.is_link) {
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink(c.path, ec).string(), c.target);
        }
    }
    // The name went to the disk as the one byte 0xE9, not as UTF-8.
    bool found = false;
    for (const auto& entry : fs::directory_iterator(folder.path())) found |= entry.path().filename().string() == odd;
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace olvex::test
