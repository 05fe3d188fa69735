// Proves that every server of tests/peers is up and usable the way the live tests expect: the right
// banner, the advertised host keys and certificate, the user's password and keys, the sftp
// subsystem only where it should be, and FTP data connections on the passive ports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/peers.hpp"

namespace olvex::test {
namespace {

// Limits each blocking socket call, and also serves as the libssh timeout. It does not limit a
// whole test: a reply that arrives in pieces may take longer in total.
constexpr int io_timeout_seconds = 10;

// SSL_new takes its own reference on the context, so it does not matter which of the two Conn
// releases first.
struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// A blocking loopback connection whose reads and writes give up after io_timeout_seconds, so a
// server that never answers fails the test instead of hanging it. Text lines only.
class Conn {
public:
    // A failed socket or connect does not throw. It leaves fd_ at -1, so a test has to check
    // connected() before it reads or sends.
    explicit Conn(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            return;
        }
        // Both timeouts have to be in place before connect(). A recv or send that times out
        // returns -1, which the loops below treat like the end of the connection.
        timeval tv{io_timeout_seconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // also bounds connect()
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            // Without this the destructor would close the same number a second time, when it may
            // already belong to another descriptor.
            fd_ = -1;
        }
    }
    // The TLS close notice travels through the socket, so it has to go out before close(). The SSL
    // object is freed after this body; that is fine because SSL_set_fd does not make it the owner
    // of the descriptor. On a plain data connection close() is what tells the server that an
    // upload has ended.
    ~Conn() {
        if (ssl_) {
            SSL_shutdown(ssl_.get());
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor twice. Deleting the copies also leaves the class
    // without moves, so a Conn stays in the scope that built it.
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool connected() const { return fd_ >= 0; }

    // TLS over the open connection, trusting only the peers' certificate and checking that it
    // names 127.0.0.1. `session` resumes an earlier TLS session (vsftpd wants that on data links).
    std::string start_tls(SSL_SESSION* session = nullptr) {
        // Returns an empty string on success and the reason otherwise, so that a failed ASSERT_EQ
        // against "" prints the cause. On the explicit port the 234 to AUTH TLS must have been
        // read first; on the implicit port this comes before the greeting.
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_ || SSL_CTX_load_verify_locations(ctx_.get(), Peers::get().ftp_cert_pem.c_str(), nullptr) != 1) {
            return "cannot load " + Peers::get().ftp_cert_pem;
        }
        // A client context accepts any certificate by default. With this set, a wrong issuer or
        // address makes SSL_connect itself fail.
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        ssl_.reset(SSL_new(ctx_.get()));
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1");
        SSL_set_fd(ssl_.get(), fd_);
        if (session != nullptr) {
            // Has to happen before the handshake, where resumption is offered. OpenSSL takes its
            // own reference, so the caller still owns the session it passed.
            SSL_set_session(ssl_.get(), session);
        }
        // ERR_get_error returns the oldest queued error of this thread, so a leftover entry would
        // be reported as the cause of this handshake's failure.
        ERR_clear_error();
        if (SSL_connect(ssl_.get()) != 1) {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            return std::string("TLS handshake failed: ") + text;
        }
        return {};
    }
    SSL* ssl() const { return ssl_.get(); }

    // One line without its CR LF; empty at end of stream, on error or on timeout.
    std::string read_line() {
        // Caps the number of reads, so a peer that keeps sending without a newline cannot hold the
        // loop forever.
        for (int guard = 0; guard < 1024; ++guard) {
            // The buffer is searched before the socket is read because one read may bring several
            // lines. If "220-a\r\n220 b\r\n" arrives at once, the second call is served from buf_
            // alone; reading first would wait for bytes that never come.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return line;
            }
            char chunk[512];
            long n = ssl_ ? SSL_read(ssl_.get(), chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                // An unfinished line stays in buf_ and is not returned, so a caller never mistakes
                // half a line for a whole one.
                return {};
            }
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
        return {};
    }

    // Everything until end of stream (an FTP data connection).
    std::string read_all() {
        // Starts with whatever read_line read beyond its last line, since those bytes are no
        // longer in the socket.
        std::string all = std::exchange(buf_, {});
        // At 4096 bytes a read this returns at most 4 MiB, far more than the short files used
        // here. An error or timeout ends the loop like end of stream, so the caller has to compare
        // the content.
        for (int guard = 0; guard < 1024; ++guard) {
            char chunk[4096];
            long n = ssl_ ? SSL_read(ssl_.get(), chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            all.append(chunk, static_cast<std::size_t>(n));
        }
        return all;
    }

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            // Either call may take only part of the data; the rest is sent in the next round.
            // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of
            // a SIGPIPE that would kill the test program.
            long n = ssl_ ? SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()))
                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // RFC 959 4.2: a reply may span lines; its last line is the code followed by a space.
    std::string reply() {
        for (int guard = 0; guard < 100; ++guard) {
            std::string line = read_line();
            // "220-Welcome" has a dash at index 3 and is skipped, while "220 Ready" ends the
            // reply. An empty line is returned too, because that is how read_line reports a lost
            // connection.
            if (line.empty() || (line.size() >= 4 && line[3] == ' ')) {
                return line;
            }
        }
        return {};
    }
    // Sends one command and waits for one reply. A transfer command gets two: this returns the
    // 150, and the caller fetches the closing 226 with reply().
    std::string command(std::string_view line) {
        if (!send_all(std::string(line) + "\r\n")) {
            return {};
        }
        return reply();
    }

private:
    int fd_ = -1;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;
    std::string buf_;
};

// substr clamps to the text's length, so an empty or short reply simply compares unequal. A named
// function lets EXPECT_PRED2 print both strings on failure.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// RFC 4253 4.2: the server may send other lines before its identification string.
std::string ssh_identification(std::uint16_t port) {
    Conn conn(port);
    if (!conn.connected()) {
        return "no connection";
    }
    // Gives up after 20 lines without an identification; the empty result then fails the caller's
    // prefix check.
    for (int i = 0; i < 20; ++i) {
        std::string line = conn.read_line();
        if (line.empty() || starts_with(line, "SSH-")) {
            return line;
        }
    }
    return {};
}

TEST(PeersSmoke, SshServersSendTheirIdentification) {
    const Peers& p = Peers::get();
    EXPECT_PRED2(starts_with, ssh_identification(p.ssh_port), "SSH-2.0-");
    EXPECT_PRED2(starts_with, ssh_identification(p.ssh_nosftp_port), "SSH-2.0-");
}

TEST(PeersSmoke, FtpServersGreet) {
    const Peers& p = Peers::get();
    for (std::uint16_t port : {p.ftp_port, p.ftps_explicit_port}) {
        SCOPED_TRACE(port);
        Conn conn(port);
        ASSERT_TRUE(conn.connected());
        EXPECT_PRED2(starts_with, conn.reply(), "220 ");
    }
    Conn implicit(p.ftps_implicit_port);
    ASSERT_TRUE(implicit.connected());
    // On the implicit port the handshake comes first, and the 220 is sent inside TLS. Waiting for
    // the greeting before it would only run into the timeout.
    ASSERT_EQ(implicit.start_tls(), "");
    EXPECT_PRED2(starts_with, implicit.reply(), "220 ");
}

TEST(PeersSmoke, FtpsServersLogTheUserInOnlyOverTls) {
    const Peers& p = Peers::get();
    {
        Conn conn(p.ftps_explicit_port);
        ASSERT_PRED2(starts_with, conn.reply(), "220 ");
        // A plain USER must already be refused, before any password would cross the wire in the
        // clear.
        EXPECT_PRED2(starts_with, conn.command("USER " + p.user), "530 ");
    }
    {
        Conn conn(p.ftps_explicit_port);
        ASSERT_PRED2(starts_with, conn.reply(), "220 ");
        // The command and its 234 are still plain text; only after that reply does the server
        // expect a handshake.
        ASSERT_PRED2(starts_with, conn.command("AUTH TLS"), "234 ");
        ASSERT_EQ(conn.start_tls(), "");
        EXPECT_PRED2(starts_with, conn.command("USER " + p.user), "331 ");
        EXPECT_PRED2(starts_with, conn.command("PASS " + p.password), "230 ");
    }
    {
        Conn conn(p.ftps_implicit_port);
        ASSERT_EQ(conn.start_tls(), "");
        ASSERT_PRED2(starts_with, conn.reply(), "220 ");
        EXPECT_PRED2(starts_with, conn.command("USER " + p.user), "331 ");
        EXPECT_PRED2(starts_with, conn.command("PASS " + p.password), "230 ");
    }
}

// "227 Entering Passive Mode (127,0,0,1,p1,p2)." -> p1 * 256 + p2
std::uint16_t passive_port(const std::string& reply) {
    auto open = reply.find('(');
    auto close = reply.find(')', open);
    if (open == std::string::npos || close == std::string::npos) {
        return 0;
    }
    unsigned h1, h2, h3, h4, p1, p2;
    if (std::sscanf(reply.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6) {
        return 0;
    }
    // For example, "(127,0,0,1,195,80)" gives 195 * 256 + 80 = 50000. A reply that does not parse
    // gives 0, and the caller then fails on connected() with the reply printed.
    return static_cast<std::uint16_t>(p1 * 256 + p2);
}

// A folder made as root with the helpers must be fully usable by the servers: read a file the
// test wrote, then store one next to it through a passive data connection.
TEST(PeersSmoke, FtpReadsAndWritesTheHomeFolder) {
    const Peers& p = Peers::get();
    const std::string dir = p.home_dir + "/smoke-ftp";
    make_user_dirs(dir);
    write_user_file(dir + "/hello.txt", "hello from the test\n");

    Conn conn(p.ftp_port);
    ASSERT_PRED2(starts_with, conn.reply(), "220 ");
    ASSERT_PRED2(starts_with, conn.command("USER " + p.user), "331 ");
    ASSERT_PRED2(starts_with, conn.command("PASS " + p.password), "230 ");
    ASSERT_PRED2(starts_with, conn.command("TYPE I"), "200 ");
    ASSERT_PRED2(starts_with, conn.command("CWD smoke-ftp"), "250 ");

    std::string pasv = conn.command("PASV");
    ASSERT_PRED2(starts_with, pasv, "227 ");
    {
        // The client connects to the passive port before it sends RETR, so the server has a
        // connection to send the file on when it answers 150.
        Conn data(passive_port(pasv));
        ASSERT_TRUE(data.connected()) << pasv;
        ASSERT_PRED2(starts_with, conn.command("RETR hello.txt"), "150 ");
        EXPECT_EQ(data.read_all(), "hello from the test\n");
    }
    // The 226 is read only after the data has ended, and it must be consumed, or the next PASV
    // would get it as its answer.
    EXPECT_PRED2(starts_with, conn.reply(), "226 ");

    // Each passive port serves one transfer, so the upload asks for a new one.
    pasv = conn.command("PASV");
    ASSERT_PRED2(starts_with, pasv, "227 ");
    {
        Conn data(passive_port(pasv));
        ASSERT_TRUE(data.connected()) << pasv;
        ASSERT_PRED2(starts_with, conn.command("STOR stored.txt"), "150 ");
        // Leaving this scope closes the data connection, which marks the end of the file. With it
        // still open the server would go on waiting for data, and the 226 below would not come.
        ASSERT_TRUE(data.send_all("stored through ftp\n"));
    }
    EXPECT_PRED2(starts_with, conn.reply(), "226 ");
    EXPECT_EQ(read_file(dir + "/stored.txt"), "stored through ftp\n");
}

struct SessionFree {
    void operator()(ssh_session s) const {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;
struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;
struct ChannelFree {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};

// A blocking libssh session (bounded by its own timeout) offering only `host_key_algorithm`.
Session ssh_connect_to(std::uint16_t port, const char* host_key_algorithm = "ssh-ed25519") {
    const Peers& p = Peers::get();
    Session s(ssh_new());
    unsigned int port_value = port;
    long timeout = io_timeout_seconds;
    // Keeps libssh from reading the user's and system's ssh configuration, which could change the
    // host, keys or algorithms on some machines.
    bool no = false;
    ssh_options_set(s.get(), SSH_OPTIONS_HOST, p.host.c_str());
    ssh_options_set(s.get(), SSH_OPTIONS_PORT, &port_value);
    ssh_options_set(s.get(), SSH_OPTIONS_USER, p.user.c_str());
    ssh_options_set(s.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
    // With a single algorithm on offer the server has to present that type of key or the
    // connection fails, so each host key can be checked in turn.
    ssh_options_set(s.get(), SSH_OPTIONS_HOSTKEYS, host_key_algorithm);
    if (ssh_connect(s.get()) != SSH_OK) {
        // Records the failure with libssh's reason here, since the session that holds the text is
        // freed on return. Callers still have to check for null.
        ADD_FAILURE() << "ssh connect to port " << port << ": " << ssh_get_error(s.get());
        return nullptr;
    }
    return s;
}

TEST(PeersSmoke, SshServersPresentTheAdvertisedHostKeys) {
    const Peers& p = Peers::get();
    struct Case {
        const char* algorithm;
        std::string pub_path;
    };
    const Case cases[] = {
        {"ssh-ed25519", p.host_key_ed25519_pub},
        {"rsa-sha2-512", p.host_key_rsa_pub},
        {"ecdsa-sha2-nistp256", p.host_key_ecdsa_pub},
    };
    for (const Case& c : cases) {
        for (std::uint16_t port : {p.ssh_port, p.ssh_nosftp_port}) {
            SCOPED_TRACE(std::string(c.algorithm) + " on port " + std::to_string(port));
            Session s = ssh_connect_to(port, c.algorithm);
            ASSERT_TRUE(s);
            ssh_key raw_server = nullptr;
            ASSERT_EQ(ssh_get_server_publickey(s.get(), &raw_server), SSH_OK);
            // Owned at once, so a failed assertion further down still frees the key.
            Key server(raw_server);
            ssh_key raw_expected = nullptr;
            ASSERT_EQ(ssh_pki_import_pubkey_file(c.pub_path.c_str(), &raw_expected), SSH_OK);
            Key expected(raw_expected);
            // Compares the public parts only, which is all that either side has; 0 means equal.
            EXPECT_EQ(ssh_key_cmp(server.get(), expected.get(), SSH_KEY_CMP_PUBLIC), 0);
        }
    }
}

TEST(PeersSmoke, SshAcceptsThePasswordAndEveryKey) {
    const Peers& p = Peers::get();
    {
        Session s = ssh_connect_to(p.ssh_port);
        ASSERT_TRUE(s);
        // A null user name makes libssh use the one set through SSH_OPTIONS_USER.
        EXPECT_EQ(ssh_userauth_password(s.get(), nullptr, p.password.c_str()), SSH_AUTH_SUCCESS);
    }
    struct Case {
        std::string path;
        const char* passphrase;
    };
    const Case cases[] = {
        {p.key_ed25519, nullptr},
        {p.key_rsa, nullptr},
        {p.key_ecdsa, nullptr},
        {p.key_ed25519_enc, p.key_passphrase.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ssh_key raw = nullptr;
        ASSERT_EQ(ssh_pki_import_privkey_file(c.path.c_str(), c.passphrase, nullptr, nullptr, &raw), SSH_OK);
        Key key(raw);
        // Each key gets a fresh session, because a session that is already signed in would prove
        // nothing about the next key.
        Session s = ssh_connect_to(p.ssh_port);
        ASSERT_TRUE(s);
        EXPECT_EQ(ssh_userauth_publickey(s.get(), nullptr, key.get()), SSH_AUTH_SUCCESS);
    }
}

// Opens the "sftp" subsystem after a password login; true if the server agreed.
bool sftp_subsystem_opens(std::uint16_t port) {
    const Peers& p = Peers::get();
    Session s = ssh_connect_to(port);
    if (!s || ssh_userauth_password(s.get(), nullptr, p.password.c_str()) != SSH_AUTH_SUCCESS) {
        // A failed login also returns false, which is what the server without sftp is expected to
        // give. Recording the failure keeps EXPECT_FALSE from passing for the wrong reason.
        ADD_FAILURE() << "login to port " << port << " failed";
        return false;
    }
    // Declared after the session, so it is destroyed first; freeing the session first would leave
    // the channel dangling.
    std::unique_ptr<ssh_channel_struct, ChannelFree> channel(ssh_channel_new(s.get()));
    if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
        ADD_FAILURE() << "no session channel on port " << port;
        return false;
    }
    return ssh_channel_request_subsystem(channel.get(), "sftp") == SSH_OK;
}

TEST(PeersSmoke, OnlyTheMainSshServerHasSftp) {
    const Peers& p = Peers::get();
    EXPECT_TRUE(sftp_subsystem_opens(p.ssh_port));
    EXPECT_FALSE(sftp_subsystem_opens(p.ssh_nosftp_port));
}

}  // namespace
}  // namespace olvex::test
