// The SSH connection against servers that do what sshd will not.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime/runtime.hpp"
#include "core/sftp/session.hpp"
#include "core/ssh/transport.hpp"
#include "tests/fake/ssh_server.hpp"
#include "tests/support/memory.hpp"

namespace olvex {
namespace {

using namespace std::chrono_literals;
using test::mib;

// libssh opens the channel window again as data is taken from it, so only the transport can stop a
// server that sends more than its reader takes.
TEST(SshTransportTest, AReaderThatFallsBehindHoldsTheServerBack) {
    test::FloodingSshServer server(std::size_t{1024} * mib);
    Runtime rt(2, 1);
    auto o = ConnectOptions::make(Protocol::Sftp, "127.0.0.1", "user", Auth::password("pw"));
    o.port = server.port();
    o.timeout = 5s;
    o.trust.host_key_pin = server.fingerprint();
    Transcript t;
    test::MemoryWatch watch;
    auto strand = asio::make_strand(rt.executor());
    auto transport = std::make_shared<SshTransport>(strand, rt.blocking_executor(), SshTimings{}, o.timeout);
    auto opened = rt.block_on([&]() -> Task<Status> {
        co_return co_await asio::co_spawn(strand, transport->open(o, t), asio::use_awaitable);
    }());
    ASSERT_TRUE(opened) << opened.error() << " / " << server.problem();
    const std::vector<std::uint8_t> init = {0, 0, 0, 5, 1, 0, 0, 0, 3};  // SFTP INIT, version 3
    ASSERT_TRUE(rt.block_on(transport->write(init)));

    // Nothing is read for a while: the server gets no further than the transport's queue (8 MiB)
    // and what libssh may take besides: its own window of 1,280,000 bytes at most, never the
    // transport's larger one on top of a full queue. Taking everything would cost the flood's
    // full gigabyte.
    for (int i = 0; i < 500 && server.flooded() < 11 * mib; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LT(server.flooded(), 11 * mib);
    EXPECT_LT(watch.growth(), 64 * mib);

    // Reading on lets the server go on, past where it was held.
    std::size_t got = 0;
    for (int i = 0; i < 100'000 && got < 48 * mib; ++i) {
        auto chunk = rt.block_on(transport->read());
        if (chunk.empty()) break;
        got += chunk.size();
    }
    EXPECT_GE(got, 48 * mib);
    EXPECT_LT(watch.growth(), 64 * mib);
    transport->close();
}

// libssh reads the server's version line itself: one too long fails at once, and lines before it
// are dropped as they come, so a server that never gets to its banner costs time, not memory.
TEST(SshTransportTest, AServerThatNeverEndsItsBannerCostsNoMemory) {
    struct Case {
        std::string_view name;
        std::string unit;  // sent again and again
        ErrorKind kind;
    };
    const Case cases[] = {
        {"one line without end", std::string(4096, 'x'), ErrorKind::Network},
        {"lines before the banner without end", "not yet\r\n", ErrorKind::Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        std::thread server([&] {
            asio::ip::tcp::socket s(io);
            boost::system::error_code ec;
            acceptor.accept(s, ec);
            std::string block;
            while (block.size() < 65536) block += c.unit;
            // 6 GiB at most; the client's close ends it.
            for (int i = 0; i < 100'000 && !ec; ++i) asio::write(s, asio::buffer(block), ec);
        });
        Runtime rt(2, 1);
        auto o = ConnectOptions::make(Protocol::Sftp, "127.0.0.1", "user", Auth::password("pw"));
        o.port = acceptor.local_endpoint().port();
        o.timeout = 1s;
        test::MemoryWatch watch;
        Transcript t;
        auto r = rt.block_on(SftpSession::connect(rt.executor(), rt.blocking_executor(), o, t));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error();
        EXPECT_LT(watch.growth(), 64 * mib);
        rt.shutdown();
        server.join();
    }
}

}  // namespace
}  // namespace olvex
