// The SFTP streams against a scripted server: the pipeline's depth and order, the first error,
// CLOSE on every path, short and oversized reads, cancellation and resume.

#include <gtest/gtest.h>

#include <random>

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
namespace packet = proto::packet;

constexpr std::size_t chunk = sftp::chunk_size;

// A fixed seed gives the same bytes in each run. Random content also shows chunks that were
// swapped or repeated, which a constant fill would hide.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Fixture {
    Runtime rt{2, 1};
    asio::any_io_executor strand = asio::make_strand(rt.executor());
    std::shared_ptr<test::MemoryStream> stream = std::make_shared<test::MemoryStream>(strand);
    SftpPeer peer;
    Transcript transcript;
    std::optional<SftpSessionAdapter> session;
    test::TempDir dir;
    std::vector<std::uint64_t> reports;
    CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
    // The callback holds this, so a Fixture must stay where it was built. Progress gets a copy of
    // the shared flag, which is why cancel is declared before it; a store through either is seen
    // by both.
    Progress progress{[this](std::uint64_t n) { reports.push_back(n); }, cancel};

    // The peer has to be attached before start(), which waits for the server's side of the
    // handshake. The adapter takes over the session only once that is done.
    explicit Fixture(SftpPeer::Options o = {}, sftp::TransferTuning tuning = {}) : peer(stream, std::move(o)) {
        peer.attach();
        SftpSession s(strand, stream, transcript, 5s);
        auto st = rt.block_on(s.start());
        EXPECT_TRUE(st) << st.error();
        session.emplace(std::move(s), tuning);
    }
    // The session goes while the runtime still runs. Members are destroyed in reverse order, rt
    // last, so without the explicit shutdown its threads could still be working while the stream
    // and the peer are taken down.
    ~Fixture() {
        session.reset();
        rt.shutdown();
    }

    LocalFile local(const std::string& name, LocalFile::Mode mode) {
        auto f = LocalFile::open(dir.path() / name, mode, rt.blocking_executor());
        EXPECT_TRUE(f) << f.error();
        return std::move(*f);
    }
    void write_local(const std::string& name, const Bytes& b) { test::write_file(dir.path() / name, as_text(b)); }
    std::string read_local(const std::string& name) { return test::read_file(dir.path() / name); }

    // The offset is the place in the remote file. The local file is read from its own position, so
    // a caller that resumes has to seek it first. The result counts the bytes of this call, not
    // the size of the file.
    Result<std::uint64_t> upload(const std::string& remote, LocalFile& f, std::uint64_t offset = 0) {
        return rt.block_on(session->upload(remote, f, progress, offset));
    }
    // With an offset, the caller opens the local file for appending, so that the new bytes land
    // behind those already there.
    Result<std::uint64_t> download(const std::string& remote, LocalFile& f, std::uint64_t offset = 0) {
        return rt.block_on(session->download(remote, f, progress, offset));
    }
    // `content` moved once from the start: up from a local file "x" to /r/x, or down from /r/x.
    Result<std::uint64_t> move_whole(bool up, const Bytes& content) {
        if (up) {
            write_local("x", content);
            auto f = local("x", LocalFile::Mode::Read);
            return upload("/r/x", f);
        }
        peer.put_file("/r/x", content);
        auto f = local("x", LocalFile::Mode::WriteTruncate);
        return download("/r/x", f);
    }

    // Keeps the order of arrival, so index i is the i-th request of that type, counted from 0.
    std::vector<SftpPeer::Request> of_type(std::uint8_t type) const {
        std::vector<SftpPeer::Request> out;
        for (const auto& r : peer.requests())
            if (r.type == type) out.push_back(r);
        return out;
    }
    // The handshake is not among these: a transfer without data gives just its own OPEN, FSTAT and
    // CLOSE.
    std::vector<std::uint8_t> types() const {
        std::vector<std::uint8_t> out;
        for (const auto& r : peer.requests()) out.push_back(r.type);
        return out;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& l : transcript.lines()) out.push_back(l.text);
        return out;
    }
};

// Progress comes in steps of at least 256 KiB and ends with the total.
void expect_reports(const std::vector<std::uint64_t>& reports, std::uint64_t total) {
    if (total == 0) {
        EXPECT_TRUE(reports.empty());
        return;
    }
    // An ASSERT in a helper ends only the helper, which is enough to keep back() away from an
    // empty list.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), total);
    // The last report is left out, as it may be a smaller rest. The first one is measured from 0.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
        const std::uint64_t before = i ? reports[i - 1] : 0;
        EXPECT_GE(reports[i] - before, sftp::report_step);
    }
}

TEST(SftpTransferTest, DownloadKeeps64InFlightAndWritesInFileOrder) {
    struct Case {
        std::string_view name;
        sftp::TransferTuning tuning;
    };
    const Case cases[] = {
        {"default batches", {}},
        {"one chunk per local write", {chunk, chunk, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server holds its replies until 64 requests wait, so a client that kept fewer in
        // flight would get no answer.
        Fixture f({.hold = 64}, c.tuning);
        // Three full windows and a rest: 192 whole chunks and one READ of 12345 bytes.
        const Bytes content = random_bytes(3 * 64 * chunk + 12345, 1);
        f.peer.put_file("/r/f", content);
        auto local = f.local("f", LocalFile::Mode::WriteTruncate);
        auto r = f.download("/r/f", local);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, content.size());
        // Replies came newest first in batches of 64; the file still reads in order.
        EXPECT_EQ(f.peer.peak_outstanding(), 64u);
        EXPECT_EQ(f.read_local("f"), as_text(content));
        auto reads = f.of_type(packet::read);
        // Exactly 193: with the size known from FSTAT, no further READ is sent to find the end of
        // the file.
        ASSERT_EQ(reads.size(), 3 * 64 + 1u);
        for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i].offset, i * chunk);
        EXPECT_EQ(reads.back().length, 12345u);  // the last READ asks only for what the size leaves
        expect_reports(f.reports, content.size());
        EXPECT_EQ(f.types().back(), packet::close);
        const std::vector<std::string> first = {f.lines()[1], f.lines()[2]};
        EXPECT_EQ(first, (std::vector<std::string>{"OPEN /r/f read", "FSTAT"}));
        EXPECT_EQ(f.lines().back(), "CLOSE");
    }
}

// Sizes at the edges of the download's two halves (2 MiB each by default), and small files whose
// data the local file keeps in memory: the bytes come out whole and in order either way.
TEST(SftpTransferTest, DownloadOfEverySizeAtTheHalvesEdgesIsWhole) {
    // One half is 64 chunks of 32 KiB. One byte more therefore needs a 65th READ, whose data is
    // all that the second half gets.
    constexpr std::size_t half = 2 * 1024 * 1024;
    struct Case {
        std::string_view name;
        std::size_t size;
        std::size_t keep;  // LocalFile::keep_writes limit, 0: not kept
    };
    const Case cases[] = {
        {"one chunk, kept", chunk, 1024 * 1024},
        {"a small file, kept", 2 * chunk + 5, 1024 * 1024},
        {"a small file, written", 2 * chunk + 5, 0},
        {"one half exactly", half, 0},
        {"one half and a byte", half + 1, 0},
        {"two halves exactly", 2 * half, 0},
        {"larger than what may be kept", 3 * chunk, 2 * chunk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const Bytes content = random_bytes(c.size, 3);
        f.peer.put_file("/r/f", content);
        auto local = f.local("f", LocalFile::Mode::WriteTruncate);
        // Set before the transfer starts. In the last row the limit is two chunks and the file has
        // three, so keeping has to give way in the middle of the download.
        if (c.keep) local.keep_writes(c.keep);
        auto r = f.download("/r/f", local);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, content.size());
        // Data kept in memory need not be on disk before this, so the file is closed before it is
        // read back.
        local.close();
        EXPECT_EQ(f.read_local("f"), as_text(content));
        expect_reports(f.reports, content.size());
    }
}

// The window an upload keeps in flight: one round trip's worth of data at 512 MiB/s, between
// 512 KiB and 64 requests.
TEST(SftpTransferTest, UploadWindowGrowsWithTheRoundTrip) {
    struct Case {
        std::string_view name;
        Clock::duration round_trip;
        sftp::TransferTuning tuning;
        std::size_t requests;
    };
    // With the usual minimum of 512 KiB the lower bound of one request would never show, so this
    // tuning takes the minimum down to a single byte.
    sftp::TransferTuning tiny;
    tiny.upload_window_min = 1;
    // At 512 MiB/s, 1.5 ms carry about 805,000 bytes, or 24.6 chunks of 32 KiB, and the row
    // expects 24: only whole requests count. At 4 ms it would be 65, which the upper limit cuts to
    // 64.
    const Case cases[] = {
        {"loopback", 50us, {}, 16},
        {"up to 1 ms the smallest window", 1ms, {}, 16},
        {"1.5 ms", 1500us, {}, 24},
        {"2 ms", 2ms, {}, 32},
        {"4 ms: all 64", 4ms, {}, 64},
        {"never more than 64", 10min, {}, 64},
        {"a clock that went back", -1ms, {}, 16},
        {"never fewer than one request", 0us, tiny, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ten minute row also covers large numbers: nanoseconds times bytes per second come to
        // about 3.2e20 there, more than 64 bits can hold. A negative round trip has to give the
        // smallest window, not wrap around to a huge one.
        EXPECT_EQ(sftp::upload_window(c.round_trip, c.tuning), c.requests);
    }
}

TEST(SftpTransferTest, UploadKeepsItsWindowInFlight) {
    struct Case {
        std::string_view name;
        sftp::TransferTuning tuning;
        std::size_t window;
    };
    sftp::TransferTuning wide;
    wide.upload_window_min = 4 * 1024 * 1024;  // more than 64 requests carry
    const Case cases[] = {
        {"a short round trip: the smallest window", {}, 16},
        {"a long one: never more than 64", wide, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The server answers only once a whole window waits: a client that kept fewer would stall.
        Fixture f({.hold = c.window, .upload_end = 2 * 64 * chunk + 7}, c.tuning);
        // Makes 128 full WRITEs and one of 7 bytes, so both windows fill at least twice before the
        // short end.
        const Bytes content = random_bytes(2 * 64 * chunk + 7, 2);
        f.write_local("up", content);
        auto local = f.local("up", LocalFile::Mode::Read);
        auto r = f.upload("/r/up", local);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, content.size());
        // Checks the upper side: the held replies already prove that the client reaches the
        // window, this that it never goes beyond it.
        EXPECT_EQ(f.peer.peak_outstanding(), c.window);
        EXPECT_EQ(f.peer.file("/r/up"), content);
        auto opens = f.of_type(packet::open);
        ASSERT_EQ(opens.size(), 1u);
        // The protocol's flags for write (0x02), create (0x08) and truncate (0x10): a fresh upload
        // replaces what was there.
        EXPECT_EQ(opens[0].pflags, 0x1Au);
        auto writes = f.of_type(packet::write);
        ASSERT_EQ(writes.size(), 2 * 64 + 1u);
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].offset, i * chunk);
            EXPECT_EQ(writes[i].length, i + 1 < writes.size() ? chunk : 7u);
        }
        expect_reports(f.reports, content.size());
        EXPECT_EQ(f.types().back(), packet::close);
        EXPECT_EQ(f.lines()[1], "OPEN /r/up write");
    }
}

TEST(SftpTransferTest, ResumeKeepsWhatIsThere) {
    const Bytes content = random_bytes(5 * chunk + 99, 3);
    // Not a multiple of the chunk size, so the requests have to count on from this offset and not
    // from the chunk before it.
    const std::uint64_t at = 2 * chunk + 500;
    {
        SCOPED_TRACE("upload");
        Fixture f({.hold = 64, .upload_end = content.size()});
        Bytes remote(content.begin(), content.begin() + at);
        remote[0] ^= 0xFF;  // the server's prefix stays as it was
        f.peer.put_file("/r/u", remote);
        f.write_local("u", content);
        auto local = f.local("u", LocalFile::Mode::Read);
        // The upload reads from the file's current position. Without this seek the start of the
        // content would be written at the resume offset.
        ASSERT_TRUE(local.seek(at));
        auto r = f.upload("/r/u", local, at);
        ASSERT_TRUE(r) << r.error();
        // Only what was moved now: three chunks less 401 bytes, although the file ends up with
        // five chunks and 99.
        EXPECT_EQ(*r, content.size() - at);
        // The changed first byte has to survive. An upload that began again from 0 would put the
        // original byte back.
        Bytes expected = content;
        expected[0] ^= 0xFF;
        EXPECT_EQ(f.peer.file("/r/u"), expected);
        // Write and create without truncate (0x10), which would have thrown away the part already
        // on the server.
        EXPECT_EQ(f.of_type(packet::open).at(0).pflags, 0x0Au);
        EXPECT_EQ(f.of_type(packet::write).at(0).offset, at);
        EXPECT_EQ(f.lines()[1], "OPEN /r/u resume");
    }
    {
        SCOPED_TRACE("download");
        Fixture f({.hold = 64});
        f.peer.put_file("/r/d", content);
        // The local file holds exactly the first part, and the append mode below makes the
        // download continue at its end.
        f.write_local("d", Bytes(content.begin(), content.begin() + at));
        auto local = f.local("d", LocalFile::Mode::WriteAppend);
        auto r = f.download("/r/d", local, at);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, content.size() - at);
        EXPECT_EQ(f.read_local("d"), as_text(content));
        EXPECT_EQ(f.of_type(packet::read).at(0).offset, at);
    }
}

// A scripted failure in the middle of the pipeline: the first error is the result, and CLOSE is
// sent even when it fails too.
TEST(SftpTransferTest, FirstErrorWinsAndCloseIsAlwaysSent) {
    using Script = std::function<std::optional<Bytes>(const SftpPeer::Request&)>;
    // Builds a script that answers one chosen request with make and refuses every CLOSE; nullopt
    // leaves the request to the peer's normal handling. The captures are copies, because the
    // script runs long after this call has returned.
    auto on = [](std::uint8_t type, std::size_t nth, std::function<Bytes(std::uint32_t)> make) -> Script {
        return [=](const SftpPeer::Request& r) -> std::optional<Bytes> {
            if (r.type == type && r.nth == nth) return make(r.id);
            if (r.type == packet::close) return test::status_packet(r.id, sftp::status::failure, "close failed");
            return std::nullopt;
        };
    };
    // Works in two steps, as the code and text are known now but the request id only when the
    // request arrives.
    auto status = [](std::uint32_t code, std::string msg) {
        return [=](std::uint32_t id) { return test::status_packet(id, code, msg); };
    };
    struct Case {
        std::string_view name;
        bool upload;
        Script script;
        Error error;
    };
    // Request 70 lies beyond the first window of 64, so the pipeline is already refilling when it
    // fails. The number 9999 is never reached by 256 chunks, which leaves the refused CLOSE as the
    // only error. The quota row shows that a general failure gets its kind from the start of its
    // text.
    const Case cases[] = {
        {"write refused", true, on(packet::write, 70, status(sftp::status::permission_denied, "Permission denied")),
         Error(ErrorKind::PermissionDenied, "Permission denied")},
        {"read refused", false, on(packet::read, 70, status(sftp::status::failure, "quota_exceeded: disk full")),
         Error(ErrorKind::QuotaExceeded, "quota_exceeded: disk full")},
        {"read answered with more than asked", false,
         on(packet::read, 5, [](std::uint32_t id) { return test::data_packet(id, Bytes(chunk + 1, 'x')); }),
         Error(ErrorKind::Protocol, "the server sent more data than requested")},
        {"read answered with a handle", false,
         on(packet::read, 5, [](std::uint32_t id) { return test::handle_packet(id, "h"); }),
         Error(ErrorKind::Protocol, "expected data, the server sent packet type 102")},
        {"only the close fails (upload)", true, on(packet::write, 9999, status(0, "")),
         Error(ErrorKind::Protocol, "close failed")},
        {"only the close fails (download)", false, on(packet::read, 9999, status(0, "")),
         Error(ErrorKind::Protocol, "close failed")},
    };
    const Bytes content = random_bytes(4 * 64 * chunk, 4);
    sftp::TransferTuning wide;  // all 64 WRITEs in flight, as the server holds its replies for 64
    wide.upload_window_min = 64 * chunk;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f({.hold = 64, .upload_end = content.size()}, wide);
        f.peer.script(c.script);
        auto r = f.move_whole(c.upload, content);
        ASSERT_FALSE(r);
        // CLOSE fails in each row, so equality here also proves that its error does not replace an
        // earlier one.
        EXPECT_EQ(r.error(), c.error);
        // One CLOSE, with no request after it: the pipeline does not go on sending once the handle
        // is given up.
        EXPECT_EQ(f.of_type(packet::close).size(), 1u);
        EXPECT_EQ(f.types().back(), packet::close);
    }
}

TEST(SftpTransferTest, ReadErrorKeepsTheBytesReceivedBeforeIt) {
    Fixture f({.hold = 8});
    const Bytes content = random_bytes(40 * chunk, 5);
    f.peer.put_file("/r/x", content);
    f.peer.script([](const SftpPeer::Request& r) -> std::optional<Bytes> {
        // Counted from 0, so twenty whole chunks come before the refused READ.
        if (r.type == packet::read && r.nth == 20) return test::status_packet(r.id, sftp::status::failure, "gone");
        return std::nullopt;
    });
    auto local = f.local("x", LocalFile::Mode::WriteTruncate);
    auto r = f.download("/r/x", local);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "gone");
    // The file ends right before the failed chunk. READs 16 to 23 share a group of 8 held replies,
    // so the error can arrive ahead of the answers to 16 to 19, which must still be written; data
    // from behind the gap must not be.
    EXPECT_EQ(f.read_local("x"), as_text(Bytes(content.begin(), content.begin() + 20 * chunk)));
}

TEST(SftpTransferTest, ShortReadContinuesRightAfterIt) {
    Fixture f({.hold = 64});
    const Bytes content = random_bytes(100 * chunk, 6);
    f.peer.put_file("/r/x", content);
    f.peer.script([&](const SftpPeer::Request& r) -> std::optional<Bytes> {
        // The fourth READ, at three chunks, gets only the first half of what it asked for.
        if (r.type == packet::read && r.nth == 3)
            return test::data_packet(r.id, proto::ByteView(content.data() + r.offset, chunk / 2));
        return std::nullopt;
    });
    auto local = f.local("x", LocalFile::Mode::WriteTruncate);
    auto r = f.download("/r/x", local);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, content.size());
    // READs behind the short one were already in flight, and their data must not be joined on
    // after the half chunk. Random content would show such a slip.
    EXPECT_EQ(f.read_local("x"), as_text(content));
    // 64 READs went out, then one more after each of the three full replies before the short
    // one; the next READ asks for what follows the half chunk.
    auto reads = f.of_type(packet::read);
    // Index 66 is the last of the 67 READs sent before the short reply is handled, and index 68 is
    // the highest one looked at below.
    ASSERT_GT(reads.size(), 68u);
    EXPECT_EQ(reads[66].offset, 66 * chunk);
    EXPECT_EQ(reads[67].offset, 3 * chunk + chunk / 2);
    // From here on the offsets run on from the half chunk, so ranges that earlier READs had
    // covered are asked for again.
    EXPECT_EQ(reads[68].offset, 4 * chunk + chunk / 2);
}

TEST(SftpTransferTest, UnknownSizeReadsToEndOfFile) {
    // Without a size from FSTAT the client cannot tell which READ is the last, so the end has to
    // come from the server. The content is longer than one window and ends in a piece of 3 bytes.
    Fixture f({.hold = 64, .fstat_has_size = false});
    const Bytes content = random_bytes(70 * chunk + 3, 7);
    f.peer.put_file("/r/x", content);
    auto local = f.local("x", LocalFile::Mode::WriteTruncate);
    auto r = f.download("/r/x", local);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(f.read_local("x"), as_text(content));
}

TEST(SftpTransferTest, EmptyFiles) {
    {
        SCOPED_TRACE("upload: OPEN and CLOSE, no WRITE, no report");
        Fixture f;
        f.write_local("e", {});
        auto local = f.local("e", LocalFile::Mode::Read);
        auto r = f.upload("/r/e", local);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, 0u);
        // No FSTAT either: an upload does not ask the server for the size.
        EXPECT_EQ(f.types(), (std::vector<std::uint8_t>{packet::open, packet::close}));
        EXPECT_TRUE(f.reports.empty());
        // The file exists although no WRITE was sent, as the OPEN alone creates it.
        EXPECT_EQ(f.peer.file("/r/e"), Bytes{});
    }
    for (std::uint64_t offset : {0u, 10u}) {
        SCOPED_TRACE("download from " + std::to_string(offset) + ": no READ");
        Fixture f;
        // The remote file is exactly as long as the offset. At 0 it is empty and at 10 it is
        // already complete, so nothing is left to read in either case.
        f.peer.put_file("/r/e", Bytes(offset, 'a'));
        auto local = f.local("e", LocalFile::Mode::WriteAppend);
        auto r = f.download("/r/e", local, offset);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, 0u);
        EXPECT_EQ(f.types(), (std::vector<std::uint8_t>{packet::open, packet::fstat, packet::close}));
    }
}

TEST(SftpTransferTest, UploadCancelledBeforeItStartsOpensNothing) {
    Fixture f;
    f.peer.put_file("/r/keep", Bytes(10, 'k'));
    f.write_local("x", Bytes(10, 'x'));
    auto local = f.local("x", LocalFile::Mode::Read);
    f.cancel->store(true);
    auto r = f.upload("/r/keep", local);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::Cancelled, "the transfer was cancelled"));
    // Not even an OPEN may go out, since opening for a fresh upload would empty the file that is
    // already there.
    EXPECT_TRUE(f.peer.requests().empty());
    EXPECT_EQ(f.peer.file("/r/keep"), Bytes(10, 'k'));
}

TEST(SftpTransferTest, CancelInTheMiddleClosesTheHandle) {
    const Bytes content = random_bytes(200 * chunk, 8);
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        // The last argument sets local writes of one chunk, so progress is counted in small steps
        // and the first report comes early in the 200 chunks.
        Fixture f({.hold = 8, .upload_end = content.size()}, {chunk, chunk, 0});
        // The first report sets the flag, so the cancellation arrives with requests still in
        // flight.
        f.progress.report = [&f](std::uint64_t) { f.cancel->store(true); };
        auto r = f.move_whole(upload, content);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
        EXPECT_EQ(f.types().back(), packet::close);
        // The whole content needs 200 requests. Fewer than 100 shows that the transfer stopped
        // early instead of finishing first and then reporting the cancellation.
        EXPECT_LT(f.of_type(upload ? packet::write : packet::read).size(), 100u);
    }
}

TEST(SftpTransferTest, LocalFileFailures) {
    {
        SCOPED_TRACE("upload from something that cannot be read");
        Fixture f;
        // On Linux a directory can be opened for reading but not read, so the failure comes from
        // the first read and not from the open.
        std::filesystem::create_directory(f.dir.path() / "folder");
        auto local = f.local("folder", LocalFile::Mode::Read);
        auto r = f.upload("/r/x", local);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Io);
        EXPECT_TRUE(r.error().message.starts_with("reading the file to upload failed: ")) << r.error().message;
        // The remote file was already open when the local read failed, so its handle has to be
        // closed on this path too.
        EXPECT_EQ(f.types().back(), packet::close);
    }
    {
        SCOPED_TRACE("download into a file open only for reading");
        Fixture f;
        f.peer.put_file("/r/x", Bytes(3 * chunk, 'z'));
        // The file has to exist, as the mode below opens it only for reading. The open then
        // succeeds and the failure comes with the first local write.
        f.write_local("x", {});
        auto local = f.local("x", LocalFile::Mode::Read);
        auto r = f.download("/r/x", local);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Io);
        EXPECT_TRUE(r.error().message.starts_with("writing the download failed: ")) << r.error().message;
        EXPECT_EQ(f.types().back(), packet::close);
    }
}

}  // namespace
}  // namespace olvex
