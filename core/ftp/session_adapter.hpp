#pragma once

// The Session over plain FTP, explicit FTPS and implicit FTPS: the sign-in command by command,
// the file operations as control commands and listings, and the two streams over one data
// connection each.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ftp/session.hpp"
#include "core/session/session.hpp"

namespace olvex {

// The features of a 211 reply's text lines: per line, trimmed and upper-cased, the word before
// the first space. A server that offers MLST also offers MLSD.
[[nodiscard]] FtpFeatures parse_features(std::span<const std::string> lines);

// "ftp", "ftps" (explicit) or "ftps-implicit": the protocol label of the "connecting to" line.
[[nodiscard]] std::string_view ftp_protocol_label(Protocol protocol);

class FtpSessionAdapter final : public Session {
public:
    // One local or network read or write of a download or a TLS upload, and the least step
    // between two progress reports.
    static constexpr std::size_t transfer_buffer_bytes = 262144;
    // How long an upload's end waits for the server to close the data connection.
    static constexpr Clock::duration upload_drain_limit = std::chrono::milliseconds(200);

    explicit FtpSessionAdapter(std::unique_ptr<FtpSession> ftp);

    [[nodiscard]] Protocol protocol() const override { return ftp_->protocol(); }
    [[nodiscard]] Transcript transcript() const override { return ftp_->transcript(); }

    [[nodiscard]] Task<Result<std::string>> home() override;
    [[nodiscard]] Task<Result<std::vector<Entry>>> list(std::string path) override;
    // MLSD's folders are looked up in LIST before a walk may enter them (see `confirm_folders`).
    [[nodiscard]] Task<Result<std::vector<TreeEntry>>> list_tree(std::string path) override;
    [[nodiscard]] Task<Result<Entry>> stat(std::string path) override;
    [[nodiscard]] Task<Status> mkdir(std::string path) override;
    [[nodiscard]] Task<Status> rmdir(std::string path) override;
    [[nodiscard]] Task<Status> remove_file(std::string path) override;
    [[nodiscard]] Task<Status> rename(std::string from, std::string to) override;
    [[nodiscard]] Task<Status> set_mtime(std::string path, std::int64_t unix_seconds) override;
    // MDTM alone (MLST where offered): one command instead of stat's SIZE and MDTM.
    [[nodiscard]] Task<Result<std::optional<std::int64_t>>> modified_time(std::string path) override;
    // Only MLSD gives exact times; after a fall back to LIST the times are rounded.
    [[nodiscard]] bool listed_times_exact() const override { return ftp_->features().mlsd; }

    [[nodiscard]] Task<Result<std::uint64_t>> upload(std::string remote, LocalFile& file, Progress& progress,
                                                     std::uint64_t offset) override;
    [[nodiscard]] Task<Result<std::uint64_t>> download(std::string remote, LocalFile& file, Progress& progress,
                                                       std::uint64_t offset) override;

    [[nodiscard]] Task<void> close() override;

    // The protocol layer underneath (tests and tools).
    [[nodiscard]] FtpSession& ftp() { return *ftp_; }
    [[nodiscard]] const FtpSession& ftp() const { return *ftp_; }

private:
    struct UploadCommand {
        std::string command;
        std::optional<std::uint64_t> restart;
    };
    // The transfer command of an upload from `offset`: STOR from the start; APPE when SIZE
    // confirms that the server's file ends exactly at the offset; REST and STOR when the server
    // cannot tell its file's size.
    Task<Result<UploadCommand>> upload_command(const std::string& remote, std::uint64_t offset);
    // The end of an upload: close_notify on TLS, the bounded drain, the final 2xx.
    Task<Status> finish_upload(FtpStream& data);
    // MLSD may show a link as the folder it leads to (pyftpdlib does, ProFTPD's MLST too), while
    // LIST shows a link as a link on every server tried. So each folder of an MLSD listing keeps
    // its kind only when LIST shows a folder by that name: a link there becomes a link, and a name
    // that LIST does not show as a folder becomes doubtful. LIST runs inside the folder, with no
    // argument (`enter_folder`, `leave_folder`). Plain "LIST" comes first, "LIST -a" only for
    // names it left out (hidden ones).
    Task<Status> confirm_folders(const std::string& path, std::vector<TreeEntry>& entries);
    // "CWD {path}", after learning with PWD the folder to come back to, which it gives (nothing for
    // the empty path, which names the current folder). A refusal is "PWD failed: …" or
    // "CWD failed: …" with the reply's kind.
    Task<Result<std::optional<std::string>>> enter_folder(const std::string& path);
    // "CWD {origin}". When that fails the session is marked out of step, and the result is kind
    // network "could not return to {origin} after listing {path}: …".
    Task<Status> leave_folder(const std::optional<std::string>& origin, const std::string& path);
    // A failure of the connection rather than an answer of the server.
    static bool is_lost(const Error& e);
    // After a failed transfer: the one reply of a broken upload, or ABOR.
    Task<Error> recover(FtpStream& data, Error error, bool upload);

    std::unique_ptr<FtpSession> ftp_;
    std::optional<std::string> origin_;  // the folder the session works in (`enter_folder`)
};

std::ostream& operator<<(std::ostream& os, const FtpSessionAdapter& s);

namespace ftp {
// The number of a SIZE reply's text: decimal digits with one optional leading "+", surrounding
// white space allowed, nothing else.
[[nodiscard]] std::optional<std::uint64_t> parse_size(std::string_view text);
}  // namespace ftp

// Signs in on an open control connection (greeting read): AUTH TLS for explicit FTPS, USER and
// PASS, PBSZ and PROT for FTPS, FEAT, OPTS UTF8 ON when offered, TYPE I.
[[nodiscard]] Task<Status> sign_in_ftp(FtpSession& session, const ConnectOptions& options);

// The whole FTP-family connect: the "connecting to" line, the control connection (implicit TLS
// first), the greeting and the sign-in. Never retries; nothing is left open on failure.
[[nodiscard]] Task<Result<SessionPtr>> connect_ftp_session(ConnectOptions options, Transcript transcript);

}  // namespace olvex
