#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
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
