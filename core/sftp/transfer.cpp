// The SFTP upload and download streams: up to 64 requests of 32 KiB in flight on one handle (an
// upload keeps fewer when the round trip is short, see `upload_window`), retired oldest first, so
// a download writes its local file in file order however the server orders its replies. The
// handle is closed whatever happens, and the first error is the result.

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frame allocator once its
// aligned_new is inlined into a large coroutine; the frame's own new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <deque>
#include <optional>
#include <span>

#include "core/base/raw_buffer.hpp"
#include "core/sftp/session_adapter.hpp"

namespace olvex {

namespace {

namespace flag = proto::open_flag;

void report(Progress& progress, std::uint64_t count) {
    if (progress.report) progress.report(count);
}

// One READ in flight.
struct PendingRead {
    sftp::ReplyReceiver rx;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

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
    if (auto ok = check_sendable_path(remote); !ok) co_return fail(std::move(ok.error()));
    // Before OPEN: opening an overwrite truncates the remote file, which a transfer cancelled
    // before its first byte must not do.
    if (auto st = progress.check(); !st) co_return fail(std::move(st.error()));

    const bool resume = offset > 0;
    // No APPEND on resume: WRITE carries its offset, and servers differ in how APPEND treats it.
    const std::uint32_t pflags = resume ? (flag::write | flag::creat) : (flag::write | flag::creat | flag::trunc);
    const auto asked = Clock::now();
    auto handle = co_await session_.open(remote, pflags, resume ? "resume" : "write");
    if (!handle) co_return fail(std::move(handle.error()));
    const std::size_t window = sftp::upload_window(Clock::now() - asked, tuning_);

    sftp::InFlightWrite writes;
    Status ok;
    std::uint64_t write_offset = offset;
    std::uint64_t last_reported = 0;
    RawBuffer batch(std::max(tuning_.read_batch, sftp::chunk_size));
    std::size_t pos = 0;
    std::size_t len = 0;
    bool at_end = false;

    for (;;) {
        if (auto st = progress.check(); !st) {
            ok = std::move(st);
            break;
        }
        if (pos == len && !at_end) {
            auto got = co_await file.read_full(batch, "reading the file to upload failed");
            if (!got) {
                ok = fail(std::move(got.error()));
                break;
            }
            len = *got;
            pos = 0;
            at_end = len < batch.size();
        }
        const std::size_t n = std::min(sftp::chunk_size, len - pos);
        if (n == 0) break;
        while (writes.queue.size() >= window && ok) ok = co_await session_.await_ok(writes);
        if (!ok) break;
        const auto* data = reinterpret_cast<const std::uint8_t*>(batch.data() + pos);
        auto rx = co_await session_.start_write(*handle, write_offset, proto::ByteView(data, n));
        if (!rx) {
            ok = fail(std::move(rx.error()));
            break;
        }
        writes.queue.emplace_back(std::move(*rx), n);
        write_offset += n;
        pos += n;
        if (writes.acknowledged - last_reported >= sftp::report_step) {
            last_reported = writes.acknowledged;
            report(progress, last_reported);
        }
        if (pos == len && at_end) break;
    }
    while (ok && !writes.queue.empty()) {
        if (auto st = progress.check(); !st) {
            ok = std::move(st);
            break;
        }
        ok = co_await session_.await_ok(writes);
    }
    if (ok && writes.acknowledged != last_reported) report(progress, writes.acknowledged);

    // Whatever happened, the handle goes; replies still outstanding are dropped unread.
    auto closed = co_await session_.close_handle(std::move(*handle));
    if (!ok) co_return fail(std::move(ok.error()));
    if (!closed) co_return fail(std::move(closed.error()));
    co_return writes.acknowledged;
}

Task<Result<std::uint64_t>> SftpSessionAdapter::download(std::string remote, LocalFile& file, Progress& progress,
                                                          std::uint64_t offset) {
    if (auto ok = check_sendable_path(remote); !ok) co_return fail(std::move(ok.error()));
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

    std::deque<PendingRead> queue;
    std::uint64_t next = offset;
    std::uint64_t written = 0;
    std::uint64_t last_reported = 0;
    // Received bytes, in file order, not yet written to the local file.
    RawBuffer held;
    held.reserve(tuning_.write_batch + sftp::chunk_size);
    bool write_failed = false;

    auto write_held = [&]() -> Task<Status> {
        if (held.empty()) co_return Status{};
        auto st = co_await file.write_all(held, "writing the download failed");
        if (!st) {
            write_failed = true;
            co_return st;
        }
        written += held.size();
        held.clear();
        if (written - last_reported >= sftp::report_step) {
            last_reported = written;
            report(progress, written);
        }
        co_return Status{};
    };

    while (ok) {
        if (auto st = progress.check(); !st) {
            ok = std::move(st);
            break;
        }
        while (queue.size() < sftp::max_in_flight && !(size && next >= *size)) {
            const auto want = static_cast<std::uint32_t>(size ? std::min<std::uint64_t>(sftp::chunk_size, *size - next)
                                                               : sftp::chunk_size);
            auto rx = co_await session_.start_read(*handle, next, want);
            if (!rx) {
                ok = fail(std::move(rx.error()));
                break;
            }
            queue.push_back(PendingRead{std::move(*rx), next, want});
            next += want;
        }
        if (!ok || queue.empty()) break;

        // Write what is held while the server is still busy, or once the batch is full; the window
        // stays full meanwhile, so the server never waits for the disk.
        if (held.size() >= tuning_.write_batch ||
            (held.size() >= tuning_.write_batch_min && !queue.front().rx.channel->ready())) {
            if (auto st = co_await write_held(); !st) {
                ok = std::move(st);
                break;
            }
        }

        PendingRead front = std::move(queue.front());
        queue.pop_front();
        auto reply = co_await session_.await_reply(std::move(front.rx));
        if (!reply) {
            ok = fail(std::move(reply.error()));
            break;
        }
        if (reply->type == proto::packet::status) {
            auto st = sftp::parse_status(reply->payload);
            if (!st) {
                ok = fail(std::move(st.error()));
            } else if (st->first != sftp::status::eof) {
                ok = fail(sftp::status_error(st->first, st->second));
            }
            break;  // end of file, or the error
        }
        if (reply->type != proto::packet::data) {
            ok = fail(sftp::unexpected(*reply, "data"));
            break;
        }
        proto::Reader r(reply->payload);
        auto data = r.bytes();
        if (!data) {
            ok = fail(data.error().to_error());
            break;
        }
        if (data->size() > front.length) {
            ok = fail(ErrorKind::Protocol, "the server sent more data than requested");
            break;
        }
        if (data->empty()) break;  // end of file
        held.insert(held.end(), reinterpret_cast<const char*>(data->data()),
                    reinterpret_cast<const char*>(data->data()) + data->size());
        if (data->size() < front.length) {
            // A short read: what is in flight behind it asked for the wrong offsets. Drop it and
            // go on right after the bytes received.
            queue.clear();
            next = front.offset + data->size();
        }
    }
    queue.clear();  // anything still outstanding is dropped unread

    // Bytes received in order are good even when the transfer failed later: keep them, so a
    // resume starts after them.
    if (!write_failed) {
        if (auto st = co_await write_held(); !st && ok) ok = std::move(st);
    }
    if (ok && written != last_reported) report(progress, written);

    auto closed = co_await session_.close_handle(std::move(*handle));
    if (!ok) co_return fail(std::move(ok.error()));
    if (!closed) co_return fail(std::move(closed.error()));
    co_return written;
}

}  // namespace olvex
