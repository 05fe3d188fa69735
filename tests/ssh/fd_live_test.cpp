// Who closes a socket handed to libssh with SSH_OPTIONS_FD? SshTransport::release relies on the
// answers: ssh_get_fd() gives -1 exactly when libssh has closed the socket itself; ssh_disconnect
// followed by ssh_free leaves a still-open socket to its owner; ssh_free alone closes it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <libssh/libssh.h>

#include "tests/support/peers.hpp"

namespace olvex {
namespace {

bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

int tcp_connect(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

ssh_session session_on(int fd) {
    ssh_session s = ssh_new();
    const int no = 0;
    socket_t sfd = fd;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_FD, &sfd);
    return s;
}

TEST(SshFdLiveTest, DisconnectLeavesTheSocketFreeAloneClosesIt) {
    for (bool say_goodbye : {true, false}) {
        SCOPED_TRACE(say_goodbye ? "disconnect, then free" : "free only");
        int own = tcp_connect(test::Peers::get().ssh_port);
        ASSERT_GE(own, 0);
        int lib = fcntl(own, F_DUPFD_CLOEXEC, 0);
        ssh_session s = session_on(lib);
        ASSERT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
        EXPECT_EQ(ssh_get_fd(s), lib);
        if (say_goodbye) ssh_disconnect(s);
        ssh_free(s);
        EXPECT_EQ(fd_open(lib), say_goodbye);
        if (say_goodbye) {
            EXPECT_EQ(close(lib), 0);
        }
        EXPECT_EQ(close(own), 0);
    }
}

TEST(SshFdLiveTest, LibsshClosesTheSocketOnAFailureAndSaysSo) {
    // A peer that sends an identification line and hangs up in the middle of the handshake.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    listen(listener, 1);
    std::thread peer([&] {
        int c = accept(listener, nullptr, nullptr);
        const char banner[] = "SSH-2.0-hangup\r\n";
        (void)!write(c, banner, sizeof banner - 1);
        char buf[4096];
        (void)!read(c, buf, sizeof buf);  // the client's identification line
        close(c);
    });
    int own = tcp_connect(ntohs(a.sin_port));
    ASSERT_GE(own, 0);
    int lib = fcntl(own, F_DUPFD_CLOEXEC, 0);
    ssh_session s = session_on(lib);
    EXPECT_NE(ssh_connect(s), SSH_OK);
    peer.join();
    const int reported = ssh_get_fd(s);
    EXPECT_EQ(fd_open(lib), reported != -1);
    ssh_disconnect(s);
    ssh_free(s);
    // Whatever libssh reported is exactly what is left for us to close.
    EXPECT_EQ(fd_open(lib), reported != -1);
    if (reported != -1) {
        EXPECT_EQ(close(lib), 0);
    }
    close(own);
    close(listener);
}

}  // namespace
}  // namespace olvex
