#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/base/raw_buffer.hpp"
#include "core/ftp/session_adapter.hpp"
#include "core/runtime/runtime.hpp"

namespace olvex {

namespace {

using Bytes = RawBuffer;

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


// A plain upload's sender, which runs on the blocking pool: it reads the file 64 KiB at a time
// and sends each piece from the same thread while the piece is still in that core's cache. On
// loopback this costs about half the CPU of reading large pieces on one thread and sending them
// from another, and it keeps up with the fastest servers.
struct Sender {
    static constexpr std::size_t piece_bytes = 64 * 1024;
    // The most one pass on the blocking pool sends before it hands back (progress, cancel).
    static constexpr std::size_t pass_bytes = 2 * 1024 * 1024;

    RawBuffer piece = RawBuffer(piece_bytes);
    std::size_t head = 0;  // piece[head, tail) is read and not sent yet
    std::size_t tail = 0;
    bool file_ended = false;
};

struct Pass {
    std::size_t sent = 0;
    bool socket_full = false;  // wait until the socket takes more
    bool done = false;         // the whole file is sent
    int file_error = 0;        // errno of a failed read
    int socket_error = 0;      // errno of a failed send
};

// Sends up to `Sender::pass_bytes`. Blocking only on the disk: the socket is non-blocking.
Pass send_pass(Sender& sender, int socket, int file) {
    Pass pass;
    while (pass.sent < Sender::pass_bytes) {
        if (sender.head == sender.tail) {
            if (sender.file_ended) {
                pass.done = true;
                break;
            }
            ssize_t n = ::read(file, sender.piece.data(), sender.piece.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                pass.file_error = errno;
                break;
            }
            sender.head = 0;
            sender.tail = static_cast<std::size_t>(n);
            sender.file_ended = n == 0;
            continue;
        }
        ssize_t n = ::send(socket, sender.piece.data() + sender.head, sender.tail - sender.head,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) pass.socket_full = true;
            else pass.socket_error = errno;
            break;
        }
        sender.head += static_cast<std::size_t>(n);
        pass.sent += static_cast<std::size_t>(n);
    }
    return pass;
}

Task<boost::system::error_code> writable(tcp::socket& socket) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, use_nothrow);
    co_return ec;
}

}  // namespace

Task<Result<std::uint64_t>> FtpSessionAdapter::send_plain(FtpStream& data, LocalFile& file, Progress& progress) {
    const auto limit = ftp_->timeout();
    tcp::socket& socket = data.socket();
    boost::system::error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return fail(Error::network("sending the upload", ec));
    const int socket_fd = socket.native_handle();
    const int file_fd = file.fd();
    Sender sender;
    std::uint64_t sent = 0;
    std::uint64_t reported = 0;
    for (;;) {
        if (auto st = progress.check(); !st) co_return fail(std::move(st.error()));
        // Nothing else touches the socket while a pass runs: this coroutine waits for it.
        Pass pass = co_await Runtime::run_blocking(
            file.blocking_executor(), [&sender, socket_fd, file_fd] { return send_pass(sender, socket_fd, file_fd); });
        sent += pass.sent;
        if (pass.file_error != 0) co_return fail(Error::io_errno("reading the file to upload", pass.file_error));
        if (pass.socket_error != 0)
            co_return fail(Error::network("sending the upload",
                                          boost::system::error_code(pass.socket_error, boost::system::system_category())));
        if (pass.done) co_return sent;
        if (sent - reported >= transfer_buffer_bytes) {
            report(progress, sent);
            reported = sent;
        }
        if (pass.socket_full) {
            auto waited = co_await with_timeout(writable(socket), limit);
            if (!waited) co_return fail(ErrorKind::Timeout, "the upload stalled");
            if (*waited) co_return fail(Error::network("sending the upload", *waited));
        }
    }
}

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

    if (!data->is_tls()) {
        auto sent = co_await send_plain(*data, file, progress);
        if (!sent) co_return fail(co_await recover(*data, std::move(sent.error()), true));
        report(progress, *sent);
        if (auto st = co_await finish_upload(*data); !st) co_return fail(std::move(st.error()));
        co_return *sent;
    }
    // Over TLS the records are made on the connection's own thread.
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
