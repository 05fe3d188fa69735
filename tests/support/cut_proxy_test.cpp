/*
 * Drives the proxy with plain blocking sockets: each test listens on a loopback port, points a
 * proxy at it, connects through the proxy and checks what arrives at the far end. A closed
 * connection shows as a read that ends, so the socket timeouts turn a close that never comes into
 * a failed check instead of a hang.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/cut_proxy.hpp"

namespace olvex::test {
namespace {

// A blocking loopback socket whose reads give up after a few seconds.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Reads until the peer closes (or a read times out); gives what came.
    std::string read_all() const {
        std::string out;
        char buf[4096];
        // The bound stops a peer that never ceases sending, which the read timeout alone would
        // not.
        for (int i = 0; i < 10000; ++i) {
            auto n = ::read(fd, buf, sizeof buf);
            // Zero is an orderly close, a negative result a timeout or a reset; either way the
            // bytes read so far are returned.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

struct Listener {
    Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    Listener() {
        auto a = loopback(0);
        ::bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(sock.fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&a), &len);
        // Binding to port 0 made the system choose, so the real port is known only from
        // getsockname, in network byte order.
        port = ntohs(a.sin_port);
    }
    // The caller owns the returned descriptor; the tests wrap it in an Fd.
    int accept_one() const { return ::accept(sock.fd, nullptr, nullptr); }
};

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(CutProxyTest, ForwardsThenCutsAfterTheGivenBytes) {
    Listener server;
    CutProxy proxy(server.port);
    Fd client(connect_to(proxy.port()));
    ASSERT_GE(client.fd, 0);
    Fd upstream(server.accept_one());
    ASSERT_GE(upstream.fd, 0);

    // This exchange comes before the cut is armed, so its five bytes do not count toward the 1000.
    ASSERT_EQ(::write(client.fd, "hello", 5), 5);
    char buf[5];
    ASSERT_EQ(::read(upstream.fd, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    proxy.cut_after(1000);
    const std::string big(5000, 'x');
    (void)::write(upstream.fd, big.data(), big.size());
    EXPECT_EQ(client.read_all().size(), 1000u);
    EXPECT_EQ(proxy.cuts(), 1);
    EXPECT_EQ(proxy.connections(), 1);
}

TEST(CutProxyTest, ADownProxyClosesEveryConnection) {
    Listener server;
    CutProxy proxy(server.port);
    proxy.set_down(true);
    Fd client(connect_to(proxy.port()));
    ASSERT_GE(client.fd, 0);
    // The kernel completes the connect from the listen backlog, so a refused client still connects
    // and sees only an immediate end of stream.
    EXPECT_EQ(client.read_all(), "");
    proxy.set_down(false);
    Fd again(connect_to(proxy.port()));
    Fd upstream(server.accept_one());
    ASSERT_GE(upstream.fd, 0);
    ASSERT_EQ(::write(upstream.fd, "up", 2), 2);
    char buf[2];
    ASSERT_EQ(::read(again.fd, buf, 2), 2);
    // The refused connection and the forwarded one both count.
    EXPECT_EQ(proxy.connections(), 2);
}

}  // namespace
}  // namespace olvex::test
