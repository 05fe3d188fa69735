/*
 * Does the disk and memory work behind one open local file, which is in one of two states: backed
 * by a descriptor, or held whole in memory with the descriptor closed. Reads, seeks, size and time
 * queries look at the held copy first and go to the descriptor otherwise. Writes either collect in
 * a kept buffer or go to the descriptor, and kept bytes go out before a direct write, a sync, a
 * time change or the close, so the file gets its bytes in the order they were given. The awaitable
 * calls answer at once when memory is enough and otherwise run their blocking twin on the pool.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/runtime/local_file.hpp"
#include "core/runtime/runtime.hpp"

namespace olvex {

namespace {
Error io_error(std::string_view context, const std::filesystem::path& path, int err) {
    return Error::io_errno(std::string(context) + " " + path.string(), err);
}

// Writes all of `data` to `fd`; `put` counts what went, also when it fails.
Status write_fully(int fd, std::span<const char> data, std::string_view context, std::size_t& put) {
    // One call may take fewer bytes than asked: of 10 bytes with 4 taken, the next round offers
    // the 6 from offset 4. An interrupted call is simply repeated.
    while (put < data.size()) {
        ssize_t n = ::write(fd, data.data() + put, data.size() - put);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::io_errno(std::string(context), errno));
        }
        put += static_cast<std::size_t>(n);
    }
    return {};
}
}  // namespace

Result<LocalFile> LocalFile::open(const std::filesystem::path& path, Mode mode, asio::any_io_executor blocking) {
    // The descriptor is not inherited by programs that this process executes.
    int flags = O_CLOEXEC;
    switch (mode) {
        case Mode::Read: flags |= O_RDONLY; break;
        case Mode::WriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        // With O_APPEND the system puts each write at the current end of the file, whatever the
        // file position is.
        case Mode::WriteAppend: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
        case Mode::WriteNew: flags |= O_WRONLY | O_CREAT | O_EXCL; break;
    }
    int fd;
    do fd = ::open(path.c_str(), flags, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(io_error("opening", path, errno));
    return LocalFile(fd, path, std::move(blocking));
}

LocalFile::LocalFile(int fd, std::filesystem::path path, asio::any_io_executor blocking)
    : fd_(fd), path_(std::move(path)), blocking_(std::move(blocking)) {}

LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      held_(std::exchange(other.held_, std::nullopt)),
      kept_(std::move(other.kept_)),
      keep_limit_(std::exchange(other.keep_limit_, 0)),
      kept_context_(std::move(other.kept_context_)),
      path_(std::move(other.path_)),
      blocking_(std::move(other.blocking_)) {
    // A moved-from buffer need not be empty, and leftover bytes would make the other object's
    // close write them to descriptor -1.
    other.kept_.clear();
}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
    if (this != &other) {
        // This object's own kept bytes and descriptor are dealt with before the other's state
        // replaces them.
        close();
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::exchange(other.held_, std::nullopt);
        kept_ = std::move(other.kept_);
        other.kept_.clear();
        keep_limit_ = std::exchange(other.keep_limit_, 0);
        kept_context_ = std::move(other.kept_context_);
        path_ = std::move(other.path_);
        blocking_ = std::move(other.blocking_);
    }
    return *this;
}

LocalFile::~LocalFile() { close(); }

void LocalFile::close() {
    // Bytes received stay in the file even when the transfer failed: a resume starts after them.
    if (!kept_.empty()) (void)write_kept();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_.reset();
    kept_ = RawBuffer();
    keep_limit_ = 0;
}

// On a failure the unwritten tail stays kept, in order: of 10 bytes with 6 written before the
// error, the last 4 remain.
Status LocalFile::write_kept() {
    std::size_t put = 0;
    auto st = write_fully(fd_, kept_, kept_context_, put);
    // What went is not written again by a later try.
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(put));
    return st;
}

Result<bool> LocalFile::hold(std::size_t limit) {
    // A file that is already held has no descriptor, so a second call gives false and changes
    // nothing.
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(io_error("reading", path_, errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return false;
    Held h;
    // One byte more than the size tells a file that grew since the look from one that did not.
    const auto expected = static_cast<std::size_t>(st.st_size);
    // For a size of 5 the buffer is 6: reading 5 or fewer means the contents fit, while reading 6
    // means the file grew.
    h.data.resize(expected + 1);
    auto got = read_full_now(std::span<char>(h.data), "reading " + path_.string());
    if (!got) return fail(std::move(got.error()));
    if (*got > expected) {
        // The read moved the file position, so it goes back to the start for the normal reads that
        // follow.
        if (::lseek(fd_, 0, SEEK_SET) < 0) return fail(io_error("seeking", path_, errno));
        return false;
    }
    h.data.resize(*got);
    // The time once the contents are read: what an upload copies is what it sent.
    if (::fstat(fd_, &st) != 0) return fail(io_error("reading", path_, errno));
    h.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    ::close(fd_);
    fd_ = -1;
    // Set only after the contents and time are in hand, because from here on every read is served
    // from this copy.
    held_ = std::move(h);
    return true;
}

std::size_t LocalFile::read_held(std::span<char> buffer) {
    // At the end of the data this leaves nothing to copy, so the count is 0, as at the end of a
    // file.
    const std::size_t from = std::min(held_->pos, held_->data.size());
    const std::size_t n = std::min(buffer.size(), held_->data.size() - from);
    if (n > 0) std::memcpy(buffer.data(), held_->data.data() + from, n);
    held_->pos = from + n;
    return n;
}

Task<Result<std::size_t>> LocalFile::read_full(std::span<char> buffer, std::string_view context) {
    if (held_) co_return read_held(buffer);
    // The text lives in this frame: g++ 12 destroys a closure that owns a string twice when the
    // closure is a temporary inside a co_await expression.
    const std::string what(context);
    // The closure refers to this object, the caller's buffer and the local text, so all three must
    // stay alive until the pool has finished.
    co_return co_await Runtime::run_blocking(
        blocking_, [this, buffer, &what]() -> Result<std::size_t> { return read_full_now(buffer, what); });
}

Task<Status> LocalFile::write_all(std::span<const char> data, std::string_view context) {
    if (keeps(data.size())) co_return write_all_now(data, context);
    const std::string what(context);
    co_return co_await Runtime::run_blocking(blocking_, [this, data, &what]() -> Status { return write_all_now(data, what); });
}

Result<std::size_t> LocalFile::read_full_now(std::span<char> buffer, std::string_view context) {
    if (held_) return read_held(buffer);
    std::size_t got = 0;
    while (got < buffer.size()) {
        ssize_t n = ::read(fd_, buffer.data() + got, buffer.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::io_errno(std::string(context), errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

bool LocalFile::keep_buffer(RawBuffer& data, std::size_t n, std::string_view context) {
    // Accepted only as the first kept data, since replacing a filled buffer would lose earlier
    // writes.
    if (!kept_.empty() || n > data.size() || !keeps(n)) return false;
    data.resize(n);
    kept_ = std::exchange(data, RawBuffer());
    kept_context_ = std::string(context);
    return true;
}

Status LocalFile::write_all_now(std::span<const char> data, std::string_view context) {
    if (keeps(data.size())) {
        if (kept_.empty()) kept_context_ = std::string(context);
        kept_.insert(kept_.end(), data.begin(), data.end());
        return {};
    }
    // Ends keeping for good, even if the write below fails. With a limit of 100 and 60 bytes kept,
    // a write of 50 sends the 60 first and then its own 50 directly.
    keep_limit_ = 0;
    if (!kept_.empty())
        if (auto st = write_kept(); !st) return st;
    std::size_t put = 0;
    return write_fully(fd_, data, context, put);
}

Status LocalFile::seek(std::uint64_t offset) {
    if (held_) {
        // An offset past the end stops at the end, so the next read gives 0 bytes.
        held_->pos = static_cast<std::size_t>(std::min<std::uint64_t>(offset, held_->data.size()));
        return {};
    }
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(io_error("seeking", path_, errno));
    return {};
}

Result<std::uint64_t> LocalFile::size() const {
    if (held_) return held_->data.size();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(io_error("reading", path_, errno));
    // Kept writes go to the end, where every write mode writes.
    return static_cast<std::uint64_t>(st.st_size) + kept_.size();
}

Status LocalFile::flush() {
    if (!kept_.empty())
        if (auto st = write_kept(); !st) return st;
    // EINVAL and EROFS mean that the descriptor does not support syncing, as with a pipe, and
    // count as success.
    if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return fail(io_error("writing", path_, errno));
    return {};
}

Result<std::int64_t> LocalFile::modified_unix() const {
    if (held_) return held_->modified;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(io_error("reading", path_, errno));
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

Status LocalFile::set_modified_unix(std::int64_t seconds) {
    // A write after the time would move it again.
    if (!kept_.empty())
        if (auto st = write_kept(); !st) return st;
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; only the modification time changes.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    if (::futimens(fd_, times) != 0) return fail(io_error("setting the time of", path_, errno));
    return {};
}

}  // namespace olvex
