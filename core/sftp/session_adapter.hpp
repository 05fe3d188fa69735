#pragma once

// The protocol-neutral session over SFTP: file operations as single requests, and the two
// streams that keep many READs or WRITEs in flight on one handle.

#include <cstdint>
#include <string>
#include <vector>

#include "core/session/session.hpp"
#include "core/sftp/session.hpp"

namespace olvex {

namespace sftp {

// Local file I/O goes to the blocking pool in batches: one hop per 32 KiB request would cost more
// than the transfer itself at loopback speed.
struct TransferTuning {
    // Bytes read from the local file per hop (uploads); a multiple of `chunk_size`.
    std::size_t read_batch = 2 * 1024 * 1024;
    // Received bytes written out per hop (downloads). They are written earlier, once at least
    // `write_batch_min` are held, whenever the next reply has not arrived yet.
    std::size_t write_batch = 2 * 1024 * 1024;
    std::size_t write_batch_min = 256 * 1024;
    // An upload's byte window: the WRITE data it keeps in flight. Its smallest size, and the rate
    // that one round trip's worth of data must sustain; see `upload_window`.
    std::size_t upload_window_min = 512 * 1024;
    std::uint64_t upload_window_rate = std::uint64_t{512} * 1024 * 1024;  // bytes per second
};

// How many WRITEs an upload keeps in flight, given the round trip of its OPEN: enough data to keep
// `upload_window_rate` going for one round trip, at least `upload_window_min`, at most
// `max_in_flight` requests. On loopback that is 16 requests (512 KiB); the window grows from a
// round trip of 1 ms and reaches all 64 at 4 ms. More in flight than a link needs only makes the
// server work harder: against OpenSSH's sshd on loopback 64 x 32 KiB cost it about 1.1 CPU-s per
// 256 MiB, 16 about 0.75, at the same speed.
[[nodiscard]] std::size_t upload_window(Clock::duration round_trip, const TransferTuning& tuning);

// The step between two progress reports.
inline constexpr std::uint64_t report_step = 262144;

// A listing is collected whole before it is returned, and only the server decides when a folder
// ends: READDIR may be answered with names for ever. So one listing takes at most this many names,
// and at most this many bytes of them. No real folder comes near either, while a server that never
// ends a folder is stopped long before the process runs out of memory.
inline constexpr std::size_t max_listing_entries = 1'000'000;
inline constexpr std::size_t max_listing_name_bytes = std::size_t{256} * 1024 * 1024;

struct ListingLimits {
    std::size_t entries = max_listing_entries;
    std::size_t name_bytes = max_listing_name_bytes;
};

}  // namespace sftp

class SftpSessionAdapter final : public Session {
public:
    explicit SftpSessionAdapter(SftpSession session, sftp::TransferTuning tuning = {},
                                sftp::ListingLimits listing = {})
        : session_(std::move(session)), tuning_(tuning), listing_(listing) {}

    [[nodiscard]] Protocol protocol() const override { return Protocol::Sftp; }
    [[nodiscard]] Transcript transcript() const override { return session_.transcript(); }

    [[nodiscard]] Task<Result<std::string>> home() override;
    [[nodiscard]] Task<Result<std::vector<Entry>>> list(std::string path) override;
    [[nodiscard]] Task<Result<Entry>> stat(std::string path) override;
    [[nodiscard]] Task<Result<Entry>> lstat(std::string path) override;
    [[nodiscard]] Task<Status> mkdir(std::string path) override;
    [[nodiscard]] Task<Status> rmdir(std::string path) override;
    [[nodiscard]] Task<Status> remove_file(std::string path) override;
    [[nodiscard]] Task<Status> rename(std::string from, std::string to) override;
    [[nodiscard]] Task<Status> set_mtime(std::string path, std::int64_t unix_seconds) override;

    [[nodiscard]] Task<Result<std::uint64_t>> upload(std::string remote, LocalFile& file, Progress& progress,
                                                     std::uint64_t offset) override;
    [[nodiscard]] Task<Result<std::uint64_t>> upload_then_set_mtime(std::string remote, LocalFile& file,
                                                                    Progress& progress, std::uint64_t offset,
                                                                    std::int64_t unix_seconds) override;
    [[nodiscard]] Task<Result<std::uint64_t>> download(std::string remote, LocalFile& file, Progress& progress,
                                                       std::uint64_t offset) override;

    [[nodiscard]] Task<void> close() override;

    [[nodiscard]] SftpSession& channel() { return session_; }

private:
    // The checks before an upload, then its stream on the session's executor.
    Task<Result<std::uint64_t>> start_upload(std::string remote, LocalFile& file, Progress& progress,
                                             std::uint64_t offset, std::optional<std::int64_t> mtime);
    // The streams themselves, on the session's executor. An upload given a time sends its
    // SETSTAT right behind the CLOSE, once the data is all acknowledged.
    Task<Result<std::uint64_t>> upload_here(std::string remote, LocalFile& file, Progress& progress,
                                            std::uint64_t offset, std::optional<std::int64_t> mtime);
    // SETSTAT of the access and modification times, with its info line; the caller awaits the
    // answer.
    Task<Result<sftp::ReplyReceiver>> send_mtime(const std::string& path, std::int64_t unix_seconds);
    Task<Result<std::uint64_t>> download_here(std::string remote, LocalFile& file, Progress& progress,
                                              std::uint64_t offset);

    SftpSession session_;
    sftp::TransferTuning tuning_;
    sftp::ListingLimits listing_;
};

// Opens an SFTP session (SSH connect, host-key check, sign-in, version exchange), bounded as a whole
// by `options.timeout`; a failure is also written to the transcript as one error line. `blocking` is
// the runtime's blocking pool, where the sign-in reads the private key.
[[nodiscard]] Task<Result<SessionPtr>> connect_sftp_session(ConnectOptions options, Transcript transcript,
                                                            asio::any_io_executor blocking);

}  // namespace olvex
