// The SFTP upload and download streams: up to 64 requests of 32 KiB in flight on one handle (an
// upload keeps fewer when the round trip is short, see `upload_window`), retired oldest first, so
// a download writes its local file in file order however the server orders its replies. The
// handle is closed whatever happens, and the first error is the result.

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frame allocator once its
// aligned_new is inlined into a large coroutine; the frame's own new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/raw_buffer.hpp"
#include "core/sftp/session_adapter.hpp"

namespace olvex {

namespace {

namespace flag = proto::open_flag;

void report(Progress& progress, std::uint64_t count) {
    if (progress.report) progress.report(count);
}

// A local file step on the blocking pool while the stream goes on without it; its end, back on
// the stream's executor, wakes the stream.
struct DiskStep {
    bool busy = false;
    Result<std::size_t> result = std::size_t{0};
};

template <class F>
void on_pool(const LocalFile& file, const std::shared_ptr<DiskStep>& step, std::shared_ptr<sftp::Shared> shared,
             asio::any_io_executor home, F fn) {
    step->busy = true;
    asio::post(file.blocking_executor(), [fn = std::move(fn), step, shared = std::move(shared),
                                          home = std::move(home)]() mutable {
        Result<std::size_t> r = fn();
        asio::post(home, [step, shared, r = std::move(r)]() mutable {
            step->result = std::move(r);
            step->busy = false;
            shared->stream_wake();
        });
    });
}

// Waits until the disk step is over (the stream must be open: its wake-ups end the wait).
Task<void> disk_idle(sftp::Shared& shared, const DiskStep& step) {
    while (step.busy) co_await shared.stream_wait();
}

// Ends the stream when the transfer leaves by any way: the buffers its READs point into go with
// the transfer, so nothing may be placed into them after it.
struct StreamGuard {
    SftpSession& session;
    ~StreamGuard() { session.stream_end(); }
};

Status expect_ok_reply(std::uint8_t type, const proto::Bytes& payload) {
    if (type != proto::packet::status) return sftp::expect_ok(sftp::Reply{type, payload});
    auto st = sftp::parse_status(payload);
    if (!st) return fail(st.error());
    if (st->first != sftp::status::ok) return fail(sftp::status_error(st->first, st->second));
    return {};
}

std::size_t batch_size(std::size_t tuned, std::optional<std::uint64_t> left) {
    std::size_t cap = std::max(tuned / sftp::chunk_size, std::size_t{1}) * sftp::chunk_size;
    // A small file needs no more than itself (folders of small files would allocate megabytes each).
    if (left && *left < cap)
        cap = static_cast<std::size_t>(std::max<std::uint64_t>((*left + sftp::chunk_size - 1) / sftp::chunk_size, 1) *
                                       sftp::chunk_size);
    return cap;
}

}  // namespace

namespace sftp {

std::size_t upload_window(Clock::duration round_trip, const TransferTuning& tuning) {
    using namespace std::chrono;
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(duration_cast<microseconds>(round_trip).count(), 0));
    const std::uint64_t cap = max_in_flight * chunk_size;
    // Compared before multiplying: a round trip of minutes must not overflow.
    const std::uint64_t need = us >= cap * 1'000'000 / std::max<std::uint64_t>(tuning.upload_window_rate, 1)
                                   ? cap
                                   : us * tuning.upload_window_rate / 1'000'000;
    const std::uint64_t bytes = std::min(cap, std::max<std::uint64_t>(need, tuning.upload_window_min));
    return std::max<std::size_t>(static_cast<std::size_t>(bytes / chunk_size), 1);
}

}  // namespace sftp

Task<Result<std::uint64_t>> SftpSessionAdapter::upload(std::string remote, LocalFile& file, Progress& progress,
                                                        std::uint64_t offset) {
    co_return co_await start_upload(std::move(remote), file, progress, offset, std::nullopt);
}

Task<Result<std::uint64_t>> SftpSessionAdapter::upload_then_set_mtime(std::string remote, LocalFile& file,
                                                                       Progress& progress, std::uint64_t offset,
                                                                       std::int64_t unix_seconds) {
    co_return co_await start_upload(std::move(remote), file, progress, offset, unix_seconds);
}

Task<Result<std::uint64_t>> SftpSessionAdapter::start_upload(std::string remote, LocalFile& file, Progress& progress,
                                                              std::uint64_t offset, std::optional<std::int64_t> mtime) {
    if (auto ok = check_sendable_path(remote); !ok) co_return fail(std::move(ok.error()));
    // Before OPEN: opening an overwrite truncates the remote file, which a transfer cancelled
    // before its first byte must not do.
    if (auto st = progress.check(); !st) co_return fail(std::move(st.error()));
    // The stream runs where the connection's pump runs, so its requests go into the transport's
    // output with no hop per packet.
    co_return co_await asio::co_spawn(session_.executor(), upload_here(std::move(remote), file, progress, offset, mtime),
                                      asio::use_awaitable);
}

Task<Result<std::uint64_t>> SftpSessionAdapter::upload_here(std::string remote, LocalFile& file, Progress& progress,
                                                             std::uint64_t offset, std::optional<std::int64_t> mtime) {
    const bool resume = offset > 0;
    // No APPEND on resume: WRITE carries its offset, and servers differ in how APPEND treats it.
    const std::uint32_t pflags = resume ? (flag::write | flag::creat) : (flag::write | flag::creat | flag::trunc);
    const auto asked = Clock::now();
    auto handle = co_await session_.open(remote, pflags, resume ? "resume" : "write");
    if (!handle) co_return fail(std::move(handle.error()));
    const std::size_t window = sftp::upload_window(Clock::now() - asked, tuning_);

    static constexpr std::string_view reading = "reading the file to upload failed";
    auto home = co_await asio::this_coro::executor;
    auto shared = session_.shared_state();
    const std::size_t cap = batch_size(tuning_.read_batch, std::nullopt);
    // Two batches: WRITEs are built from one while the next is read on the pool.
    RawBuffer batch[2];
    std::size_t len[2] = {0, 0};
    int f = 0;
    std::size_t pos = 0;
    bool last = false;  // batch f is the file's last
    auto disk = std::make_shared<DiskStep>();
    std::uint64_t write_offset = offset;
    std::uint64_t acknowledged = 0;
    std::uint64_t last_reported = 0;
    sftp::Streamed front;

    Status ok;
    batch[0].resize(cap);
    if (auto got = co_await file.read_full(batch[0], reading); !got) {
        ok = fail(std::move(got.error()));
    } else {
        len[0] = *got;
        last = len[0] < cap;
    }
    StreamGuard guard{session_};
    if (ok) ok = session_.stream_begin();
    auto read_ahead = [&] {
        auto& next = batch[1 - f];
        next.resize(cap);
        on_pool(file, disk, shared, home, [&file, span = std::span<char>(next)] { return file.read_full_now(span, reading); });
    };
    if (ok && !last) read_ahead();

    while (ok) {
        if (auto st = progress.check(); !st) {
            ok = std::move(st);
            break;
        }
        while (ok && session_.stream().stream_in_flight() < window) {
            if (pos == len[f]) {
                if (last || disk->busy) break;
                if (!disk->result) {
                    ok = fail(std::move(disk->result.error()));
                    break;
                }
                // The batch just sent is all in the transport's output: it takes the next read.
                f = 1 - f;
                len[f] = *disk->result;
                pos = 0;
                last = len[f] < cap;
                if (!last) read_ahead();
                continue;
            }
            const std::size_t n = std::min(sftp::chunk_size, len[f] - pos);
            const auto* data = reinterpret_cast<const std::uint8_t*>(batch[f].data() + pos);
            ok = session_.stream_write(*handle, write_offset, proto::ByteView(data, n));
            write_offset += n;
            pos += n;
        }
        if (!ok) break;
        auto state = session_.stream().stream_front(front);
        if (!state) {
            ok = fail(std::move(state.error()));
            break;
        }
        if (*state == sftp::Front::empty && pos == len[f] && last) break;  // all sent and acknowledged
        if (*state != sftp::Front::answered) {
            co_await shared->stream_wait();
            continue;
        }
        ok = expect_ok_reply(front.type, front.payload);
        if (!ok) break;
        acknowledged += front.length;
        if (acknowledged - last_reported >= sftp::report_step) {
            last_reported = acknowledged;
            report(progress, last_reported);
        }
    }
    session_.stream().stream_drop();
    co_await disk_idle(*shared, *disk);
    session_.stream_end();
    if (ok && acknowledged != last_reported) report(progress, acknowledged);

    // Whatever happened, the handle goes; replies still outstanding are dropped unread.
    if (!ok || !mtime) {
        auto closed = co_await session_.close_handle(std::move(*handle));
        if (!ok) co_return fail(std::move(ok.error()));
        if (!closed) co_return fail(std::move(closed.error()));
        co_return acknowledged;
    }
    // All the data is acknowledged: the time goes out behind the CLOSE, and the server answers
    // both in one turn. The time's answer only matters to the transcript.
    session_.transcript().info("CLOSE");
    auto close_sent = co_await session_.send(proto::packet::close, [&](proto::Writer& w) { w.bytes(*handle); });
    if (!close_sent) co_return fail(std::move(close_sent.error()));
    auto time_sent = co_await send_mtime(remote, *mtime);
    auto closed = co_await session_.await_reply(std::move(*close_sent));
    if (time_sent) (void)co_await session_.await_reply(std::move(*time_sent));
    if (!closed) co_return fail(std::move(closed.error()));
    if (auto st = sftp::expect_ok(*closed); !st) co_return fail(std::move(st.error()));
    co_return acknowledged;
}

Task<Result<std::uint64_t>> SftpSessionAdapter::download(std::string remote, LocalFile& file, Progress& progress,
                                                          std::uint64_t offset) {
    if (auto ok = check_sendable_path(remote); !ok) co_return fail(std::move(ok.error()));
    co_return co_await asio::co_spawn(session_.executor(), download_here(std::move(remote), file, progress, offset),
                                      asio::use_awaitable);
}

Task<Result<std::uint64_t>> SftpSessionAdapter::download_here(std::string remote, LocalFile& file,
                                                               Progress& progress, std::uint64_t offset) {
    auto handle = co_await session_.open(remote, flag::read, "read");
    if (!handle) co_return fail(std::move(handle.error()));

    Status ok;
    std::optional<std::uint64_t> size;
    if (auto attrs = co_await session_.fstat(*handle)) {
        size = attrs->size;
    } else if (attrs.error().is_lost_connection()) {
        ok = fail(std::move(attrs.error()));
    }
    // Any other FSTAT failure only leaves the size unknown: reading goes on to the end of file.

    static constexpr std::string_view write_failure = "writing the download failed";
    auto home = co_await asio::this_coro::executor;
    auto shared = session_.shared_state();
    std::optional<std::uint64_t> left;
    if (size) left = *size > offset ? *size - offset : 0;
    // Room for the whole window in each half, whatever the write batch.
    const std::size_t cap = batch_size(std::max(tuning_.write_batch, sftp::max_in_flight * sftp::chunk_size), left);
    // Two halves: READs place their data straight into one (and into the other once it is free)
    // while what came in order goes to the disk on the pool. Both fill in file order.
    RawBuffer batch[2];
    batch[0].resize(cap);
    int f = 0;
    std::uint64_t base = offset;      // the file offset of batch[f]'s first byte
    std::uint64_t received = offset;  // everything before came, in order
    std::uint64_t next = offset;      // the next offset to ask for
    std::uint64_t queued = offset;    // everything before is written or being written
    std::uint64_t written = offset;   // everything before is in the local file
    std::uint64_t last_reported = 0;
    bool writing = false;             // a write is on the pool
    int writing_half = 0;
    std::uint64_t writing_end = 0;
    bool write_failed = false;
    auto disk = std::make_shared<DiskStep>();
    sftp::Streamed front;

    auto write_done = [&]() -> Status {
        if (!writing || disk->busy) return {};
        writing = false;
        if (!disk->result) {
            write_failed = true;
            return fail(std::move(disk->result.error()));
        }
        written = writing_end;
        if (written - offset - last_reported >= sftp::report_step) {
            last_reported = written - offset;
            report(progress, last_reported);
        }
        return {};
    };
    // Writes [queued, to) of batch[f] on the pool; the disk is idle.
    auto start_write = [&](std::uint64_t to) {
        writing = true;
        writing_half = f;
        writing_end = to;
        std::span<const char> span(batch[f].data() + (queued - base), to - queued);
        queued = to;
        if (file.keeps(span.size())) {
            // Kept in memory for now: done at once, with no trip to the pool.
            if (auto st = file.write_all_now(span, write_failure); !st) disk->result = fail(std::move(st.error()));
            else disk->result = span.size();
            return;
        }
        on_pool(file, disk, shared, home, [&file, span]() -> Result<std::size_t> {
            if (auto st = file.write_all_now(span, write_failure); !st) return fail(std::move(st.error()));
            return span.size();
        });
    };
    auto bytes_at = [&](RawBuffer& b, std::uint64_t at) { return reinterpret_cast<std::uint8_t*>(b.data() + at); };

    StreamGuard guard{session_};
    if (ok) ok = session_.stream_begin();
    while (ok) {
        if (auto st = progress.check(); !st) {
            ok = std::move(st);
            break;
        }
        if (ok = write_done(); !ok) break;
        while (session_.stream().stream_in_flight() < sftp::max_in_flight && !(size && next >= *size)) {
            // A request never straddles the two halves.
            std::uint8_t* dest = nullptr;
            std::uint64_t room = 0;
            if (next < base + cap) {
                dest = bytes_at(batch[f], next - base);
                room = base + cap - next;
            } else if (!(writing && writing_half != f) && next < base + 2 * cap) {
                auto& other = batch[1 - f];
                if (other.size() != cap) other.resize(cap);
                dest = bytes_at(other, next - base - cap);
                room = base + 2 * cap - next;
            } else {
                break;
            }
            std::uint64_t want = std::min<std::uint64_t>(sftp::chunk_size, room);
            if (size) want = std::min(want, *size - next);
            ok = session_.stream_read(*handle, next, static_cast<std::uint32_t>(want), dest);
            if (!ok) break;
            next += want;
        }
        if (!ok) break;
        auto state = session_.stream().stream_front(front);
        if (!state) {
            ok = fail(std::move(state.error()));
            break;
        }
        if (*state == sftp::Front::empty) break;  // nothing more to ask for
        if (*state == sftp::Front::waiting) {
            // Write what is held while the server is still busy; the window stays full meanwhile.
            if (!writing && received > queued && received - queued >= tuning_.write_batch_min) start_write(received);
            co_await shared->stream_wait();
            continue;
        }
        if (front.type == proto::packet::status) {
            auto st = sftp::parse_status(front.payload);
            if (!st) {
                ok = fail(std::move(st.error()));
            } else if (st->first != sftp::status::eof) {
                ok = fail(sftp::status_error(st->first, st->second));
            }
            break;  // end of file, or the error
        }
        if (front.type != proto::packet::data) {
            ok = fail(sftp::unexpected(sftp::Reply{front.type, front.payload}, "data"));
            break;
        }
        if (!front.placed) {
            // Not placed: malformed, or more than asked for.
            proto::Reader r(front.payload);
            auto data = r.bytes();
            ok = data ? fail(ErrorKind::Protocol, "the server sent more data than requested")
                      : fail(data.error().to_error());
            break;
        }
        const std::uint32_t n = front.got;
        if (n == 0) break;  // end of file
        received = front.offset + n;
        if (n < front.length) {
            // A short read: what is in flight behind it asked for the wrong offsets. Drop it and
            // go on right after the bytes received.
            session_.stream().stream_drop();
            next = received;
        }
        if (received == base + cap && !(size && received >= *size)) {
            // This half is full: the rest of it goes to the disk, and the other half fills. (A
            // half that ends the file is written once the stream is over.)
            co_await disk_idle(*shared, *disk);
            if (ok = write_done(); !ok) break;
            if (received > queued) start_write(received);
            f = 1 - f;
            base += cap;
            if (batch[f].size() != cap) batch[f].resize(cap);
        } else if (!writing && received - queued >= tuning_.write_batch) {
            start_write(received);
        }
    }
    // Nothing more is placed into the batches; replies still outstanding are dropped unread.
    session_.stream().stream_drop();
    co_await disk_idle(*shared, *disk);
    if (auto st = write_done(); !st && ok) ok = std::move(st);
    session_.stream_end();

    // Bytes received in order are good even when the transfer failed later: keep them, so a
    // resume starts after them.
    if (!write_failed && received > queued) {
        // A small file that came whole into its batch: the batch itself is kept, uncopied.
        Status st;
        if (queued != base || !file.keep_buffer(batch[f], received - queued, write_failure))
            st = co_await file.write_all(std::span<const char>(batch[f].data() + (queued - base), received - queued),
                                         write_failure);
        if (st) {
            written = received;
        } else if (ok) {
            ok = std::move(st);
        }
    }
    const std::uint64_t moved = written - offset;
    if (ok && moved != last_reported) report(progress, moved);

    auto closed = co_await session_.close_handle(std::move(*handle));
    if (!ok) co_return fail(std::move(ok.error()));
    if (!closed) co_return fail(std::move(closed.error()));
    co_return moved;
}

}  // namespace olvex
