/*
 * Forwards loopback TCP connections with coroutines that share one io_context and one thread, and
 * lets a test disturb them on request. The accept loop spawns a serve for each client it takes
 * while up; serve connects to the target and starts two pumps, one per direction. The pumps count
 * bytes against the armed cut and divert the server's bytes while a hold is on. The setters post
 * their change to that thread and wait for it, so the coroutines need no lock, while the counters
 * are atomics because the getters read them from the caller's thread.
 */
#include "tests/support/cut_proxy.hpp"

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frame allocator once a
// coroutine of this file is inlined far enough; the frame's own new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime/async.hpp"

namespace olvex::test {

using asio::ip::tcp;

namespace {

// Both ends of one forwarded connection.
struct Pair {
    // The server socket takes its executor from the member, not the moved-from parameter of the
    // same name, so `client` has to stay declared before `server`.
    explicit Pair(tcp::socket client) : client(std::move(client)), server(this->client.get_executor()) {}
    void close() {
        boost::system::error_code ec;
        client.close(ec);
        server.close(ec);
    }
    tcp::socket client;
    tcp::socket server;
    std::vector<char> held;  // the server's bytes kept back, in order
    bool flushing = false;   // `held` is on its way to the client
};

// The handlers of a stopped context are destroyed while the context still exists.
struct Context : asio::io_context {
    void drop_handlers() { shutdown(); }
};

}  // namespace

// Everything but the counters is touched only on the proxy's own thread.
struct CutProxy::State {
    Context io;
    tcp::acceptor acceptor{io};
    std::uint16_t target = 0;
    std::uint16_t port = 0;
    // Weak, because the coroutines own the pairs: an entry whose pumps have ended locks to null
    // and is skipped.
    std::vector<std::weak_ptr<Pair>> open;
    // Bytes that may still pass before the cut, one budget for all connections and both
    // directions; empty when no cut is armed.
    std::optional<std::uint64_t> cut_left;
    bool down = false;
    bool holding = false;
    std::atomic<std::uint64_t> held{0};
    std::atomic<int> connections{0};
    std::atomic<int> cuts{0};
    std::thread thread;

    // Closing the sockets makes reads and writes pending on them finish with an error, which is
    // how the pumps learn to leave their loops.
    void close_all() {
        for (auto& w : open)
            if (auto p = w.lock()) p->close();
        open.clear();
    }

    // Runs `fn` on the proxy's thread and waits for it.
    template <class F>
    void run_sync(F fn) {
        // The posted lambda captures this frame by reference, which holds only because the call
        // waits for it. Calling this on the proxy's own thread would wait for itself forever, and
        // after io.stop() the lambda would never run.
        std::promise<void> done;
        asio::post(io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }
};

namespace {

// Each pump shares ownership of the pair, so the references below stay good across every
// suspension; `s` is a bare pointer and must outlive the coroutine.
Task<void> pump(CutProxy::State* s, std::shared_ptr<Pair> p, bool upstream) {
    tcp::socket& from = upstream ? p->client : p->server;
    tcp::socket& to = upstream ? p->server : p->client;
    std::array<char, 16384> buf;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), use_nothrow);
        if (ec) break;
        std::size_t pass = n;
        bool cut = false;
        if (s->cut_left) {
            // With 1000 bytes left, a read of 600 leaves 400, while a read of 5000 passes its
            // first 1000 and drops the rest. A read that exactly meets the limit cuts too.
            if (n >= *s->cut_left) {
                pass = static_cast<std::size_t>(*s->cut_left);
                cut = true;
            } else {
                *s->cut_left -= n;
            }
        }
        // Bytes that arrive during a flush must queue behind the older ones even though the hold
        // is over, or they would overtake them. Only bytes kept by a hold are counted.
        if (!upstream && (s->holding || p->flushing)) {
            p->held.insert(p->held.end(), buf.data(), buf.data() + pass);
            if (s->holding) s->held += pass;
            pass = 0;
        }
        if (pass > 0) {
            auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), pass), use_nothrow);
            (void)m;
            if (wec) break;
        }
        // The cut comes after the write, so bytes that are forwarded directly go out before the
        // sockets close.
        if (cut) {
            s->cut_left.reset();
            ++s->cuts;
            s->close_all();
            break;
        }
    }
    p->close();
}

// Sends what a hold kept back; what the server sends meanwhile joins it.
Task<void> flush_held(std::shared_ptr<Pair> p) {
    while (!p->held.empty()) {
        // Moved into a local buffer because the other pump may append to `held` during the write,
        // and a reallocation would pull the memory from under it.
        auto data = std::move(p->held);
        p->held.clear();
        auto [ec, n] = co_await asio::async_write(p->client, asio::buffer(data), use_nothrow);
        (void)n;
        if (ec) {
            p->close();
            break;
        }
    }
    // Nothing suspends between finding `held` empty and this line, so no bytes can be queued in
    // between and left behind.
    p->flushing = false;
}

Task<void> serve(CutProxy::State* s, tcp::socket client) {
    auto p = std::make_shared<Pair>(std::move(client));
    const tcp::endpoint target(asio::ip::address_v4::loopback(), s->target);
    auto [ec] = co_await p->server.async_connect(target, use_nothrow);
    // The proxy may have gone down while the connect was pending; close_all could not reach this
    // pair then, as it was not yet in `open`.
    if (ec || s->down) {
        p->close();
        co_return;
    }
    s->open.push_back(p);
    asio::co_spawn(s->io, pump(s, p, true), asio::detached);
    asio::co_spawn(s->io, pump(s, p, false), asio::detached);
}

Task<void> accept_loop(CutProxy::State* s) {
    for (;;) {
        auto [ec, socket] = co_await s->acceptor.async_accept(use_nothrow);
        // Closing the acceptor in the destructor ends the loop here; other accept errors are
        // skipped and the loop goes on.
        if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) co_return;
        if (ec) continue;
        // Counted before the down check, so connections that are refused count as well.
        ++s->connections;
        if (s->down) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(s->io, serve(s, std::move(socket)), asio::detached);
    }
}

}  // namespace

CutProxy::CutProxy(std::uint16_t target_port) : state_(std::make_shared<State>()) {
    state_->target = target_port;
    // Port 0 lets the system pick a free port, which is read back once the acceptor is bound.
    const tcp::endpoint here(asio::ip::address_v4::loopback(), 0);
    state_->acceptor.open(here.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(here);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, since run() returns at once when the context has no work.
    asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

CutProxy::~CutProxy() {
    // The order matters: sockets close while the loop still runs, then the loop stops and its
    // thread is joined, and only then are the remaining handlers destroyed, when no other thread
    // can be running one.
    state_->run_sync([s = state_.get()] {
        boost::system::error_code ec;
        s->acceptor.close(ec);
        s->close_all();
    });
    state_->io.stop();
    state_->thread.join();
    state_->io.drop_handlers();
}

std::uint16_t CutProxy::port() const { return state_->port; }

void CutProxy::cut_after(std::uint64_t bytes) {
    // Replaces a budget still armed. A limit of 0 cuts at the next read and passes none of it.
    state_->run_sync([s = state_.get(), bytes] { s->cut_left = bytes; });
}

void CutProxy::set_down(bool down) {
    state_->run_sync([s = state_.get(), down] {
        s->down = down;
        if (down) s->close_all();
    });
}

void CutProxy::hold_from_server(bool hold) {
    state_->run_sync([s = state_.get(), hold] {
        s->holding = hold;
        if (hold) {
            s->held = 0;
            return;
        }
        for (auto& w : s->open) {
            auto p = w.lock();
            // A pair already flushing is left alone: its running flush loops until `held` is
            // empty, and a second one would interleave its writes.
            if (!p || p->held.empty() || p->flushing) continue;
            p->flushing = true;
            asio::co_spawn(s->io, flush_held(p), asio::detached);
        }
    });
}

std::uint64_t CutProxy::held_from_server() const { return state_->held.load(); }

int CutProxy::connections() const { return state_->connections.load(); }

int CutProxy::cuts() const { return state_->cuts.load(); }

}  // namespace olvex::test
