#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/session/session.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex {
namespace {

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
        EXPECT_FALSE(LocalFile::open(path, LocalFile::Mode::WriteNew, pool));
    }
    {
        auto f = LocalFile::open(path, LocalFile::Mode::WriteAppend, pool);
        ASSERT_TRUE(f);
        ASSERT_TRUE(rt.block_on(f->write_all(std::string("yz"))));
        EXPECT_EQ(f->size().value(), 100002u);
        ASSERT_TRUE(f->set_modified_unix(1'000'000'000));
        EXPECT_EQ(f->modified_unix().value(), 1'000'000'000);
    }
    auto f = LocalFile::open(path, LocalFile::Mode::Read, pool);
    ASSERT_TRUE(f);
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

TEST(ProgressTest, CancelFlag) {
    Progress p{nullptr, std::make_shared<std::atomic<bool>>(false)};
    EXPECT_TRUE(p.check());
    p.cancelled->store(true);
    EXPECT_EQ(p.check().error(), Error(ErrorKind::Cancelled, "the transfer was cancelled"));
}

}  // namespace
}  // namespace olvex
