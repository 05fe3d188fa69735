#pragma once

// A Session over a remote file tree held in memory, for tests of the transfer engine. Every session
// made by one FakeRemote's connector shares its tree. Switches make chosen operations fail, cut a
// transfer in the middle as a lost connection, or list names that no honest server sends.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/session/session.hpp"

namespace olvex::test {

class FakeRemote : public std::enable_shared_from_this<FakeRemote> {
public:
    struct Node {
        EntryKind kind = EntryKind::File;
        std::string data;
        std::optional<std::int64_t> mtime;
    };
    // One upload or download as the server saw it begin.
    struct TransferRecord {
        std::string op;  // "upload" or "download"
        std::string path;
        std::uint64_t offset = 0;
    };

    FakeRemote();

    // ---- the tree (parents are made as needed) ----
    void add_dir(const std::string& path);
    void add_file(const std::string& path, std::string data, std::optional<std::int64_t> mtime = std::nullopt);
    void add_node(const std::string& path, Node node);
    // A link at `path` to the folder `target` that the server lists as a folder, the way
    // pyftpdlib's MLSD does: listing it (or anything below it) lists the target. Tree listings
    // give every folder the identity of the folder it really is, this one its target's.
    void add_folder_link(const std::string& path, std::string target);
    // An extra entry in the listing of `folder`, whatever its name (for hostile listings).
    void add_listing_entry(const std::string& folder, Entry entry);
    [[nodiscard]] std::optional<Node> node(const std::string& path) const;
    // Every path in the tree, sorted.
    [[nodiscard]] std::vector<std::string> paths() const;

    // ---- switches ----
    // Operation names: "connect", "home", "list", "stat", "modified_time", "mkdir", "rmdir", "remove", "rename",
    // "set_mtime", "upload", "download". The next `skip` calls of `op` succeed, then `times` fail
    // with `kind` (times < 0: for ever).
    void fail(const std::string& op, ErrorKind kind, int skip = 0, int times = 1);
    // The next `times` calls of `op` throw std::runtime_error(`what`).
    void throw_on(const std::string& op, std::string what, int times = 1);
    // The next `times` transfers stop after moving `bytes` bytes, as a lost connection; the
    // session is dead afterwards.
    void cut_transfers_after(std::uint64_t bytes, int times = 1);
    // Transfers leave out their last `bytes` bytes and still report success (a broken server).
    void drop_tail(std::uint64_t bytes);
    // Transfers from an offset above 0 are refused before anything moves, as by a server that
    // does not allow resuming.
    void refuse_resume(bool on);
    // Transfers move this much per step, and wait this long before each step.
    void pace(std::size_t chunk, Clock::duration delay);
    // Listings give times rounded down to the minute, as a Unix-style FTP listing does, and say
    // that their times are not exact.
    void round_listed_times(bool on);
    // Every folder listed at or below `root` holds `per_listing` more folders (named `prefix` and a
    // number), whatever the tree says: a server whose tree never ends. After 1000 such listings
    // they come empty, so that a client without a bound still ends.
    void endless_tree(const std::string& root, std::size_t per_listing, std::string prefix = "d");

    // ---- what happened ----
    [[nodiscard]] int connects() const;
    [[nodiscard]] int closes() const;
    [[nodiscard]] int calls(const std::string& op) const;
    [[nodiscard]] std::vector<TransferRecord> transfers() const;
    [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> mtimes_set() const;
    // True once one path was transferred by two operations at the same time.
    [[nodiscard]] bool overlapped() const;
    [[nodiscard]] int max_parallel_transfers() const;

    // Makes sessions over this tree; the connect options are remembered by each session.
    [[nodiscard]] Connector connector();

private:
    friend class FakeSession;
    struct Rule {
        std::string op;
        ErrorKind kind = ErrorKind::Internal;
        int skip = 0;
        int times = 1;
        std::optional<std::string> throw_what;
    };

    static Task<Result<SessionPtr>> connect(std::shared_ptr<FakeRemote> self, ConnectOptions options);
    // Counts the call and applies the first matching rule: an error to give, or a throw.
    Status enter(const std::string& op);

    mutable std::mutex mutex_;
    std::map<std::string, Node> nodes_;
    std::map<std::string, std::vector<Entry>> extra_entries_;
    std::map<std::string, std::string> folder_links_;  // link path to target
    // `path` with every folder link on the way followed.
    [[nodiscard]] std::string resolve(std::string path) const;
    std::vector<Rule> rules_;
    std::map<std::string, int> calls_;
    std::uint64_t cut_bytes_ = 0;
    int cut_times_ = 0;
    std::uint64_t drop_tail_ = 0;
    bool refuse_resume_ = false;
    std::size_t chunk_ = 16 * 1024;
    Clock::duration delay_{};
    int connects_ = 0;
    int closes_ = 0;
    std::vector<TransferRecord> transfers_;
    std::vector<std::pair<std::string, std::int64_t>> mtimes_;
    std::multiset<std::string> active_;
    bool overlapped_ = false;
    int parallel_ = 0;
    int max_parallel_ = 0;
    bool rounded_times_ = false;
    std::string endless_root_;
    std::size_t endless_per_listing_ = 0;
    int endless_listings_ = 0;
    std::string endless_prefix_;
};

}  // namespace olvex::test
