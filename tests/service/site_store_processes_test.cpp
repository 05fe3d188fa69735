#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "core/api/records.hpp"
#include "core/service/site_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::api {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::read_file;
using test::write_file;

Site named_site(std::string name) {
    Site s;
    s.name = std::move(name);
    s.protocol = Protocol::Sftp;
    s.host = "example.com";
    s.port = 22;
    s.username = "me";
    return s;
}

// What a reader of "sites.json" would trip over, if anything.
std::optional<std::string> fault_in(const fs::path& file) {
    std::string text = read_file(file);
    if (text.empty()) return "sites.json is empty";
    auto sites = read_sites(text);
    if (!sites) return "sites.json does not parse: " + sites.error();
    return std::nullopt;
}

// The second app instance, in a forked child: its own store on the folder, saving its own site
// over and over until it is killed. It runs on the child's only thread and starts none. A failed
// save is shown to the user and the app carries on, so the child carries on too.
[[noreturn]] void run_second_instance(const fs::path& dir, int ready_fd) {
    auto store = SiteStore::open(dir);
    if (!store) ::_exit(2);
    auto site = store->save_site(named_site("second"));
    if (!site) ::_exit(3);
    char ready = 1;
    if (::write(ready_fd, &ready, 1) != 1) ::_exit(4);
    for (int i = 0; i < 100000; ++i) {
        site->name = "second " + std::to_string(i);
        (void)store->save_site(*site);
    }
    ::_exit(0);
}

// Waits for the child to say its store is open and saving, or to end. Gives whether it is saving.
bool wait_until_saving(int ready_fd) {
    pollfd p{ready_fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, 30'000) == 1 && ::read(ready_fd, &byte, 1) == 1;
}

TEST(SiteStoreProcessesTest, AnotherProcessKilledWhileSavingNeverBreaksTheFile) {
    TempDir dir;
    auto store = SiteStore::open(dir.path());
    ASSERT_TRUE(store) << store.error();
    auto mine = store->save_site(named_site("first"));
    ASSERT_TRUE(mine) << mine.error();
    const fs::path file = store->sites_file();

    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> saves_before_kill(1, 8);
    std::uniform_int_distribution<int> reads_after_save(0, 8);

    int reads = 0;
    int faulty_reads = 0;
    std::string first_fault;
    int failed_saves = 0;
    std::string first_save_error;
    auto read_once = [&] {
        ++reads;
        if (auto fault = fault_in(file)) {
            if (faulty_reads++ == 0) first_fault = *fault;
        }
    };

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0) << std::strerror(errno);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            run_second_instance(dir.path(), ready[1]);
        }
        ::close(ready[1]);
        ASSERT_GE(child, 0) << std::strerror(errno);
        bool saving = wait_until_saving(ready[0]);
        ::close(ready[0]);

        // Both processes save while this one reads, until the child dies at a moment that depends
        // on how far this side got: often in the middle of one of its writes.
        if (saving) {
            for (int s = saves_before_kill(random); s > 0; --s) {
                mine->name = "first " + std::to_string(round) + "." + std::to_string(s);
                if (auto r = store->save_site(*mine); !r) {
                    if (failed_saves++ == 0) first_save_error = r.error().message;
                }
                for (int i = reads_after_save(random); i > 0; --i) read_once();
            }
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(saving) << "the second instance could not start saving, exit status "
                            << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "it ended by itself";

        auto fault = fault_in(file);
        ASSERT_FALSE(fault) << "after the kill: " << *fault;
        auto reopened = SiteStore::open(dir.path());
        ASSERT_TRUE(reopened) << reopened.error();
        EXPECT_FALSE(reopened->sites().empty());
    }
    EXPECT_EQ(faulty_reads, 0) << "of " << reads << " reads; the first: " << first_fault;
    EXPECT_EQ(failed_saves, 0) << "the first: " << first_save_error;
    // This process can still save after all of that.
    EXPECT_TRUE(store->save_site(*mine));
    EXPECT_FALSE(fault_in(file));
}

// Another app instance on the folder: the helper process, with a core of its own opened through
// the door. Once its core has read the file it waits for `go`, then saves `count` new sites named
// "{prefix} {i}".
class SecondInstance {
public:
    SecondInstance(const fs::path& dir, const std::string& prefix, int count) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string data = dir.string();
        const std::string n = std::to_string(count);
        char* argv[] = {const_cast<char*>(OLVEX_SITES_HELPER), const_cast<char*>(data.c_str()),
                        const_cast<char*>(prefix.c_str()), const_cast<char*>(n.c_str()), nullptr};
        if (::posix_spawn(&pid_, OLVEX_SITES_HELPER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~SecondInstance() {
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SecondInstance(const SecondInstance&) = delete;
    SecondInstance& operator=(const SecondInstance&) = delete;

    // Whether it said "ready" within a minute.
    bool wait_ready() {
        std::string said;
        while (said.find('\n') == std::string::npos) {
            pollfd p{from_, POLLIN, 0};
            char buf[64];
            if (::poll(&p, 1, 60'000) != 1) return false;
            ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return false;
            said.append(buf, static_cast<std::size_t>(n));
        }
        return said == "ready\n";
    }
    void go() { EXPECT_EQ(::write(to_, "go\n", 3), 3); }
    // Its exit status once it has ended by itself; -1 when it died otherwise.
    int finish() {
        int status = 0;
        if (::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};

// Two app instances on one data folder, each changing sites while the other saves: every change of
// both is in the file at the end.
TEST(SiteStoreProcessesTest, TwoProcessesKeepEachOthersChanges) {
    constexpr int rounds = 40;
    struct Case {
        std::string name;
        // This side's change number `i` of the site `mine`.
        std::function<bool(SiteStore&, Site& mine, int i)> change;
        // How `mine` must look at the end.
        std::function<void(Site&)> last;
    };
    const Case cases[] = {
        {"saves of new sites",
         [](SiteStore& s, Site&, int i) { return s.save_site(named_site("first " + std::to_string(i))).has_value(); },
         [](Site&) {}},
        {"host key trust",
         [](SiteStore& s, Site& mine, int i) {
             return s.trust_host_key(mine.id, "SHA256:" + std::to_string(i)).has_value();
         },
         [](Site& mine) { mine.host_key_sha256 = "SHA256:" + std::to_string(rounds - 1); }},
        {"certificate trust",
         [](SiteStore& s, Site& mine, int i) {
             return s.trust_certificate(mine.id, "SHA256:" + std::to_string(i)).has_value();
         },
         [](Site& mine) { mine.certificate_sha256 = "SHA256:" + std::to_string(rounds - 1); }},
        {"last-connect stamps",
         [](SiteStore& s, Site& mine, int i) { return s.stamp_connected(mine.id, 1700000000 + i).has_value(); },
         [](Site& mine) { mine.last_connected_unix = 1700000000 + rounds - 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = SiteStore::open(dir.path());
        ASSERT_TRUE(store) << store.error();
        auto mine = store->save_site(named_site("mine"));
        ASSERT_TRUE(mine) << mine.error();
        // Both cores have read the file before either changes it.
        SecondInstance second(dir.path(), "second", rounds);
        ASSERT_TRUE(second.wait_ready());
        second.go();
        int failed = 0;
        for (int i = 0; i < rounds; ++i) failed += c.change(*store, *mine, i) ? 0 : 1;
        ASSERT_EQ(second.finish(), 0);
        EXPECT_EQ(failed, 0);

        auto on_disk = SiteStore::open(dir.path());
        ASSERT_TRUE(on_disk) << on_disk.error();
        std::multiset<std::string> names;
        for (const auto& s : on_disk->sites()) names.insert(s.name);
        std::multiset<std::string> want{"mine"};
        for (int i = 0; i < rounds; ++i) {
            want.insert("second " + std::to_string(i));
            if (c.name == "saves of new sites") want.insert("first " + std::to_string(i));
        }
        EXPECT_EQ(names, want);
        c.last(*mine);
        auto mine_on_disk = on_disk->find_site(mine->id);
        ASSERT_TRUE(mine_on_disk) << mine_on_disk.error();
        EXPECT_EQ(*mine_on_disk, *mine);
    }
}

TEST(SiteStoreProcessesTest, LeftoversOfAKilledWriterAreHarmless) {
    TempDir dir;
    write_file(dir.path() / "sites.json.tmp", "[{\"id\":");
    write_file(dir.path() / "sites.json.lock", "");
    auto store = SiteStore::open(dir.path());
    ASSERT_TRUE(store) << store.error();
    EXPECT_TRUE(store->sites().empty());
    auto saved = store->save_site(named_site("after"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(fs::exists(dir.path() / "sites.json.tmp"));
    auto reopened = SiteStore::open(dir.path());
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->sites(), std::vector<Site>{*saved});
}

}  // namespace
}  // namespace olvex::api
