/*
 * Carries out the single-request file operations of the protocol-neutral session by passing them
 * to the SFTP session it owns and turning the replies into entries or errors. Operations that take
 * a path from the caller check it first, so a refused path costs no request. Listing is the one
 * operation with a loop: it holds a remote directory handle from OPENDIR to CLOSE and gathers
 * names batch by batch in between. Setting a time is split into a sending half and a waiting half,
 * because the upload stream uses the sending half on its own.
 */
#include <algorithm>
#include <limits>

#include "core/sftp/session_adapter.hpp"

namespace olvex {

Task<Result<SessionPtr>> connect_sftp_session(ConnectOptions options, Transcript transcript,
                                              asio::any_io_executor blocking) {
    auto ex = co_await asio::this_coro::executor;
    // SftpSession::connect bounds the whole connect by the time-out and writes the error line.
    auto s = co_await SftpSession::connect(ex, std::move(blocking), std::move(options), std::move(transcript));
    if (!s) co_return fail(std::move(s.error()));
    co_return SessionPtr(std::make_unique<SftpSessionAdapter>(std::move(*s)));
}

Task<Result<std::string>> SftpSessionAdapter::home() { co_return co_await session_.realpath("."); }

// Gives the entries in the order the server sent them. A failure after names were gathered returns
// the error alone, not a partial list.
Task<Result<std::vector<Entry>>> SftpSessionAdapter::list(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return fail(std::move(ok.error()));
    auto handle = co_await session_.opendir(path);
    if (!handle) co_return fail(std::move(handle.error()));

    std::vector<Entry> entries;
    // Holds the outcome of the reading. From here errors break out of the loop instead of
    // returning, since a return would skip the CLOSE below.
    Status loop;
    // Every name the server sends counts, the ones left out below too: a folder that never ends
    // costs time even when it costs no memory.
    std::size_t names_seen = 0;
    std::size_t name_bytes = 0;
    for (;;) {
        auto names = co_await session_.readdir(*handle);
        if (!names) {
            loop = fail(std::move(names.error()));
            break;
        }
        if (!*names) break;  // end of the folder
        names_seen += (*names)->size();
        for (const auto& n : **names) name_bytes += n.filename.size();
        // Checked after a batch is counted but before it is stored. With the default limit the
        // 1,000,000th name still passes and the 1,000,001st fails the listing.
        if (names_seen > listing_.entries) {
            loop = fail(ErrorKind::Protocol, "the folder listing is too large (more than " +
                                                 std::to_string(listing_.entries) + " entries)");
            break;
        }
        if (name_bytes > listing_.name_bytes) {
            loop = fail(ErrorKind::Protocol, "the folder listing is too large (more than " +
                                                 std::to_string(listing_.name_bytes) + " bytes of names)");
            break;
        }
        for (auto& n : **names) {
            // "." and ".." are the folder and its parent; a name with "/" or NUL is no single path
            // component. None of them may reach a path built from this listing.
            if (!is_safe_entry_name(n.filename)) continue;
            entries.push_back(sftp::listed_entry(std::move(n)));
        }
    }
    // The handle is closed however the reading ended; a failed read outranks a failed close.
    auto closed = co_await session_.close_handle(std::move(*handle));
    if (!loop) co_return fail(std::move(loop.error()));
    if (!closed) co_return fail(std::move(closed.error()));
    co_return entries;
}

// An ATTRS reply carries no name, so the entry takes the last component of the path asked for.
// STAT follows a symbolic link; LSTAT below describes the link itself.
Task<Result<Entry>> SftpSessionAdapter::stat(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return fail(std::move(ok.error()));
    auto attrs = co_await session_.stat(path);
    if (!attrs) co_return fail(std::move(attrs.error()));
    co_return sftp::entry(sftp::base_name(path), *attrs);
}

Task<Result<Entry>> SftpSessionAdapter::lstat(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return fail(std::move(ok.error()));
    auto attrs = co_await session_.lstat(path);
    if (!attrs) co_return fail(std::move(attrs.error()));
    co_return sftp::entry(sftp::base_name(path), *attrs);
}

Task<Status> SftpSessionAdapter::mkdir(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return ok;
    auto made = co_await session_.mkdir(path);
    // The refusal handler needs the path too, so the request above got a copy and the path is
    // moved only here.
    if (!made) co_return fail(co_await mkdir_refusal(*this, std::move(path), std::move(made.error())));
    co_return Status{};
}

Task<Status> SftpSessionAdapter::rmdir(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return ok;
    co_return co_await session_.rmdir(std::move(path));
}

Task<Status> SftpSessionAdapter::remove_file(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return ok;
    co_return co_await session_.remove(std::move(path));
}

Task<Status> SftpSessionAdapter::rename(std::string from, std::string to) {
    // Both paths are checked before anything is sent; the first bad one decides the error. The
    // views end with the loop, before the strings are moved.
    for (std::string_view path : {std::string_view(from), std::string_view(to)})
        if (auto ok = check_sendable_path(path); !ok) co_return ok;
    co_return co_await session_.rename(std::move(from), std::move(to));
}

// Returns once the request is sent, so an upload can queue it behind its CLOSE and then await both
// replies. The path is not checked here: callers do that first.
Task<Result<sftp::ReplyReceiver>> SftpSessionAdapter::send_mtime(const std::string& path, std::int64_t unix_seconds) {
    session_.transcript().info("SETSTAT " + path + " mtime=" + std::to_string(unix_seconds));
    // SFTP version 3 carries times as unsigned 32-bit seconds.
    const auto t = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(unix_seconds, 0, std::numeric_limits<std::uint32_t>::max()));
    proto::Attrs attrs;
    // Version 3 has one flag covering both times, so the access time cannot be left out and is
    // overwritten with the same value.
    attrs.atime = t;
    attrs.mtime = t;
    co_return co_await session_.send(proto::packet::setstat, [&](proto::Writer& w) {
        w.string(path);
        proto::put_attrs(w, attrs);
    });
}

Task<Status> SftpSessionAdapter::set_mtime(std::string path, std::int64_t unix_seconds) {
    if (auto ok = check_sendable_path(path); !ok) co_return ok;
    auto sent = co_await send_mtime(path, unix_seconds);
    if (!sent) co_return fail(std::move(sent.error()));
    auto reply = co_await session_.await_reply(std::move(*sent));
    if (!reply) co_return fail(std::move(reply.error()));
    co_return sftp::expect_ok(*reply);
}

Task<void> SftpSessionAdapter::close() { co_await session_.disconnect(); }

}  // namespace olvex
