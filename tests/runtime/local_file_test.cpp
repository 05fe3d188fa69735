/*
 * Runs LocalFile against real files in a temporary folder: its open modes, reading and writing,
 * small files held in memory, and writes kept back until something sends them to the disk.
 * Coroutine calls go through block_on, while the calls ending in _now run directly on the test's
 * thread. To tell memory from disk, the tests read the path back, ask for its status or remove it
 * while the LocalFile is still open. The last test covers the cancel flag of Progress.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/runtime/runtime.hpp"
#include "core/session/session.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex {
namespace {

namespace fs = std::filesystem;

TEST(LocalFileTest, ModesAndBatchedIo) {
    test::TempDir dir;
    Runtime rt(1, 1);
    auto path = dir.path() / "f";
    auto pool = rt.blocking_executor();
    {
        auto f = LocalFile::open(path, LocalFile::Mode::WriteNew, pool);
        ASSERT_TRUE(f) << f.error();
        std::string data(100000, 'x');
        ASSERT_TRUE(rt.block_on(f->write_all(data)));
        // WriteNew refuses a path that exists, so the data just written cannot be overwritten by a
        // second open.
        EXPECT_FALSE(LocalFile::open(path, LocalFile::Mode::WriteNew, pool));
    }
    {
        auto f = LocalFile::open(path, LocalFile::Mode::WriteAppend, pool);
        ASSERT_TRUE(f);
        ASSERT_TRUE(rt.block_on(f->write_all(std::string("yz"))));
        // The append mode starts behind the 100000 bytes already there, hence 100002.
        EXPECT_EQ(f->size().value(), 100002u);
        ASSERT_TRUE(f->set_modified_unix(1'000'000'000));
        EXPECT_EQ(f->modified_unix().value(), 1'000'000'000);
    }
    auto f = LocalFile::open(path, LocalFile::Mode::Read, pool);
    ASSERT_TRUE(f);
    // Offset 99999 is the last "x", so three bytes are left for a buffer of ten. read_full stops
    // at the end of the file and returns 3 instead of failing; only that many bytes of the buffer
    // count.
    ASSERT_TRUE(f->seek(99999));
    std::string buf(10, '\0');
    auto n = rt.block_on(f->read_full(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(buf.substr(0, *n), "xyz");
    auto missing = LocalFile::open(dir.path() / "none", LocalFile::Mode::Read, pool);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::Io);
    EXPECT_TRUE(missing.error().message.starts_with("opening ")) << missing.error().message;
}

// A small file is read whole into memory and its descriptor closed; reads, seeks, its size and
// time then come from memory. A file over the limit is left as it was.
TEST(LocalFileTest, HoldKeepsASmallFileInMemory) {
    test::TempDir dir;
    Runtime rt(1, 1);
    auto path = dir.path() / "f";
    test::write_file(path, "hello");
    // The first time is the access time, which is left alone; the second sets a known modification
    // time to compare with after the file is gone.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    auto big = LocalFile::open(path, LocalFile::Mode::Read, rt.blocking_executor());
    ASSERT_TRUE(big);
    // The outer result tells of errors, the inner value whether the file is now held. Five bytes
    // over a limit of 4 is false, not an error, and the descriptor stays usable.
    EXPECT_FALSE(big->hold(4).value());
    EXPECT_FALSE(big->held());
    EXPECT_GE(big->fd(), 0);
    std::string buf(10, '\0');
    EXPECT_EQ(rt.block_on(big->read_full(buf)).value(), 5u);
    EXPECT_EQ(buf.substr(0, 5), "hello");

    auto f = LocalFile::open(path, LocalFile::Mode::Read, rt.blocking_executor());
    ASSERT_TRUE(f);
    // The limit is inclusive: 5 bytes fit a limit of 5.
    ASSERT_TRUE(f->hold(5).value());
    EXPECT_TRUE(f->held());
    EXPECT_TRUE(f->is_open());
    // A held file is open without a descriptor, so an fd() of -1 must not be taken to mean closed.
    EXPECT_EQ(f->fd(), -1);
    ASSERT_TRUE(fs::remove(path));  // nothing reads the disk any more
    EXPECT_EQ(f->size().value(), 5u);
    EXPECT_EQ(f->modified_unix().value(), 1'600'000'000);
    std::string part(3, '\0');
    EXPECT_EQ(rt.block_on(f->read_full(part)).value(), 3u);
    EXPECT_EQ(part, "hel");
    // Two bytes are left after "hel". The third byte of part is still from the read before, so
    // only the first two are compared.
    EXPECT_EQ(f->read_full_now(part, "reading").value(), 2u);
    EXPECT_EQ(part.substr(0, 2), "lo");
    EXPECT_EQ(f->read_full_now(part, "reading").value(), 0u);
    ASSERT_TRUE(f->seek(1));
    EXPECT_EQ(f->read_full_now(part, "reading").value(), 3u);
    EXPECT_EQ(part, "ell");
    // Seeking past the end succeeds; it is the next read that returns 0.
    ASSERT_TRUE(f->seek(99));
    EXPECT_EQ(f->read_full_now(part, "reading").value(), 0u);
    LocalFile moved = std::move(*f);
    EXPECT_TRUE(moved.held());
    moved.close();
    EXPECT_FALSE(moved.is_open());
}

// Kept writes wait in memory and reach the disk, in order, with whatever needs them there; a
// write that would pass the limit takes what was kept with it and ends the keeping.
TEST(LocalFileTest, KeptWritesReachTheDiskInOrder) {
    test::TempDir dir;
    Runtime rt(1, 1);
    // Reads by path, so it sees only what LocalFile has really written out.
    auto on_disk = [](const fs::path& p) { return test::read_file(p); };
    struct Case {
        const char* name;
        std::function<void(LocalFile&)> finish;
        std::int64_t time;  // 0: not set
    };
    const Case cases[] = {
        {"flush", [](LocalFile& f) { ASSERT_TRUE(f.flush()); }, 0},
        {"set the time", [](LocalFile& f) { ASSERT_TRUE(f.set_modified_unix(1'500'000'000)); }, 1'500'000'000},
        {"close", [](LocalFile& f) { f.close(); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir.path() / c.name;
        auto f = LocalFile::open(path, LocalFile::Mode::WriteNew, rt.blocking_executor());
        ASSERT_TRUE(f);
        // With nothing kept yet, all 8 bytes are free. The two writes below add 3 and 4 bytes and
        // stay under the limit; both kinds of write join the same kept data.
        f->keep_writes(8);
        EXPECT_TRUE(f->keeps(8));
        ASSERT_TRUE(rt.block_on(f->write_all(std::string("abc"))));
        ASSERT_TRUE(f->write_all_now(std::string("defg"), "writing"));
        EXPECT_EQ(on_disk(path), "");
        // The size includes kept bytes, although the file on disk is still empty.
        EXPECT_EQ(f->size().value(), 7u);
        c.finish(*f);
        EXPECT_EQ(on_disk(path), "abcdefg");
        if (c.time) {
            // The data went first: the time set stays.
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, c.time);
        }
    }
    auto path = dir.path() / "past the limit";
    auto f = LocalFile::open(path, LocalFile::Mode::WriteNew, rt.blocking_executor());
    ASSERT_TRUE(f);
    f->keep_writes(4);
    ASSERT_TRUE(rt.block_on(f->write_all(std::string("ab"))));
    // Two bytes are kept and three more would make 5, over the limit of 4. Writing them anyway
    // sends "ab" and "cde" out together.
    EXPECT_FALSE(f->keeps(3));
    ASSERT_TRUE(rt.block_on(f->write_all(std::string("cde"))));
    EXPECT_EQ(on_disk(path), "abcde");
    // One byte would fit the limit of 4, but the keeping is over for good, so "f" goes straight to
    // the disk.
    EXPECT_FALSE(f->keeps(1));
    ASSERT_TRUE(rt.block_on(f->write_all(std::string("f"))));
    EXPECT_EQ(on_disk(path), "abcdef");
}

// On success keep_buffer takes the caller's buffer and leaves it empty. When it returns false the
// buffer is untouched, and its bytes are still the caller's to write.
TEST(LocalFileTest, KeptBufferIsTakenWholeOnlyAsTheFirstKeptWrite) {
    test::TempDir dir;
    Runtime rt(1, 1);
    auto buffer_of = [](std::string_view s) { return RawBuffer(s.begin(), s.end()); };
    auto open_keeping = [&](const char* name, std::size_t limit) {
        auto f = LocalFile::open(dir.path() / name, LocalFile::Mode::WriteNew, rt.blocking_executor());
        if (f) f->keep_writes(limit);
        return f;
    };

    auto f = open_keeping("taken", 8);
    ASSERT_TRUE(f);
    auto whole = buffer_of("abcdeXYZ");
    // Only the first 5 of the 8 bytes count as data; "XYZ" never reaches the file.
    ASSERT_TRUE(f->keep_buffer(whole, 5, "writing"));
    EXPECT_TRUE(whole.empty());
    EXPECT_EQ(test::read_file(dir.path() / "taken"), "");
    // Later writes go behind the taken bytes.
    ASSERT_TRUE(f->write_all_now(std::string("fg"), "writing"));
    // Seven bytes are kept and one more would just fit the limit of 8, so it is not the limit that
    // refuses this buffer.
    auto other = buffer_of("h");
    EXPECT_FALSE(f->keep_buffer(other, 1, "writing"));  // something is kept already
    EXPECT_EQ(other.size(), 1u);
    f->close();
    EXPECT_EQ(test::read_file(dir.path() / "taken"), "abcdefg");

    auto g = open_keeping("too big", 4);
    ASSERT_TRUE(g);
    auto big = buffer_of("abcde");
    EXPECT_FALSE(g->keep_buffer(big, 5, "writing"));
    EXPECT_EQ(big.size(), 5u);
    // Three bytes would fit the limit of 4, but the buffer has only two.
    auto short_one = buffer_of("ab");
    EXPECT_FALSE(g->keep_buffer(short_one, 3, "writing"));  // more than the buffer holds
}

TEST(ProgressTest, CancelFlag) {
    // The flag is shared, so whoever holds a copy of the pointer can cancel; check() reports it
    // the next time it is called.
    Progress p{nullptr, std::make_shared<std::atomic<bool>>(false)};
    EXPECT_TRUE(p.check());
    p.cancelled->store(true);
    EXPECT_EQ(p.check().error(), Error(ErrorKind::Cancelled, "the transfer was cancelled"));
}

}  // namespace
}  // namespace olvex
