#pragma once

// An in-memory ByteStream for driving an SftpSession from a test: every packet the session writes
// reaches `on_packet`; the test pushes the server's bytes, split however it likes. For fault
// sweeps it can fail its Nth read or Nth write, which ends the stream as a lost connection would.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/proto/sftp.hpp"
#include "core/runtime/byte_stream.hpp"

namespace olvex::test {

class MemoryStream : public ByteStream {
public:
    explicit MemoryStream(asio::any_io_executor ex) : inbound_(ex, 4096) {}

    Task<Status> write(std::vector<std::uint8_t> data) override;
    // Taken whole at once, counted as one write (also for the faults below).
    Status append(std::span<const std::span<const std::uint8_t>> parts) override;
    Task<std::vector<std::uint8_t>> read() override;
    void close() override;
    Task<void> shutdown() override;

    // Test side, callable from any thread.
    void push(proto::Bytes bytes) { (void)inbound_.try_send(boost::system::error_code(), std::move(bytes)); }
    void end() { inbound_.close(); }
    // Called with each whole packet body the session writes (outside any lock).
    void on_packet(std::function<void(proto::ByteView)> fn);
    // Makes every later write fail with this transport text.
    void fail_writes(std::string text);
    // Fault injection, counted from 1 and from the start of the stream; 0 (the default) injects
    // nothing. The nth write fails with kind network and its bytes never reach the peer; the nth
    // read waits for its piece, drops it and gives the end (a read that meets the end first is no
    // fault). Either way the stream then ends as close() ends it.
    void fail_read_at(std::size_t n);
    void fail_write_at(std::size_t n);
    // Whether an injected fault struck.
    [[nodiscard]] bool faulted() const;
    [[nodiscard]] std::size_t bytes_written() const;
    [[nodiscard]] std::vector<proto::Bytes> packets() const;
    [[nodiscard]] bool closed() const;
    [[nodiscard]] bool shut_down() const;

private:
    Status put(proto::ByteView data);

    asio::experimental::concurrent_channel<void(boost::system::error_code, proto::Bytes)> inbound_;
    mutable std::mutex mutex_;
    std::function<void(proto::ByteView)> on_packet_;
    std::string fail_text_;
    proto::Framer framer_;
    std::vector<proto::Bytes> packets_;
    std::size_t written_ = 0;
    std::size_t fail_read_at_ = 0;
    std::size_t fail_write_at_ = 0;
    std::size_t reads_ = 0;
    std::size_t writes_ = 0;
    bool faulted_ = false;
    bool closed_ = false;
    bool shut_down_ = false;
};

// Server packets for scripts.
proto::Bytes version_packet(std::uint32_t version, const std::vector<std::string>& extensions);
proto::Bytes status_packet(std::uint32_t id, std::uint32_t code, std::string_view message);
proto::Bytes handle_packet(std::uint32_t id, std::string_view handle);
proto::Bytes attrs_packet(std::uint32_t id, const proto::Attrs& attrs);
// The request id of a packet body the client wrote (0 for INIT).
std::uint32_t request_id(proto::ByteView body);

}  // namespace olvex::test
