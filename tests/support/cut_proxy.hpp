#pragma once

// A loopback TCP proxy for tests that lose connections on purpose: it forwards every connection
// made to its port to a target port on 127.0.0.1, and on request cuts every open connection once
// a number of bytes has passed, or refuses every connection for as long as it is down, or holds
// back what the server sends (a link that delays it) until released. It runs on a thread of its own.

#include <cstdint>
#include <memory>

namespace olvex::test {

class CutProxy {
public:
    explicit CutProxy(std::uint16_t target_port);
    ~CutProxy();
    CutProxy(const CutProxy&) = delete;
    CutProxy& operator=(const CutProxy&) = delete;

    // The port to connect to, on 127.0.0.1.
    [[nodiscard]] std::uint16_t port() const;
    // Once `bytes` more bytes have passed (both directions counted), every open connection is
    // closed, once.
    void cut_after(std::uint64_t bytes);
    // Down: every open connection is closed and new ones are closed as soon as they come.
    void set_down(bool down);
    // Holding: the server's bytes are still taken from it but kept back from the client, in order,
    // until the hold ends; then they go on. Counts what was held since the hold began.
    void hold_from_server(bool hold);
    [[nodiscard]] std::uint64_t held_from_server() const;
    // Connections accepted so far.
    [[nodiscard]] int connections() const;
    // Cuts made so far.
    [[nodiscard]] int cuts() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace olvex::test
