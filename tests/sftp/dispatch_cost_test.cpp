// What one reply of a running transfer costs in handler dispatches. At loopback speed the hand-offs
// between the request channel, the stream and the transport cost more than the bytes themselves,
// so their number per 32 KiB reply is held to a small bound here: a change that adds a hop per
// packet shows up as a failure, not as a slower benchmark somebody may or may not run.
//
// The session runs on an io_context that this test's thread runs by itself, so `run()` counts every
// handler of the transfer exactly; the local file's batches go to a blocking pool of their own.

#include <gtest/gtest.h>

#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime/runtime.hpp"
#include "core/sftp/session_adapter.hpp"
#include "tests/fake/sftp_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using test::SftpPeer;

constexpr std::size_t chunk = sftp::chunk_size;
constexpr std::size_t replies = 512;  // 16 MiB

// Runs `task` on `io` from this thread until it ends; gives its result and the handlers run.
template <class T>
std::pair<T, std::size_t> run_counted(asio::io_context& io, asio::any_io_executor ex, Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(ex, std::move(task), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(v));
    });
    io.restart();
    std::size_t handlers = 0;
    // Bounded: a transfer that stalls stops the loop instead of hanging the test.
    for (int i = 0; i < 6000 && !out; ++i) {
        if (io.stopped()) io.restart();  // it stops whenever it waits only for the blocking pool
        handlers += io.run_for(10ms);
    }
    EXPECT_TRUE(out.has_value());
    if (!out) return {T{}, handlers};
    return {std::move(*out), handlers};
}

TEST(SftpDispatchCostTest, AReplyCostsAFewHandlersInEachDirection) {
    struct Case {
        std::string_view name;
        bool upload;
        std::size_t hold;  // replies the server holds back before it answers them all
        std::size_t upload_window = 64 * chunk;
    };
    const Case cases[] = {
        {"download, answered at once", false, 1},
        {"download, answered 64 at a time", false, 64},
        {"upload, answered at once", true, 1},
        {"upload, answered 64 at a time", true, 64},
        {"upload, answered 16 at a time", true, 16, 16 * chunk},
    };
    std::mt19937 gen(19);
    Bytes content(replies * chunk);
    for (auto& b : content) b = static_cast<std::uint8_t>(gen());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Runtime pool(1, 1);  // only its blocking pool is used
        auto strand = asio::make_strand(io);
        auto stream = std::make_shared<test::MemoryStream>(strand);
        SftpPeer peer(stream, {.hold = c.hold, .upload_end = content.size()});
        peer.attach();
        Transcript transcript;
        SftpSession s(strand, stream, transcript, 30s);
        auto [started, start_cost] = run_counted(io, strand, s.start());
        ASSERT_TRUE(started) << started.error();
        sftp::TransferTuning tuning;
        tuning.upload_window_min = c.upload_window;
        SftpSessionAdapter session(std::move(s), tuning);

        test::TempDir dir;
        const auto path = dir.path() / "f";
        if (c.upload) test::write_file(path, std::string(content.begin(), content.end()));
        if (!c.upload) peer.put_file("/r/f", content);
        auto file = LocalFile::open(path, c.upload ? LocalFile::Mode::Read : LocalFile::Mode::WriteTruncate,
                                    pool.blocking_executor());
        ASSERT_TRUE(file) << file.error();
        Progress progress{nullptr, std::make_shared<std::atomic<bool>>(false)};
        auto [moved, cost] = run_counted(
            io, strand,
            c.upload ? session.upload("/r/f", *file, progress, 0) : session.download("/r/f", *file, progress, 0));
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(*moved, content.size());
        file->close();
        if (c.upload) {
            EXPECT_EQ(peer.file("/r/f"), content);
        } else {
            EXPECT_EQ(test::read_file(path), std::string(content.begin(), content.end()));
        }

        // About 1.0-1.1 per reply, whether the server answers at once or in bursts: the in-memory
        // peer hands each reply to the reader as one handler, and the stream adds a few per local
        // batch. A waiter per request (as there was) made it 1-2, a timer per awaited reply 2.2-3.0.
        EXPECT_LE(static_cast<double>(cost) / replies, 1.5) << cost << " handlers for " << replies << " replies";
    }
}

}  // namespace
}  // namespace olvex
