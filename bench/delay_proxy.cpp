// A link with latency for the benchmark: a TCP proxy that holds every byte for a one-way delay in
// each direction before passing it on, optionally at a capped rate.
//
//   delay_proxy [--delay-ms N] [--rate-mbps R] [--queue-bytes B] [--ready FILE] MAP...
//
// MAP is LISTEN=TARGET: ADDR:PORT=ADDR:PORT for one port, or ADDR:FIRST-LAST=ADDR for a range of
// ports forwarded to the same port numbers at the target address (an FTP server's passive range).
// --delay-ms: one-way delay, the same in both directions (a round trip costs twice it).
// --rate-mbps: what each direction carries at most, in 10^6 bytes per second, shared by every
// connection (a link's capacity); none by default.
// --queue-bytes: what one direction of one connection holds in flight at most (default 64 MiB).
// When it is full the proxy stops reading from the sender, so TCP's flow control reaches it.
// --ready: a file written once every port listens.
// It runs until killed. Everything runs on one thread, in one event loop.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
template <class T>
using Task = asio::awaitable<T>;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

struct Settings {
    Clock::duration delay{};
    double rate = 0;  // bytes per second; 0: no cap
    std::size_t queue_limit = 64u << 20;
};
Settings settings;

// The link's capacity in one direction: when it is free again.
struct Lane {
    Clock::time_point free_at{};
};
Lane lanes[2];  // 0: towards the server, 1: towards the client

constexpr std::size_t read_size = 256 * 1024;
constexpr std::size_t write_batch = 1 << 20;

struct Chunk {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    Clock::time_point due;
};

// One direction of one connection: a reader that stamps what it reads with the time it may leave,
// and a writer that sends it then.
struct Flow {
    explicit Flow(const asio::any_io_executor& ex) : wake_writer(ex), wake_reader(ex) {}
    std::deque<Chunk> queue;
    std::size_t queued = 0;
    bool reader_done = false;
    asio::steady_timer wake_writer;
    asio::steady_timer wake_reader;
};

struct Connection {
    Connection(tcp::socket c, tcp::socket s) : client(std::move(c)), server(std::move(s)),
        flows{Flow(client.get_executor()), Flow(client.get_executor())} {}
    // Ends both directions; a reader or writer asleep wakes to find its socket closed.
    void close() {
        boost::system::error_code ec;
        client.close(ec);
        server.close(ec);
        for (auto& f : flows) {
            f.wake_reader.cancel();
            f.wake_writer.cancel();
        }
    }
    tcp::socket client;
    tcp::socket server;
    Flow flows[2];
};

Task<void> wait(asio::steady_timer& t, Clock::time_point until) {
    t.expires_at(until);
    co_await t.async_wait(nothrow);
}

Task<void> reader(std::shared_ptr<Connection> c, int dir) {
    tcp::socket& from = dir == 0 ? c->client : c->server;
    Flow& f = c->flows[dir];
    for (;;) {
        while (f.queued >= settings.queue_limit && from.is_open()) co_await wait(f.wake_reader, Clock::time_point::max());
        auto buf = std::make_unique_for_overwrite<char[]>(read_size);
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), read_size), nothrow);
        if (ec) break;
        const auto now = Clock::now();
        auto leaves = now;
        if (settings.rate > 0) {
            Lane& lane = lanes[dir];
            const auto start = std::max(now, lane.free_at);
            lane.free_at = start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(static_cast<double>(n) / settings.rate));
            leaves = lane.free_at;
        }
        f.queue.push_back(Chunk{std::move(buf), n, leaves + settings.delay});
        f.queued += n;
        f.wake_writer.cancel();
    }
    f.reader_done = true;
    f.wake_writer.cancel();
}

Task<void> writer(std::shared_ptr<Connection> c, int dir) {
    tcp::socket& to = dir == 0 ? c->server : c->client;
    Flow& f = c->flows[dir];
    std::vector<asio::const_buffer> batch;
    for (;;) {
        if (!to.is_open()) co_return;
        if (f.queue.empty()) {
            if (f.reader_done) break;
            co_await wait(f.wake_writer, Clock::time_point::max());
            continue;
        }
        const auto now = Clock::now();
        if (f.queue.front().due > now) {
            co_await wait(f.wake_writer, f.queue.front().due);
            continue;
        }
        batch.clear();
        std::size_t bytes = 0, count = 0;
        for (const auto& chunk : f.queue) {
            if (chunk.due > now || bytes >= write_batch) break;
            batch.emplace_back(asio::buffer(chunk.bytes.get(), chunk.size));
            bytes += chunk.size;
            ++count;
        }
        auto [ec, n] = co_await asio::async_write(to, batch, nothrow);
        (void)n;
        if (ec) {
            c->close();
            co_return;
        }
        for (; count > 0; --count) f.queue.pop_front();
        f.queued -= bytes;
        f.wake_reader.cancel();
    }
    // The sender finished: so does this direction, once everything went.
    boost::system::error_code ec;
    to.shutdown(tcp::socket::shutdown_send, ec);
    if (c->flows[1 - dir].reader_done && c->flows[1 - dir].queue.empty()) c->close();
}

Task<void> serve(tcp::socket client, tcp::endpoint target) {
    tcp::socket server(client.get_executor());
    auto [ec] = co_await server.async_connect(target, nothrow);
    if (ec) co_return;
    boost::system::error_code ignored;
    // Big send buffers: fewer partial writes and wake-ups, so the proxy costs little at no delay.
    for (auto* s : {&client, &server}) {
        s->set_option(tcp::no_delay(true), ignored);
        s->set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
    }
    auto c = std::make_shared<Connection>(std::move(client), std::move(server));
    const auto ex = c->client.get_executor();
    for (int dir = 0; dir < 2; ++dir) {
        asio::co_spawn(ex, reader(c, dir), asio::detached);
        asio::co_spawn(ex, writer(c, dir), asio::detached);
    }
}

Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, tcp::endpoint target) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(nothrow);
        if (ec) continue;
        asio::co_spawn(acceptor->get_executor(), serve(std::move(socket), target), asio::detached);
    }
}

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "delay_proxy: " << why
              << "\nusage: delay_proxy [--delay-ms N] [--rate-mbps R] [--queue-bytes B] [--ready FILE] "
                 "ADDR:PORT=ADDR:PORT | ADDR:FIRST-LAST=ADDR ...\n";
    std::exit(2);
}

unsigned long number(const std::string& text, unsigned long max) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v > max) usage("not a number: " + text);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    asio::io_context io(1);
    std::string ready;
    std::vector<std::pair<tcp::endpoint, tcp::endpoint>> maps;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return std::string(argv[++i]);
        };
        if (arg == "--delay-ms") {
            settings.delay = std::chrono::milliseconds(number(value(), 60'000));
        } else if (arg == "--rate-mbps") {
            settings.rate = static_cast<double>(number(value(), 100'000)) * 1e6;
        } else if (arg == "--queue-bytes") {
            settings.queue_limit = number(value(), 1ul << 32);
            if (settings.queue_limit == 0) usage("--queue-bytes must be positive");
        } else if (arg == "--ready") {
            ready = value();
        } else {
            const auto eq = arg.find('=');
            const auto colon = arg.rfind(':', eq);
            if (eq == std::string::npos || colon == std::string::npos) usage("not a map: " + arg);
            boost::system::error_code ec;
            const auto listen_addr = asio::ip::make_address(arg.substr(0, colon), ec);
            if (ec) usage("not an address: " + arg.substr(0, colon));
            const std::string ports = arg.substr(colon + 1, eq - colon - 1);
            const std::string target = arg.substr(eq + 1);
            const auto dash = ports.find('-');
            if (dash == std::string::npos) {
                const auto tcolon = target.rfind(':');
                if (tcolon == std::string::npos) usage("the target of one port needs a port: " + arg);
                const auto taddr = asio::ip::make_address(target.substr(0, tcolon), ec);
                if (ec) usage("not an address: " + target);
                maps.emplace_back(tcp::endpoint(listen_addr, static_cast<unsigned short>(number(ports, 65535))),
                                  tcp::endpoint(taddr, static_cast<unsigned short>(number(target.substr(tcolon + 1), 65535))));
            } else {
                const auto first = number(ports.substr(0, dash), 65535);
                const auto last = number(ports.substr(dash + 1), 65535);
                const auto taddr = asio::ip::make_address(target, ec);
                if (ec || first == 0 || last < first || last - first > 4096) usage("not a range map: " + arg);
                for (auto p = first; p <= last; ++p)
                    maps.emplace_back(tcp::endpoint(listen_addr, static_cast<unsigned short>(p)),
                                      tcp::endpoint(taddr, static_cast<unsigned short>(p)));
            }
        }
    }
    if (maps.empty()) usage("nothing to forward");
    for (const auto& [listen, target] : maps) {
        auto acceptor = std::make_shared<tcp::acceptor>(io);
        boost::system::error_code ec;
        acceptor->open(listen.protocol(), ec);
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(listen, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            std::cerr << "delay_proxy: cannot listen on " << listen << ": " << ec.message() << "\n";
            return 1;
        }
        asio::co_spawn(io, accept_loop(acceptor, target), asio::detached);
    }
    if (!ready.empty()) std::ofstream(ready) << "listening\n";
    io.run();
}
