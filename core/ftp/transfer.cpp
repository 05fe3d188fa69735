#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/base/raw_buffer.hpp"
#include "core/ftp/session_adapter.hpp"
#include "core/runtime/runtime.hpp"

namespace olvex {

namespace {

using Bytes = RawBuffer;

// Whether the body of a transfer can run on the blocking pool: always on a plain connection, on
// TLS once the session reads and writes the socket itself.
bool on_pool(FtpStream& data) {
    if (data.is_tls()) return data.go_direct();
    boost::system::error_code ec;
    data.socket().native_non_blocking(true, ec);
    return !ec;
}

void report(Progress& progress, std::uint64_t bytes) {
    if (progress.report) progress.report(bytes);
}

Task<Result<std::size_t>> read_local(LocalFile& file, Bytes& buffer) {
    co_return co_await file.read_full(std::span<char>(buffer), "reading the file to upload");
}

Task<Status> write_local(LocalFile& file, const Bytes& buffer, std::size_t n) {
    co_return co_await file.write_all(std::span<const char>(buffer.data(), n), "writing the download");
}

Task<Status> send(FtpStream& data, const Bytes& buffer, std::size_t n, Clock::duration limit) {
    auto ec = co_await with_timeout(data.write_all(asio::buffer(buffer.data(), n)), limit);
    if (!ec) co_return fail(ErrorKind::Timeout, "the upload stalled");
    if (*ec) co_return fail(Error::network("sending the upload", *ec));
    co_return Status{};
}

// Whether more bytes can be read at once, without waiting for the server.
bool more_waiting(FtpStream& data) {
    if (data.is_tls() && SSL_pending(data.ssl()) > 0) return true;
    boost::system::error_code ec;
    return data.socket().available(ec) > 0 && !ec;
}

struct Fill {
    std::size_t bytes = 0;
    bool ended = false;  // the server closed the data connection: the data is complete
};

// Reads into `buffer` until it is full, the data ends, or nothing more is waiting: one read at
// least, each within `limit`. Fewer, larger local writes that way, and a slow server's bytes
// still reach the file (and the progress) as they come.
Task<Result<Fill>> receive(FtpStream& data, Bytes& buffer, Clock::duration limit) {
    Fill fill;
    while (fill.bytes < buffer.size()) {
        auto r = co_await with_timeout(data.read_some(asio::buffer(buffer.data() + fill.bytes, buffer.size() - fill.bytes)),
                                       limit);
        if (!r) co_return fail(ErrorKind::Timeout, "the download stalled");
        auto [ec, n] = *r;
        fill.bytes += n;
        // A TLS data connection that ends without close_notify has still delivered everything;
        // the final reply on the control connection decides whether the transfer was whole.
        if (ec == asio::error::eof || is_clean_end(ec, data.is_tls()) || (!ec && n == 0)) {
            fill.ended = true;
            break;
        }
        if (ec) co_return fail(Error::network("reading the download", ec));
        if (!more_waiting(data)) break;
    }
    co_return fill;
}

// The body of a transfer runs on the blocking pool, in passes: one thread reads the file and
// sends (or receives and writes), so each piece is still in that core's cache when it is used
// again. On loopback this halves the CPU of reading on one thread and sending from another, and
// it keeps up with the fastest servers. The socket is non-blocking.
//
// A transfer's passes follow each other on one pool thread (`run_on_thread`), and progress and the
// cancel flag are seen between them. A sending pass waits for room in the socket itself, as a
// blocking sender would, and lasts `pass_time` or `pass_bytes` at most; a receiving pass ends when
// the socket is empty, or after `pass_bytes`, and the socket is waited for between passes.
constexpr auto pass_time = std::chrono::milliseconds(100);
constexpr std::size_t pass_bytes = 2 * 1024 * 1024;

// Over TLS the session reads and writes the socket itself (FtpStream::go_direct); nothing else
// touches the SSL object or the socket while a pass runs, because the strand waits for it.
struct Wire {
    int socket = -1;
    SSL* ssl = nullptr;  // none on a plain connection
};

// Why a pass stopped early.
enum class Stop : std::uint8_t { None, WantWrite, WantRead, Ended };

struct Pass {
    std::size_t moved = 0;
    Stop stop = Stop::None;
    std::optional<Error> file_error;      // a failed read or write of the local file
    boost::system::error_code net_error;  // a failed send or receive
};

boost::system::error_code system_error(int err) {
    return {err, boost::system::system_category()};
}

// The error of a failed SSL_read or SSL_write, on the thread that made the call (OpenSSL keeps
// its error queue per thread).
boost::system::error_code tls_error(int code) {
    unsigned long err = ERR_get_error();
    if (code == SSL_ERROR_SYSCALL && err == 0) return errno != 0 ? system_error(errno) : asio::error::eof;
    if (err == 0) return asio::error::connection_aborted;
    return {static_cast<int>(err), asio::error::get_ssl_category()};
}

// The bytes sent, or -1 with `pass.stop` or `pass.net_error` set.
ssize_t send_some(const Wire& wire, const char* data, std::size_t size, Pass& pass) {
    if (!wire.ssl) {
        for (;;) {
            ssize_t n = ::send(wire.socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) pass.stop = Stop::WantWrite;
            else pass.net_error = system_error(errno);
            return -1;
        }
    }
    ERR_clear_error();
    // One record at most per call (the engine set partial writes); a retry after "want" repeats
    // the same bytes, as OpenSSL asks.
    int n = SSL_write(wire.ssl, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (n > 0) return n;
    switch (int code = SSL_get_error(wire.ssl, n)) {
        case SSL_ERROR_WANT_WRITE: pass.stop = Stop::WantWrite; break;
        case SSL_ERROR_WANT_READ: pass.stop = Stop::WantRead; break;
        default: pass.net_error = tls_error(code); break;
    }
    return -1;
}

// An upload's file side: pieces of 64 KiB, small enough to stay in the cache until sent.
struct Sender {
    RawBuffer piece = RawBuffer(64 * 1024);
    std::size_t head = 0;  // piece[head, tail) is read and not sent yet
    std::size_t tail = 0;
    bool file_ended = false;
};

// Waits until the socket is ready for `events` (POLLOUT: it takes more; POLLIN: it has more) or
// `deadline` passes; false when it passed first.
bool wait_ready(int socket, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p {socket, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
        if (r > 0) return true;  // ready, or an error that the next call reports
        if (r < 0 && errno != EINTR) return false;
    }
}

Pass send_pass(Sender& sender, const Wire& wire, LocalFile& file) {
    Pass pass;
    const auto deadline = Clock::now() + pass_time;
    while (pass.moved < pass_bytes) {
        if (sender.head == sender.tail) {
            if (sender.file_ended) {
                pass.stop = Stop::Ended;
                break;
            }
            auto n = file.read_full_now(std::span<char>(sender.piece), "reading the file to upload");
            if (!n) {
                pass.file_error = std::move(n.error());
                break;
            }
            sender.head = 0;
            sender.tail = *n;
            sender.file_ended = *n < sender.piece.size();  // a short read is the end of the file
            continue;
        }
        ssize_t n = send_some(wire, sender.piece.data() + sender.head, sender.tail - sender.head, pass);
        if (n < 0) {
            if (pass.stop == Stop::WantWrite && wait_ready(wire.socket, POLLOUT, deadline)) {
                pass.stop = Stop::None;
                continue;
            }
            break;
        }
        sender.head += static_cast<std::size_t>(n);
        pass.moved += static_cast<std::size_t>(n);
        if (sender.head == sender.tail && Clock::now() >= deadline) break;
    }
    return pass;
}

// A TLS download's receiving side: records are decrypted into one buffer, which goes to the file
// whenever it is full and at the end of every pass.
struct Receiver {
    RawBuffer buffer = RawBuffer(256 * 1024);
};

Pass receive_pass(Receiver& receiver, SSL* ssl, LocalFile& file) {
    Pass pass;
    std::size_t fill = 0;
    auto flush = [&]() {
        auto wrote = file.write_all_now(std::span<const char>(receiver.buffer.data(), fill), "writing the download");
        if (!wrote) {
            pass.file_error = std::move(wrote.error());
            return false;
        }
        pass.moved += fill;
        fill = 0;
        return true;
    };
    while (pass.moved + fill < pass_bytes) {
        ERR_clear_error();
        int n = SSL_read(ssl, receiver.buffer.data() + fill,
                         static_cast<int>(std::min<std::size_t>(receiver.buffer.size() - fill, INT_MAX)));
        if (n > 0) {
            fill += static_cast<std::size_t>(n);
            if (fill == receiver.buffer.size() && !flush()) return pass;
            continue;
        }
        int code = SSL_get_error(ssl, n);
        if (code == SSL_ERROR_ZERO_RETURN) {
            pass.stop = Stop::Ended;
        } else if (code == SSL_ERROR_WANT_READ) {
            pass.stop = Stop::WantRead;
        } else if (code == SSL_ERROR_WANT_WRITE) {
            pass.stop = Stop::WantWrite;
        } else {
            auto ec = tls_error(code);
            // An end without close_notify has still delivered everything; the final reply on the
            // control connection decides whether the transfer was whole.
            bool cut = ec.category() == asio::error::get_ssl_category() &&
                       ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
            if (ec == asio::error::eof || cut)
                pass.stop = Stop::Ended;
            else pass.net_error = ec;
        }
        break;
    }
    flush();
    return pass;
}

Wire wire_of(FtpStream& data) { return Wire{static_cast<int>(data.socket().native_handle()), data.ssl()}; }

// The texts of one direction's network failures.
struct Texts {
    std::string_view network;  // a failed send or receive
    std::string_view stalled;  // the socket stayed full or empty for the session time-out
};
constexpr Texts upload_texts{"sending the upload", "the upload stalled"};
constexpr Texts download_texts{"reading the download", "the download stalled"};

// A transfer's passes, one after the other on the calling pool thread, until it ends, it fails,
// the cancel flag is raised, the socket stays full or empty for `limit` (`texts.stalled`), or the
// pool stops. Progress is reported on `home`, and the transfer waits for each report. After a pass
// that stopped for the socket, this waits for it, except for room to send when `sending`: a
// sending pass waits for that itself.
template <class OnePass>
Result<std::uint64_t> run_on_thread(int socket, LocalFile& file, Progress& progress, const asio::any_io_executor& home,
                                    Clock::duration limit, bool sending, OnePass one_pass) {
    const Texts texts = sending ? upload_texts : download_texts;
    const auto blocking = file.blocking_executor();
    const auto* pool_ex = blocking.target<asio::io_context::executor_type>();
    const asio::io_context* pool = pool_ex ? &pool_ex->context() : nullptr;
    std::uint64_t moved = 0;
    std::uint64_t reported = 0;
    auto quiet_since = Clock::now();  // the last time the socket took or gave something
    for (;;) {
        if (auto st = progress.check(); !st) return fail(std::move(st.error()));
        Pass pass = one_pass();
        moved += pass.moved;
        if (pass.file_error) return fail(std::move(*pass.file_error));
        if (pass.net_error) return fail(Error::network(texts.network, pass.net_error));
        if (pass.stop == Stop::Ended) return moved;
        const auto now = Clock::now();
        if (pass.moved > 0) quiet_since = now;
        if (moved - reported >= FtpSessionAdapter::transfer_buffer_bytes) {
            reported = moved;
            // The report runs on the connection's executor, as it always has, and the transfer
            // goes on once it has: what it does (a cancel, a cut) meets the transfer where it was.
            auto done = std::make_shared<std::promise<void>>();
            auto seen = done->get_future();
            asio::post(home, [&progress, reported, done] {
                report(progress, reported);
                done->set_value();
            });
            while (seen.wait_for(pass_time) != std::future_status::ready)
                if (pool && pool->stopped()) return fail(ErrorKind::Cancelled, "the transfer was cancelled");
        }
        if (pass.stop != Stop::WantWrite && pass.stop != Stop::WantRead) continue;
        if (now - quiet_since >= limit) return fail(ErrorKind::Timeout, std::string(texts.stalled));
        if (pool && pool->stopped()) return fail(ErrorKind::Cancelled, "the transfer was cancelled");
        if (sending && pass.stop == Stop::WantWrite) continue;
        (void)wait_ready(socket, pass.stop == Stop::WantRead ? POLLIN : POLLOUT,
                         std::min(now + pass_time, quiet_since + limit));
    }
}

// The body of a transfer is one task on the blocking pool, on one thread from the first byte to
// the last: passes that each went to whichever pool thread was free put every new thread on a
// core beside the server's, where the two preempted each other (a TLS upload to vsftpd took 7.2 s
// with four pool threads and 6.0 s with one; a TLS download, an eighth more CPU).
Task<Result<std::uint64_t>> send_on_pool(FtpStream& data, LocalFile& file, Progress& progress, Clock::duration limit) {
    auto home = co_await asio::this_coro::executor;
    Sender sender;
    auto whole = [&sender, &file, &progress, &home, limit, wire = wire_of(data)] {
        return run_on_thread(wire.socket, file, progress, home, limit, true,
                             [&] { return send_pass(sender, wire, file); });
    };
    co_return co_await Runtime::run_blocking(file.blocking_executor(), whole);
}

Task<Result<std::uint64_t>> receive_on_pool(FtpStream& data, LocalFile& file, Progress& progress,
                                            Clock::duration limit) {
    auto home = co_await asio::this_coro::executor;
    Receiver receiver;
    auto whole = [&receiver, &file, &progress, &home, limit, wire = wire_of(data)] {
        return run_on_thread(wire.socket, file, progress, home, limit, false,
                             [&] { return receive_pass(receiver, wire.ssl, file); });
    };
    co_return co_await Runtime::run_blocking(file.blocking_executor(), whole);
}

}  // namespace

Task<Result<FtpSessionAdapter::UploadCommand>> FtpSessionAdapter::upload_command(const std::string& remote,
                                                                                    std::uint64_t offset) {
    if (offset == 0) co_return UploadCommand{"STOR " + remote, std::nullopt};
    auto size = co_await ftp_->command("SIZE " + remote);
    if (!size) co_return fail(std::move(size.error()));
    if (size->code == 213) {
        auto have = ftp::parse_size(size->text());
        if (have && *have == offset) co_return UploadCommand{"APPE " + remote, std::nullopt};
        // REST and STOR onto a file of another size would leave a zero-filled gap (shorter) or
        // the old tail (longer), and the transfer would still end with 226.
        if (have)
            co_return fail(ErrorKind::Protocol, "cannot resume the upload at byte " + std::to_string(offset) +
                                                    ": the server's file has " + std::to_string(*have) + " bytes");
    } else if (size->code == 550) {
        // The file is gone (or is no plain file): resuming would start past the end of nothing.
        co_return fail(ftp::reply_error("SIZE " + remote, *size));
    }
    // The server cannot say (no SIZE, or an unreadable answer): its REST decides.
    co_return UploadCommand{"STOR " + remote, offset};
}

Task<Error> FtpSessionAdapter::recover(FtpStream& data, Error error, bool upload) {
    data.close();
    // A broken upload's data connection is most often the server refusing more data; its reply
    // says why (552: no space left). ABOR would only muddle the replies that are owed.
    if (upload && error.kind == ErrorKind::Network) co_return co_await ftp_->explain_upload_failure(std::move(error));
    co_await ftp_->abort();
    co_return error;
}

Task<Status> FtpSessionAdapter::finish_upload(FtpStream& data) {
    // The end of the data: on TLS a close_notify first (vsftpd answers 426 to an upload without
    // one), then the sending side is shut and what the server still sends is dropped, 200 ms at
    // most. Failures here are not reported: the final reply is the check.
    co_await ftp_->close_data(data, upload_drain_limit);
    co_return co_await ftp_->finish_data();
}

Task<Result<std::uint64_t>> FtpSessionAdapter::upload(std::string remote, LocalFile& file, Progress& progress,
                                                       std::uint64_t offset) {
    using namespace asio::experimental::awaitable_operators;
    if (auto ok = check_sendable_path(remote); !ok) co_return fail(std::move(ok.error()));
    if (auto st = progress.check(); !st) co_return fail(std::move(st.error()));
    auto command = co_await upload_command(remote, offset);
    if (!command) co_return fail(std::move(command.error()));
    auto data = co_await ftp_->open_data(command->command, command->restart);
    if (!data) co_return fail(std::move(data.error()));

    if (on_pool(*data)) {
        auto sent = co_await send_on_pool(*data, file, progress, ftp_->timeout());
        if (!sent) co_return fail(co_await recover(*data, std::move(sent.error()), true));
        report(progress, *sent);
        if (auto st = co_await finish_upload(*data); !st) co_return fail(std::move(st.error()));
        co_return *sent;
    }
    // A TLS engine that still held bytes: the records are made on the connection's thread.
    const auto limit = ftp_->timeout();
    // Two buffers: the next local read runs while the previous piece goes out.
    Bytes current(transfer_buffer_bytes);
    Bytes next(transfer_buffer_bytes);
    std::uint64_t sent = 0;
    std::uint64_t reported = 0;
    std::optional<Error> failure;
    auto first = co_await read_local(file, current);
    std::size_t n = 0;
    if (first) n = *first;
    else failure = std::move(first.error());
    while (!failure && n > 0) {
        if (auto st = progress.check(); !st) {
            failure = std::move(st.error());
            break;
        }
        Status wrote;
        Result<std::size_t> read = std::size_t{0};
        // A short read was the end of the file: nothing more to read.
        if (n < current.size()) wrote = co_await send(*data, current, n, limit);
        else std::tie(wrote, read) = co_await (send(*data, current, n, limit) && read_local(file, next));
        if (!wrote) {
            failure = std::move(wrote.error());
            break;
        }
        sent += n;
        if (sent - reported >= transfer_buffer_bytes) {
            report(progress, sent);
            reported = sent;
        }
        if (!read) {
            failure = std::move(read.error());
            break;
        }
        n = *read;
        std::swap(current, next);
    }
    if (failure) co_return fail(co_await recover(*data, std::move(*failure), true));

    report(progress, sent);
    if (auto st = co_await finish_upload(*data); !st) co_return fail(std::move(st.error()));
    co_return sent;
}

Task<Result<std::uint64_t>> FtpSessionAdapter::download(std::string remote, LocalFile& file, Progress& progress,
                                                         std::uint64_t offset) {
    using namespace asio::experimental::awaitable_operators;
    if (auto ok = check_sendable_path(remote); !ok) co_return fail(std::move(ok.error()));
    if (auto st = progress.check(); !st) co_return fail(std::move(st.error()));
    std::optional<std::uint64_t> restart;
    if (offset > 0) restart = offset;
    auto data = co_await ftp_->open_data("RETR " + remote, restart);
    if (!data) co_return fail(std::move(data.error()));
    // TLS records are decrypted on the blocking pool, next to the file writes. Plain data is
    // read on the connection's thread, which keeps up: the kernel does the copying.
    if (data->is_tls() && on_pool(*data)) {
        auto received = co_await receive_on_pool(*data, file, progress, ftp_->timeout());
        if (!received) co_return fail(co_await recover(*data, std::move(received.error()), false));
        report(progress, *received);
        co_await ftp_->close_data(*data, std::min(ftp_->timeout(), ftp_->timings().data_close_limit));
        if (auto st = co_await ftp_->finish_data(); !st) co_return fail(std::move(st.error()));
        co_return *received;
    }

    const auto limit = ftp_->timeout();
    // Two buffers: the next network reads run while the previous piece goes to the file.
    Bytes current(transfer_buffer_bytes);
    Bytes next(transfer_buffer_bytes);
    std::uint64_t received = 0;
    std::uint64_t reported = 0;
    std::optional<Error> failure;
    Fill fill;
    if (auto st = progress.check(); !st) failure = std::move(st.error());
    else if (auto r = co_await receive(*data, current, limit)) fill = *r;
    else failure = std::move(r.error());
    while (!failure && fill.bytes > 0) {
        if (fill.ended) {
            // The server has sent everything and closed its side. The data connection goes
            // before the last local write, so the server's final reply is not held up behind
            // the disk; the write and the reply are then awaited together, and the control
            // connection stays in step whatever the write does.
            co_await ftp_->close_data(*data, std::min(limit, ftp_->timings().data_close_limit));
            auto [wrote_last, final_reply] = co_await (write_local(file, current, fill.bytes) && ftp_->finish_data());
            if (!wrote_last) co_return fail(std::move(wrote_last.error()));
            received += fill.bytes;
            report(progress, received);
            if (!final_reply) co_return fail(std::move(final_reply.error()));
            co_return received;
        }
        if (auto st = progress.check(); !st) {
            failure = std::move(st.error());
            break;
        }
        Status wrote;
        Result<Fill> more = Fill{0, true};
        std::tie(wrote, more) = co_await (write_local(file, current, fill.bytes) && receive(*data, next, limit));
        if (!wrote) {
            failure = std::move(wrote.error());
            break;
        }
        received += fill.bytes;
        if (received - reported >= transfer_buffer_bytes) {
            report(progress, received);
            reported = received;
        }
        if (!more) {
            failure = std::move(more.error());
            break;
        }
        fill = *more;
        std::swap(current, next);
    }
    if (failure) co_return fail(co_await recover(*data, std::move(*failure), false));

    report(progress, received);
    co_await ftp_->close_data(*data, std::min(limit, ftp_->timings().data_close_limit));
    if (auto st = co_await ftp_->finish_data(); !st) co_return fail(std::move(st.error()));
    // Every byte went to the file with write(2): nothing is buffered on this side to flush.
    co_return received;
}

}  // namespace olvex
