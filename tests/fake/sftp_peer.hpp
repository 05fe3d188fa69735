#pragma once

// A scripted SFTP server behind a MemoryStream: files and folders in memory, READ and WRITE
// replies held back until a number of them are outstanding and then sent in reverse order, and a
// script hook that replaces any reply. It records what the client sent.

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
    };

    SftpPeer(std::shared_ptr<MemoryStream> stream, Options options);
    ~SftpPeer();

    // The VERSION reply for INIT; call before the session starts.
    void attach();

    // Replaces the normal reply of a request when it gives a packet.
    void script(std::function<std::optional<proto::Bytes>(const Request&)> fn);

    void put_file(const std::string& path, proto::Bytes content);
    void put_dir(const std::string& path, std::vector<sftp::Name> names);
    [[nodiscard]] std::optional<proto::Bytes> file(const std::string& path) const;
    [[nodiscard]] std::vector<Request> requests() const;
    // The most READ and WRITE requests outstanding at once.
    [[nodiscard]] std::size_t peak_outstanding() const;

private:
    void on_packet(proto::ByteView body);
    proto::Bytes answer(const Request& r, bool& ends_file);
    void release_held();

    std::shared_ptr<MemoryStream> stream_;
    Options options_;
    mutable std::mutex mutex_;
    std::function<std::optional<proto::Bytes>(const Request&)> script_;
    std::map<std::string, proto::Bytes> files_;
    std::map<std::string, std::vector<sftp::Name>> dirs_;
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
