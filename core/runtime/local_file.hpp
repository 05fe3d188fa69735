#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/raw_buffer.hpp"
#include "core/runtime/async.hpp"

namespace olvex {

// A local file open for one transfer. Its I/O runs on the blocking pool given at open, in large
// batches, and resumes the caller on its own executor.
class LocalFile {
public:
    enum class Mode : std::uint8_t {
        Read,          // an existing file, for reading
        WriteTruncate, // created when missing, truncated
        WriteAppend,   // created when missing, appended to
        WriteNew,      // created, failing when it exists (exclusive)
    };

    // Blocking: call it on the blocking pool. New files get 0666 before the umask.
    [[nodiscard]] static Result<LocalFile> open(const std::filesystem::path& path, Mode mode,
                                                asio::any_io_executor blocking);

    LocalFile(LocalFile&& other) noexcept;
    LocalFile& operator=(LocalFile&& other) noexcept;
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile();

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] asio::any_io_executor blocking_executor() const { return blocking_; }
    [[nodiscard]] bool is_open() const { return fd_ >= 0 || held_.has_value(); }
    // True when the file's contents are in memory (see hold): reading, seeking and closing it
    // touch no disk, so they need no trip to the blocking pool.
    [[nodiscard]] bool held() const { return held_.has_value(); }

    // Blocking. A regular file just opened for reading, of at most `limit` bytes, is read whole
    // into memory with its modification time, and its descriptor is closed: a folder of small
    // files then costs one trip to the disk per file. Gives whether it did; a larger file, or
    // one that is not regular, is left as it was.
    [[nodiscard]] Result<bool> hold(std::size_t limit);

    // Reads until `buffer` is full or the file ends; gives the count (less than the size only at
    // the end of the file). A failure is an io error "{context}: {system error}".
    [[nodiscard]] Task<Result<std::size_t>> read_full(std::span<char> buffer,
                                                      std::string_view context = "reading the local file failed");
    // Writes all of `data`; a failure as for read_full.
    [[nodiscard]] Task<Status> write_all(std::span<const char> data,
                                         std::string_view context = "writing the local file failed");

    // Writes are kept in memory from now on, up to `limit` bytes in all, and go to the disk with
    // the first call that needs them there (flush, size, set_modified_unix, close) or with a write
    // that would pass the limit, after which nothing more is kept. A small download then takes
    // one trip to the disk for its data, its time and its close together.
    void keep_writes(std::size_t limit) { keep_limit_ = limit; }
    // Whether a write of `n` bytes now would only be kept in memory: no disk, nothing blocks.
    [[nodiscard]] bool keeps(std::size_t n) const { return keep_limit_ > 0 && kept_.size() + n <= keep_limit_; }
    // Takes `data[0, n)` as the first kept write without copying it (`data` is left empty), when
    // nothing is kept yet and a write of `n` bytes would be kept; false, and `data` untouched,
    // otherwise.
    [[nodiscard]] bool keep_buffer(RawBuffer& data, std::size_t n, std::string_view context);

    // Blocking helpers (call them on the blocking pool).
    // As read_full and write_all, on the calling thread.
    [[nodiscard]] Result<std::size_t> read_full_now(std::span<char> buffer, std::string_view context);
    [[nodiscard]] Status write_all_now(std::span<const char> data, std::string_view context);
    [[nodiscard]] Status seek(std::uint64_t offset);
    [[nodiscard]] Result<std::uint64_t> size() const;
    [[nodiscard]] Status flush();
    [[nodiscard]] Result<std::int64_t> modified_unix() const;
    [[nodiscard]] Status set_modified_unix(std::int64_t seconds);
    void close();

private:
    LocalFile(int fd, std::filesystem::path path, asio::any_io_executor blocking);
    [[nodiscard]] std::size_t read_held(std::span<char> buffer);
    // Blocking: what was kept goes to the disk.
    [[nodiscard]] Status write_kept();

    struct Held {
        RawBuffer data;
        std::int64_t modified = 0;
        std::size_t pos = 0;  // where the next read starts
    };
    int fd_ = -1;
    std::optional<Held> held_;
    RawBuffer kept_;
    std::size_t keep_limit_ = 0;
    std::string kept_context_;  // the context of the first kept write, for its failure
    std::filesystem::path path_;
    asio::any_io_executor blocking_;
};

}  // namespace olvex
