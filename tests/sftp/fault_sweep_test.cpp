// Fault sweeps over the SFTP session: the in-memory stream under it fails each of its reads and
// writes in turn, from the version exchange on. Every run must end in a clear error of the
// expected kind, within the session's own short time-out, and leave nothing behind (ASan).

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/strand.hpp>

#include "core/runtime/runtime.hpp"
#include "core/sftp/session_adapter.hpp"
#include "tests/fake/sftp_peer.hpp"
#include "tests/support/fault_sweep.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using test::FaultRun;
using test::SftpPeer;

// Far more I/Os than any exchange here makes: the sweep always ends.
constexpr std::size_t max_n = 64;

// One run: a peer holding the file /f and a session not yet started.
struct SweepRun {
    Runtime rt{2, 1};
    asio::any_io_executor strand = asio::make_strand(rt.executor());
    std::shared_ptr<test::MemoryStream> stream = std::make_shared<test::MemoryStream>(strand);
    SftpPeer peer{stream, {}};
    Transcript transcript;
    std::optional<SftpSessionAdapter> session;
    const test::TempDir& dir;
    Progress progress{nullptr, std::make_shared<std::atomic<bool>>(false)};

    SweepRun(const test::TempDir& d, const Bytes& content) : dir(d) {
        peer.put_file("/f", content);
        peer.attach();
    }
    ~SweepRun() {
        session.reset();
        rt.shutdown();
    }
    LocalFile local(const std::string& name, LocalFile::Mode mode) {
        auto f = LocalFile::open(dir.path() / name, mode, rt.blocking_executor());
        EXPECT_TRUE(f) << f.error();
        return std::move(*f);
    }
};

TEST(SftpFaultSweep, VersionExchangeAndOneRequest) {
    test::TempDir dir;
    // Three READs or WRITEs in flight, the last one short.
    Bytes content(2 * sftp::chunk_size + 100);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    const std::string text(content.begin(), content.end());
    test::write_file(dir.path() / "up", text);

    struct Case {
        std::string_view name;
        std::function<Status(SweepRun&)> exchange;
    };
    const Case cases[] = {
        {"STAT",
         [&](SweepRun& r) -> Status {
             auto e = r.rt.block_on(r.session->stat("/f"));
             if (!e) return fail(std::move(e.error()));
             EXPECT_EQ(e->size, content.size());
             return {};
         }},
        {"download: OPEN, FSTAT, READ, CLOSE",
         [&](SweepRun& r) -> Status {
             auto f = r.local("down", LocalFile::Mode::WriteTruncate);
             auto got = r.rt.block_on(r.session->download("/f", f, r.progress, 0));
             if (!got) return fail(std::move(got.error()));
             EXPECT_EQ(test::read_file(dir.path() / "down"), text);
             return {};
         }},
        {"upload: OPEN, WRITE, CLOSE",
         [&](SweepRun& r) -> Status {
             auto f = r.local("up", LocalFile::Mode::Read);
             auto sent = r.rt.block_on(r.session->upload("/u", f, r.progress, 0));
             if (!sent) return fail(std::move(sent.error()));
             EXPECT_EQ(r.peer.file("/u"), content);
             return {};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool read : {true, false}) {
            SCOPED_TRACE(read ? "read" : "write");
            test::sweep_faults("sftp " + std::string(c.name) + ", " + (read ? "read" : "write"), max_n,
                               {ErrorKind::Network}, [&](std::size_t n) {
                                   SweepRun r(dir, content);
                                   if (read) r.stream->fail_read_at(n);
                                   else r.stream->fail_write_at(n);
                                   SftpSession s(r.strand, r.stream, r.transcript, 300ms);
                                   Status outcome = r.rt.block_on(s.start());
                                   if (outcome) {
                                       r.session.emplace(std::move(s));
                                       outcome = c.exchange(r);
                                       r.rt.block_on(r.session->close());
                                   }
                                   return FaultRun{outcome, r.stream->faulted()};
                               });
        }
    }
}

}  // namespace
}  // namespace olvex
