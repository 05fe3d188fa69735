// The SFTP session against the real sshd: byte-identical round trips, resume, names that need
// care, and delete_tree that never follows a link.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/sftp/session_adapter.hpp"
#include "tests/support/digest.hpp"
#include "tests/support/sftp_live.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;
using test::Peers;

// Reads the whole file into memory. Comparing digests keeps a failure message to two short
// strings, even for a file of 100 MiB.
std::string sha256_of(const fs::path& p) { return test::sha256_hex(test::read_file(p)); }

// The same seed gives the same bytes. Eight bytes are written per step and the last step takes
// what is left: for n = 13 the copies are 8 and 5 bytes, so nothing goes past the end. With n = 0
// the loop does not run and the file is empty.
void write_random(const fs::path& p, std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const auto v = gen();
        std::memcpy(data.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    test::write_file(p, data);
}

// Two random numbers behind the prefix keep a run apart from others at the same time and from
// folders an aborted run left behind.
std::string unique_name(std::string_view prefix) {
    std::random_device rd;
    return std::string(prefix) + std::to_string(rd()) + std::to_string(rd());
}

// One signed-in session and a fresh remote folder of the test's own, made through the session so
// that it belongs to the server's user.
struct Live {
    // Members are destroyed in reverse order, so the session goes before the transcript it was
    // connected with, and both go before the runtime that runs it. Keep this order.
    Runtime rt;
    Transcript transcript;
    SessionPtr session;
    std::string folder;  // remote path
    test::TempDir local;
    // Must be declared before progress, whose initializer takes it.
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    Progress progress{nullptr, cancel};

    // A constructor cannot use the ASSERT macros, so a failed sign-in records a failure and leaves
    // session null. Each test therefore begins by asserting that the session is there.
    explicit Live(std::string_view name) {
        auto s = rt.block_on(connect_sftp_session(test::pinned(test::password_auth()), transcript, rt.blocking_executor()));
        if (!s) {
            ADD_FAILURE() << s.error();
            return;
        }
        session = std::move(*s);
        folder = Peers::get().home_dir + "/" + unique_name(name);
        auto st = rt.block_on(session->mkdir(folder));
        EXPECT_TRUE(st) << st.error();
    }
    // Also runs when an ASSERT has left the test early, so the remote folder goes in that case
    // too. The tree is deleted first because that needs the session still open.
    ~Live() {
        if (!session) return;
        auto st = rt.block_on(delete_tree(*session, folder));
        EXPECT_TRUE(st) << st.error();
        rt.block_on(session->close());
    }

    [[nodiscard]] std::string remote(std::string_view name) const { return folder + "/" + std::string(name); }
    // The remote file as the server's disk has it (the server runs on this machine).
    [[nodiscard]] fs::path on_server(std::string_view name) const { return fs::path(remote(name)); }

    LocalFile open(const fs::path& p, LocalFile::Mode mode) {
        auto f = LocalFile::open(p, mode, rt.blocking_executor());
        EXPECT_TRUE(f) << f.error();
        return std::move(*f);
    }
    Result<std::uint64_t> upload(const fs::path& from, const std::string& to, std::uint64_t offset = 0) {
        auto f = open(from, LocalFile::Mode::Read);
        // The local file has to stand at the same offset as the remote write. Without the seek, a
        // resumed upload would put the start of the file behind the part already there.
        if (auto st = f.seek(offset); !st) return fail(st.error());
        return rt.block_on(session->upload(to, f, progress, offset));
    }
    Result<std::uint64_t> download(const std::string& from, const fs::path& to, std::uint64_t offset = 0) {
        // Resuming appends, which keeps the bytes already on disk. From offset 0 the file is
        // truncated, so that a longer old file leaves no tail.
        auto f = open(to, offset ? LocalFile::Mode::WriteAppend : LocalFile::Mode::WriteTruncate);
        return rt.block_on(session->download(from, f, progress, offset));
    }
    // Sorted, because a server may list in any order. A failed listing is recorded and gives an
    // empty vector, so look at the recorded error before believing that a folder is empty.
    std::vector<std::string> names(const std::string& path) {
        auto r = rt.block_on(session->list(path));
        EXPECT_TRUE(r) << r.error();
        std::vector<std::string> out;
        if (r)
            for (const auto& e : *r) out.push_back(e.name);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(SftpSessionLiveTest, RoundTripsAreByteIdentical) {
    Live t("olvex-roundtrip-");
    ASSERT_TRUE(t.session);
    constexpr std::size_t mib = 1024 * 1024;
    // Empty, a single byte, and one below, at and above 32 KiB and 2 MiB, where splitting into
    // chunks is most likely to lose or repeat a byte. The last size keeps a long run of requests
    // going.
    const std::size_t sizes[] = {0, 1, 32767, 32768, 32769, 2 * mib - 1, 2 * mib, 2 * mib + 1, 100 * mib};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "f" + std::to_string(size);
        const fs::path src = t.local.path() / (name + ".src");
        const fs::path back = t.local.path() / (name + ".back");
        write_random(src, size, static_cast<unsigned>(size));
        auto up = t.upload(src, t.remote(name));
        ASSERT_TRUE(up) << up.error();
        EXPECT_EQ(*up, size);
        const std::string want = sha256_of(src);
        // Checks the upload by itself on the server's disk. A round trip alone would miss an error
        // that the upload makes and the download undoes.
        EXPECT_EQ(sha256_of(t.on_server(name)), want);
        auto down = t.download(t.remote(name), back);
        ASSERT_TRUE(down) << down.error();
        EXPECT_EQ(*down, size);
        EXPECT_EQ(sha256_of(back), want);
        // Cleared each round, so the copies of up to 100 MiB do not pile up.
        fs::remove(src);
        fs::remove(back);
        ASSERT_TRUE(t.rt.block_on(t.session->remove_file(t.remote(name))));
    }
}

TEST(SftpSessionLiveTest, ResumeFromAPartialFileGivesTheWholeFile) {
    Live t("olvex-resume-");
    ASSERT_TRUE(t.session);
    // Neither number is a multiple of 32 KiB, so the resume starts and ends in the middle of a
    // block. In bytes: 3,150,049 in all, 1,048,653 already there and 2,101,396 to go.
    const std::size_t size = 3 * 1024 * 1024 + 4321;
    const std::size_t part = 1024 * 1024 + 77;
    const fs::path src = t.local.path() / "src";
    write_random(src, size, 11);
    const std::string full = test::read_file(src);
    const std::string want = sha256_of(src);

    // Upload: the server holds the first part; the rest goes from there.
    const fs::path head = t.local.path() / "head";
    test::write_file(head, full.substr(0, part));
    ASSERT_TRUE(t.upload(head, t.remote("up")));
    // The source is the whole file, and the offset skips its first part. The server's file must
    // not be truncated on opening, or the digest below would differ.
    auto rest = t.upload(src, t.remote("up"), part);
    ASSERT_TRUE(rest) << rest.error();
    // The count returned is what this call moved, not the size of the finished file.
    EXPECT_EQ(*rest, size - part);
    EXPECT_EQ(sha256_of(t.on_server("up")), want);

    // Download: the local file holds the first part.
    const fs::path back = t.local.path() / "back";
    test::write_file(back, full.substr(0, part));
    auto down = t.download(t.remote("up"), back, part);
    ASSERT_TRUE(down) << down.error();
    EXPECT_EQ(*down, size - part);
    EXPECT_EQ(sha256_of(back), want);
}

// Spaces at either end and multi-byte characters must pass through upload, stat, list, rename and
// remove without trimming or re-encoding.
TEST(SftpSessionLiveTest, NamesWithSpacesAndNonAsciiSurvive) {
    Live t("olvex-names-");
    ASSERT_TRUE(t.session);
    const std::vector<std::string> names = {"with space", " leading space", "trailing space ",
                                            "na\xC3\xAFve \xC3\xBC \xE6\x97\xA5\xE6\x9C\xAC"};
    const fs::path src = t.local.path() / "src";
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // Each file has a size of its own, 100 to 103 bytes, so a stat that reached the wrong file
        // would show.
        write_random(src, 100 + i, static_cast<unsigned>(i));
        ASSERT_TRUE(t.upload(src, t.remote(names[i])));
        auto st = t.rt.block_on(t.session->stat(t.remote(names[i])));
        ASSERT_TRUE(st) << st.error();
        EXPECT_EQ(st->name, names[i]);
        EXPECT_EQ(st->kind, EntryKind::File);
        EXPECT_EQ(st->size, 100 + i);
    }
    auto sorted = names;
    // Both sides are sorted by the same byte order, so the comparison does not depend on a locale.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(t.names(t.folder), sorted);

    std::vector<std::string> renamed;
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        // Adds one more leading space and an arrow, so a name that already began with a space now
        // begins with two.
        const std::string to = " " + n + " \xE2\x86\x92 moved";
        ASSERT_TRUE(t.rt.block_on(t.session->rename(t.remote(n), t.remote(to))));
        renamed.push_back(to);
    }
    std::sort(renamed.begin(), renamed.end());
    // The full list is compared, which also shows that no old name was left behind.
    EXPECT_EQ(t.names(t.folder), renamed);

    for (const auto& n : renamed) ASSERT_TRUE(t.rt.block_on(t.session->remove_file(t.remote(n))));
    EXPECT_TRUE(t.names(t.folder).empty());

    // A folder with such a name, with something inside, goes with delete_tree.
    const std::string odd = t.remote(" dir \xC3\xA9");
    ASSERT_TRUE(t.rt.block_on(t.session->mkdir(odd)));
    ASSERT_TRUE(t.upload(src, odd + "/ inner"));
    ASSERT_TRUE(t.rt.block_on(delete_tree(*t.session, odd)));
    EXPECT_TRUE(t.names(t.folder).empty());
}

// The file "keep" in the target is the witness: if either deletion went through a link, it would
// be gone.
TEST(SftpSessionLiveTest, DeleteTreeNeverFollowsALinkToAFolder) {
    Live t("olvex-links-");
    ASSERT_TRUE(t.session);
    const fs::path src = t.local.path() / "src";
    write_random(src, 10, 3);
    ASSERT_TRUE(t.rt.block_on(t.session->mkdir(t.remote("target"))));
    ASSERT_TRUE(t.upload(src, t.remote("target") + "/keep"));
    ASSERT_TRUE(t.rt.block_on(t.session->mkdir(t.remote("tree"))));
    // The links are made on the server's disk: the session has no request that makes them.
    fs::create_directory_symlink(t.on_server("target"), t.on_server("link"));
    fs::create_directory_symlink(t.on_server("target"), t.on_server("tree") / "inner-link");

    // The link itself is the start path: only the link goes.
    ASSERT_TRUE(t.rt.block_on(delete_tree(*t.session, t.remote("link"))));
    // symlink_status looks at the link itself. A plain exists() follows it and would also say
    // false for a link left dangling, hiding the very failure looked for.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.on_server("link"))));
    EXPECT_TRUE(fs::exists(t.on_server("target") / "keep"));

    // A link inside a tree goes as a link, and the tree with it.
    ASSERT_TRUE(t.rt.block_on(delete_tree(*t.session, t.remote("tree"))));
    // A folder can only be removed when it is empty, so the link inside must have been removed as
    // well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t.on_server("tree"))));
    EXPECT_TRUE(fs::exists(t.on_server("target") / "keep"));
}

// The server gives the same status for a folder, a link and a file, yet the session reports a
// folder as AlreadyExists and leaves the plain "Failure" for a file. A caller can thus go on when
// the folder it wants is there. A link to a folder counts as a folder.
TEST(SftpSessionLiveTest, MakingAFolderThatExistsIsAlreadyExists) {
    Live t("olvex-mkdir-");
    ASSERT_TRUE(t.session);
    const fs::path src = t.local.path() / "src";
    write_random(src, 5, 5);
    ASSERT_TRUE(t.upload(src, t.remote("file")));
    ASSERT_TRUE(t.rt.block_on(t.session->mkdir(t.remote("folder"))));
    fs::create_directory_symlink(t.on_server("folder"), t.on_server("link"));
    // The paths rely on the file, folder and link made just above. "none" is deliberately not
    // made, which gives the missing parent.
    struct Case {
        std::string_view name;
        std::string path;
        Error error;
    };
    // OpenSSH refuses every name that is taken with status FAILURE "Failure".
    const Case cases[] = {
        {"a folder", t.remote("folder"), Error(ErrorKind::AlreadyExists, t.remote("folder") + " already exists")},
        {"a link to a folder", t.remote("link"), Error(ErrorKind::AlreadyExists, t.remote("link") + " already exists")},
        {"a file", t.remote("file"), Error(ErrorKind::Protocol, "Failure")},
        {"no parent folder", t.remote("none/sub"), Error(ErrorKind::NotFound, "No such file")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = t.rt.block_on(t.session->mkdir(c.path));
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.error);
    }
}

TEST(SftpSessionLiveTest, SetMtimeIsWhatStatReports) {
    Live t("olvex-mtime-");
    ASSERT_TRUE(t.session);
    const fs::path src = t.local.path() / "src";
    write_random(src, 5, 4);
    ASSERT_TRUE(t.upload(src, t.remote("f")));
    // The value fits in 32 bits, so it must come back unchanged. It also lies far from the
    // upload's own time, so an ignored request would be noticed.
    ASSERT_TRUE(t.rt.block_on(t.session->set_mtime(t.remote("f"), 1'234'567'890)));
    auto st = t.rt.block_on(t.session->stat(t.remote("f")));
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->modified, 1'234'567'890);
    // value_or turns an error into an empty string, so a failed call shows as a mismatch instead
    // of an exception.
    EXPECT_EQ(t.rt.block_on(t.session->home()).value_or(""), Peers::get().home_dir);
}

// Run by hand for a loopback figure: --gtest_also_run_disabled_tests --gtest_filter=*Throughput*.
// Prints MB/s; the formal comparison is the benchmark's.
TEST(SftpSessionLiveTest, DISABLED_GibThroughput) {
    Live t("olvex-throughput-");
    ASSERT_TRUE(t.session);
    // /dev/shm is held in memory on Linux, so the local side adds no disk time to the figure. It
    // lies outside the temporary folder, which is why both files are removed by hand below.
    const fs::path src = fs::path("/dev/shm") / unique_name("olvex-gib-");
    const fs::path back = fs::path(src.string() + ".back");
    constexpr std::size_t size = 1024ull * 1024 * 1024;
    write_random(src, size, 9);
    // Returns the result together with the seconds taken. Only the call itself is between the two
    // clock readings.
    auto timed = [](auto&& fn) {
        const auto start = Clock::now();
        auto r = fn();
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        return std::pair(std::move(r), s);
    };
    auto [up, up_s] = timed([&] { return t.upload(src, t.remote("gib")); });
    ASSERT_TRUE(up) << up.error();
    auto [down, down_s] = timed([&] { return t.download(t.remote("gib"), back); });
    ASSERT_TRUE(down) << down.error();
    // MB here means a million bytes: 1,073,741,824 bytes in 2 seconds print as 536.9 MB/s.
    std::printf("upload %.1f MB/s, download %.1f MB/s\n", size / up_s / 1e6, size / down_s / 1e6);
    // Hashed after both timings are done, so reading and hashing two files of 1 GiB does not slow
    // the printed rates.
    EXPECT_EQ(sha256_of(back), sha256_of(src));
    fs::remove(src);
    fs::remove(back);
}

}  // namespace
}  // namespace olvex
