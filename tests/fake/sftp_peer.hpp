#pragma once

// A scripted SFTP server behind a MemoryStream: files, folders and symbolic links in memory, READ
// and WRITE replies held back until a number of them are outstanding and then sent in reverse
// order, and a script hook that replaces any reply. It records what the client sent.
//
// Folders list the names given to put_dir (and the links put in them); REMOVE, RMDIR and MKDIR
// change the tree where it knows the path, and answer OK for paths it does not know (and REMOVE
// for a folder, which it leaves alone). A link is
// followed by STAT, OPENDIR and every path through it; LSTAT, REMOVE and RMDIR of the link's own
// path act on the link, unless `links_as_targets` is set.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/proto/sftp_reply.hpp"
#include "tests/fake/memory_stream.hpp"

namespace olvex::test {

class SftpPeer {
public:
    // One request as the server read it.
    struct Request {
        std::uint8_t type = 0;
        std::uint32_t id = 0;
        std::size_t nth = 0;  // how many requests of this type came before it
        std::string path;     // OPEN, STAT, LSTAT, SETSTAT, OPENDIR, REMOVE, ...
        std::string path2;    // RENAME
        std::uint32_t pflags = 0;
        std::uint64_t offset = 0;  // READ, WRITE
        std::uint32_t length = 0;  // READ; WRITE: the data's length
        proto::Attrs attrs;        // SETSTAT, MKDIR, OPEN
    };

    struct Options {
        // READ and WRITE replies wait until this many are outstanding, or until a request reaches
        // the end of the file (READ: the file's size; WRITE: `upload_end`), or another request comes.
        std::size_t hold = 1;
        std::uint64_t upload_end = 0;
        bool fstat_has_size = true;
        std::vector<std::string> extensions = {};
        // ProFTPD's mod_sftp: LSTAT of a link answers with its target's attributes (READDIR too,
        // though its long name still shows the link), and RMDIR of a link's path removes the
        // folder the link leads to.
        bool links_as_targets = false;
    };

    SftpPeer(std::shared_ptr<MemoryStream> stream, Options options);
    ~SftpPeer();

    // The VERSION reply for INIT; call before the session starts.
    void attach();

    // Replaces the normal reply of a request when it gives a packet.
    void script(std::function<std::optional<proto::Bytes>(const Request&)> fn);

    void put_file(const std::string& path, proto::Bytes content);
    void put_dir(const std::string& path, std::vector<sftp::Name> names);
    // A link at `path` to the absolute path `target`; it is listed in its folder, when that is known.
    void put_link(const std::string& path, std::string target);
    [[nodiscard]] std::optional<proto::Bytes> file(const std::string& path) const;
    // Whether a file, folder or link is at `path` (links not followed).
    [[nodiscard]] bool exists(const std::string& path) const;
    [[nodiscard]] std::vector<Request> requests() const;
    // The most READ and WRITE requests outstanding at once.
    [[nodiscard]] std::size_t peak_outstanding() const;

private:
    void on_packet(proto::ByteView body);
    proto::Bytes answer(const Request& r, bool& ends_file);
    void release_held();
    // `path` with every link on the way followed; the last component too when `last`.
    [[nodiscard]] std::string resolve(std::string path, bool last) const;
    [[nodiscard]] std::optional<proto::Attrs> attrs_of(const std::string& path) const;
    // Takes `path` out of its folder's listing.
    void unlist(const std::string& path);
    [[nodiscard]] proto::Bytes remove(const Request& r);
    [[nodiscard]] proto::Bytes rmdir(const Request& r);
    [[nodiscard]] proto::Bytes mkdir(const Request& r);

    std::shared_ptr<MemoryStream> stream_;
    Options options_;
    mutable std::mutex mutex_;
    std::function<std::optional<proto::Bytes>(const Request&)> script_;
    std::map<std::string, proto::Bytes> files_;
    std::map<std::string, std::vector<sftp::Name>> dirs_;
    std::map<std::string, std::string> links_;  // link path to target
    std::map<std::string, std::string> handles_;  // handle text to path
    std::map<std::string, bool> dir_listed_;     // folder handle: names already sent
    int next_handle_ = 1;
    std::map<std::uint8_t, std::size_t> counts_;
    std::vector<Request> requests_;
    std::vector<proto::Bytes> held_;
    std::size_t peak_ = 0;
};

// A NAME reply.
proto::Bytes name_packet(std::uint32_t id, const std::vector<sftp::Name>& names);
// A DATA reply.
proto::Bytes data_packet(std::uint32_t id, proto::ByteView data);

}  // namespace olvex::test
