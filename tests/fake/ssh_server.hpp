#pragma once

// An SSH server on 127.0.0.1 made with libssh's server side, for what a real sshd will not do: it
// takes any password, starts "sftp", answers INIT with VERSION 3 and then sends SFTP packets that
// no request asked for, as fast as the client takes them, until it has sent `flood_bytes` or the
// client goes. It runs on a thread of its own; the destructor shuts its socket down.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace olvex::test {

class FloodingSshServer {
public:
    explicit FloodingSshServer(std::size_t flood_bytes);
    ~FloodingSshServer();
    FloodingSshServer(const FloodingSshServer&) = delete;
    FloodingSshServer& operator=(const FloodingSshServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The host key's fingerprint, "SHA256:..." (a pin that lets the client in).
    [[nodiscard]] const std::string& fingerprint() const { return fingerprint_; }
    // Bytes of the flood the client has taken so far.
    [[nodiscard]] std::size_t flooded() const;
    // What went wrong before the flood began, if anything.
    [[nodiscard]] std::string problem() const;

private:
    void run();

    std::size_t flood_bytes_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::string fingerprint_;
    void* key_ = nullptr;  // ssh_key

    mutable std::mutex mutex_;
    int fd_ = -1;  // the accepted connection, shut down to stop
    bool stopping_ = false;
    std::size_t flooded_ = 0;
    std::string problem_;
    std::thread thread_;
};

}  // namespace olvex::test
