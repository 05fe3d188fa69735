#pragma once

// One session over SFTP or FTP/FTPS: connect and sign in, file operations, and the two streams that
// move file bodies. A session has one holder at a time and runs one operation at a time.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/base/options.hpp"
#include "core/runtime/async.hpp"
#include "core/runtime/local_file.hpp"

namespace olvex {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What a running transfer is given besides the file and the paths.
struct Progress {
    std::function<void(std::uint64_t)> report;  // bytes moved by this call so far
    CancelFlag cancelled;

    [[nodiscard]] bool is_cancelled() const { return cancelled && cancelled->load(); }
    // The cancelled error "the transfer was cancelled" when the flag is raised.
    [[nodiscard]] Status check() const;
};

std::ostream& operator<<(std::ostream& os, const Progress& p);

// One entry of a listing that a tree walk (a delete, a folder download) goes by.
struct TreeEntry {
    Entry entry;
    // What tells this folder apart from every other on the server (MLSD's "unique" fact), when the
    // server says. Two folders with one identity are one folder reached twice, through a link the
    // server shows as a folder: a walk enters it once at most.
    std::optional<std::string> identity;
    // Set, with the reason, when the server lists the entry as a folder but nothing confirms that
    // it is not a link to one. Its kind is then other: no walk may enter it.
    std::optional<std::string> doubt;
};

class Session {
public:
    virtual ~Session() = default;

    [[nodiscard]] virtual Protocol protocol() const = 0;
    // Every protocol but plain FTP.
    [[nodiscard]] bool encrypted() const { return protocol() != Protocol::Ftp; }
    [[nodiscard]] virtual Transcript transcript() const = 0;

    [[nodiscard]] virtual Task<Result<std::string>> home() = 0;
    // The folder's entries in the server's order, without "", ".", ".." and names holding "/" or NUL.
    [[nodiscard]] virtual Task<Result<std::vector<Entry>>> list(std::string path) = 0;
    // The listing a tree walk descends by: `list`, where an entry is a folder only when the server
    // leaves no doubt that it is not a link to one. Where the listing cannot tell a link from a
    // folder, a protocol confirms its folders another way (FTP: by LIST).
    [[nodiscard]] virtual Task<Result<std::vector<TreeEntry>>> list_tree(std::string path);
    // Follows a symbolic link at `path` (a link reports its target).
    [[nodiscard]] virtual Task<Result<Entry>> stat(std::string path) = 0;
    // Does not follow a link at `path`: a link reports itself. Where the protocol has no such
    // request it is stat, whose listings already report links as links.
    [[nodiscard]] virtual Task<Result<Entry>> lstat(std::string path) { return stat(std::move(path)); }
    [[nodiscard]] virtual Task<Status> mkdir(std::string path) = 0;
    [[nodiscard]] virtual Task<Status> rmdir(std::string path) = 0;
    [[nodiscard]] virtual Task<Status> remove_file(std::string path) = 0;
    [[nodiscard]] virtual Task<Status> rename(std::string from, std::string to) = 0;
    [[nodiscard]] virtual Task<Status> set_mtime(std::string path, std::int64_t unix_seconds) = 0;
    // The modification time of a file to the second; nothing when the server does not tell.
    [[nodiscard]] virtual Task<Result<std::optional<std::int64_t>>> modified_time(std::string path);
    // Whether the times of this session's last listing are exact to the second. A Unix-style FTP
    // listing shows minutes for recent files and days for older ones.
    [[nodiscard]] virtual bool listed_times_exact() const { return true; }

    // `file` is open for reading and positioned at `offset`; gives the bytes sent by this call.
    [[nodiscard]] virtual Task<Result<std::uint64_t>> upload(std::string remote, LocalFile& file,
                                                             Progress& progress, std::uint64_t offset) = 0;
    // `upload` and, once it succeeded, `set_mtime` of `remote` to `unix_seconds`, whose failure
    // is ignored. A protocol that can send the time right behind the end of the file, without
    // waiting for the end's answer first, does so (SFTP: SETSTAT behind CLOSE).
    [[nodiscard]] virtual Task<Result<std::uint64_t>> upload_then_set_mtime(std::string remote, LocalFile& file,
                                                                            Progress& progress, std::uint64_t offset,
                                                                            std::int64_t unix_seconds);
    // `file` is open for writing and positioned; gives the bytes received by this call.
    [[nodiscard]] virtual Task<Result<std::uint64_t>> download(std::string remote, LocalFile& file,
                                                               Progress& progress, std::uint64_t offset) = 0;

    // The orderly end (FTP QUIT with a short wait, or an SSH disconnect). Never fails. Destroying a
    // session without it closes the connection at once.
    [[nodiscard]] virtual Task<void> close() = 0;
};

using SessionPtr = std::unique_ptr<Session>;

// A name that is not UTF-8 is listed with U+FFFD in place of each byte sequence that could not be
// read, and that replacement is all that marks it: a path comes back as text (from the desktop,
// from a walk), and sending U+FFFD would name another file than the one listed, or none. So every
// operation refuses a path that holds U+FFFD, with invalid_path "the name is not valid UTF-8",
// before anything is sent. A name that truly holds U+FFFD is refused as well: by its path alone it
// cannot be told from a name the listing had to repair, and acting on the wrong file is worse.
[[nodiscard]] Status check_sendable_path(std::string_view path);

// The error of a refused mkdir. Servers refuse a folder that exists in words of their own (OpenSSH
// "Failure", vsftpd "550 Create directory operation failed."), so the path is looked at: a folder
// there makes it already_exists, "{path} already exists". Anything else, and a lost connection,
// keeps the refusal as it was.
[[nodiscard]] Task<Error> mkdir_refusal(Session& session, std::string path, Error refusal);

// Who makes sessions: the real connect in production (connect_session, core/service), a fake in
// tests.
using Connector = std::function<Task<Result<SessionPtr>>(ConnectOptions, Transcript)>;

// A tree walk (a delete, a folder download) keeps the folders it has found and not yet listed, and
// the server decides how many it finds: every listing may name a million more, and a server may
// make its tree endless. So the waiting folders share a budget of bytes: their paths plus a fixed
// share each for the bookkeeping. A real tree stays far below it; an endless one ends in a
// protocol error instead of taking all the memory.
inline constexpr std::size_t max_waiting_folder_bytes = std::size_t{256} * 1024 * 1024;

class FolderBudget {
public:
    explicit FolderBudget(std::size_t limit = max_waiting_folder_bytes) : limit_(limit) {}
    // Takes room for one more waiting folder whose paths have `path_bytes` bytes; an error (and
    // nothing taken) when that would overspend the budget.
    [[nodiscard]] Status take(std::size_t path_bytes);
    // Gives back what `take` took for a folder that waits no longer.
    void give_back(std::size_t path_bytes);

private:
    // Roughly what holding one more folder costs besides its paths' bytes.
    static constexpr std::size_t per_folder = 64;
    std::size_t limit_;
    std::size_t used_ = 0;
};

// Removes a file, or a folder with everything in it. Never follows a link, whatever the server
// says: a folder is entered only when its parent's listing shows it as one (`list_tree`), and never
// twice. Where that cannot be told, the delete stops with an error before it removes anything in
// that folder. `folder_budget` bounds the folders waiting to be emptied (tests lower it).
[[nodiscard]] Task<Status> delete_tree(Session& session, std::string path,
                                       std::size_t folder_budget = max_waiting_folder_bytes);

}  // namespace olvex
