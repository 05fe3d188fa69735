// The transfer engine over real FTP sessions against FakeFtpSite: a download whose connection is
// cut part-way and resumed on a fresh session, and a folder whose listing holds hostile names.

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frame allocator once a
// coroutine of this file is inlined far enough; the frame's own new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <charconv>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "tests/fake/engine_harness.hpp"
#include "tests/fake/fake_ftp_site.hpp"
#include "tests/support/digest.hpp"

namespace olvex::transfer {
namespace {

using test::EngineHarness;
using test::FakeFtpSite;
namespace fs = std::filesystem;

// A harness whose sessions are real FTP sessions to the site.
test::HarnessOptions ftp_harness() { return test::real_sessions(Protocol::Ftp, std::chrono::seconds(60)); }

ConnectOptions site_options(const FakeFtpSite& site) {
    auto o = ConnectOptions::make(Protocol::Ftp, "127.0.0.1", "user", Auth::password("not-a-secret"));
    o.port = site.port();
    o.timeout = std::chrono::seconds(10);
    return o;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

struct Where {
    std::size_t session = 0;
    std::size_t index = 0;
};

// Every command that starts with `prefix`, with where it was received.
std::vector<Where> find_commands(const std::vector<std::vector<std::string>>& sessions, std::string_view prefix) {
    std::vector<Where> out;
    for (std::size_t s = 0; s < sessions.size(); ++s)
        for (std::size_t i = 0; i < sessions[s].size(); ++i)
            if (sessions[s][i].starts_with(prefix)) out.push_back({s, i});
    return out;
}

std::uint64_t number_after(std::string_view command, std::string_view prefix) {
    std::uint64_t n = 0;
    command.remove_prefix(prefix.size());
    auto [end, ec] = std::from_chars(command.data(), command.data() + command.size(), n);
    EXPECT_TRUE(ec == std::errc() && end == command.data() + command.size()) << command;
    return n;
}

struct CutCase {
    const char* name;
    bool drop_control;
    bool reset;
};

// One download of `data` whose first RETR the site cuts after `cut_after` bytes.
void run_cut_download(const CutCase& c, const std::string& data, std::uint64_t cut_after) {
    FakeFtpSite site;
    site.add_file("/data/big.bin", data);
    site.cut_retr({"/data/big.bin", 1, cut_after, c.drop_control, c.reset});
    EngineHarness h(ftp_harness());
    h.options = site_options(site);
    const fs::path target = h.local() / "big.bin";

    auto item = h.wait_finished(h.download("/data/big.bin", target, Collision::Overwrite));
    EXPECT_EQ(item.state, TransferState::done()) << item.state;
    EXPECT_EQ(item.done_bytes, data.size());
    EXPECT_EQ(site.cuts(), 1);
    EXPECT_EQ(h.sleeps().size(), 1u) << "one retry";
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(test::sha256_hex(test::read_file(target)), test::sha256_hex(data));

    const auto sessions = site.sessions();
    const auto retrs = find_commands(sessions, "RETR ");
    const auto rests = find_commands(sessions, "REST ");
    ASSERT_EQ(retrs.size(), 2u);
    ASSERT_EQ(rests.size(), 1u);
    EXPECT_GT(rests[0].session, retrs[0].session) << "the resume runs on a fresh session";
    EXPECT_EQ(rests[0].session, retrs[1].session);
    EXPECT_EQ(sessions[retrs[1].session][retrs[1].index], "RETR /data/big.bin");
    EXPECT_LT(rests[0].index, retrs[1].index);
    const auto offset = number_after(sessions[rests[0].session][rests[0].index], "REST ");
    EXPECT_GT(offset, 0u);
    EXPECT_LT(offset, data.size());
    // After a FIN the client has every byte that was sent; a RST may lose the last read.
    if (c.reset) EXPECT_LE(offset, cut_after);
    else EXPECT_EQ(offset, cut_after);
}

TEST(TransferFtpFakeTest, ACutDownloadIsRetriedOnAFreshSessionAndResumedWithRest) {
    const std::string data = random_bytes((6u << 20) + 4321, 3);
    const CutCase cases[] = {
        {"network cut: data FIN, control dropped", true, false},
        {"server gives up: data FIN, 426", false, false},
        {"network cut: data RST, control dropped", true, true},
        {"server gives up: data RST, 426", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_cut_download(c, data, (2u << 20) + 777);
    }
}

TEST(TransferFtpFakeTest, HostileListingNamesWriteNothingOutsideTheTarget) {
    FakeFtpSite site;
    EngineHarness h(ftp_harness());
    h.options = site_options(site);
    const fs::path target = h.local() / "in" / "target";
    const std::string deep = random_bytes(300000, 5);
    site.add_file("/srv/ok.txt", "ok");
    site.add_file("/srv/good two.txt", "second good file");
    site.add_file("/srv/sub/deep.bin", deep);
    // An absolute name that, taken as a local path, would land beside the target.
    const std::string beside = (h.local() / "in" / "beside").string();
    // What the hostile names would fetch, were they followed.
    for (const std::string& path : {std::string("/srv/../x"), std::string("/srv/a/b"), std::string("/etc/passwd"),
                                    std::string("/srv//etc/passwd"), std::string("/srv/") + beside, beside})
        site.add_file(path, "escaped", false);
    for (const char* name : {"../x", "a/b", "/etc/passwd", "..", ".", "../../x"})
        site.add_listing_entry("/srv", name, '-', 7);
    site.add_listing_entry("/srv", beside, '-', 7);
    for (const char* name : {"..", ".", "../up", "a/b"}) site.add_listing_entry("/srv", name, 'd');
    // A link is never followed, whatever it points at.
    site.add_listing_entry("/srv", "evil -> /etc", 'l');
    site.add_listing_entry("/etc", "passwd", '-', 4);

    const auto id = h.download("/srv", target, Collision::Overwrite);
    const auto folder = h.wait_finished(id);
    ASSERT_TRUE(h.wait_all_finished());
    EXPECT_EQ(folder.state, TransferState::done()) << folder.state;
    EXPECT_TRUE(folder.is_folder);
    std::size_t children = 0;
    for (const auto& i : h.queue.items())
        if (i.parent_id == id) {
            ++children;
            EXPECT_EQ(i.state, TransferState::done()) << i.remote << " " << i.state;
        }
    EXPECT_EQ(children, 3u);

    // Only the good files, byte for byte, and nothing beside the target or above the temp folder.
    std::map<std::string, std::string> found;
    for (auto& e : fs::recursive_directory_iterator(h.local()))
        found[fs::relative(e.path(), h.local()).string()] =
            e.is_regular_file() ? test::sha256_hex(test::read_file(e.path())) : "folder";
    EXPECT_EQ(found, (std::map<std::string, std::string>{
                         {"in", "folder"},
                         {"in/target", "folder"},
                         {"in/target/sub", "folder"},
                         {"in/target/ok.txt", test::sha256_hex("ok")},
                         {"in/target/good two.txt", test::sha256_hex("second good file")},
                         {"in/target/sub/deep.bin", test::sha256_hex(deep)},
                     }));
    for (const char* name : {"x", "b", "up", "passwd"}) EXPECT_FALSE(fs::exists(h.local().parent_path() / name)) << name;

    std::vector<std::string> fetched;
    for (const auto& s : site.sessions())
        for (const auto& cmd : s) {
            if (cmd.starts_with("RETR ")) fetched.push_back(cmd.substr(5));
            for (const char* hostile : {"..", "/etc", "a/b", "beside", "evil"})
                EXPECT_FALSE(cmd.find(hostile) != std::string::npos) << "a hostile name reached the server: " << cmd;
        }
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"/srv/good two.txt", "/srv/ok.txt", "/srv/sub/deep.bin"}));
}

}  // namespace
}  // namespace olvex::transfer
