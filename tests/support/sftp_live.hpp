#pragma once

// Helpers for the live SFTP tests against the sshd of tests/peers.

#include <dirent.h>

#include <cstdio>
#include <string>

#include "core/base/options.hpp"
#include "core/runtime/runtime.hpp"
#include "core/sftp/session.hpp"
#include "core/ssh/transport.hpp"
#include "tests/support/peers.hpp"

namespace olvex::test {

inline ConnectOptions sftp_options(Auth auth, std::uint16_t port = 0) {
    const auto& p = Peers::get();
    auto o = ConnectOptions::make(Protocol::Sftp, p.host, p.user, std::move(auth));
    o.port = port ? port : p.ssh_port;
    o.timeout = std::chrono::seconds(20);
    return o;
}

inline Auth password_auth() { return Auth::password(Peers::get().password); }

// "SHA256:..." of an OpenSSH public key file, as ssh-keygen -lf prints it.
inline std::string keygen_fingerprint(const std::string& pub_path) {
    std::string cmd = "ssh-keygen -lf '" + pub_path + "'";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, f)) out += buf;
        pclose(f);
    }
    auto a = out.find(' ');
    auto b = out.find(' ', a + 1);
    return a == std::string::npos ? std::string() : out.substr(a + 1, b - a - 1);
}

// The pin of the server's Ed25519 host key (what libssh picks first).
inline std::string host_pin() { return keygen_fingerprint(Peers::get().host_key_ed25519_pub); }

inline ConnectOptions pinned(Auth auth, std::uint16_t port = 0) {
    auto o = sftp_options(std::move(auth), port);
    o.trust.host_key_pin = host_pin();
    return o;
}

inline int open_fd_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

inline Result<SftpSession> connect_sftp(Runtime& rt, ConnectOptions o, Transcript t = {}, SshTimings timings = {}) {
    return rt.block_on(SftpSession::connect(rt.executor(), rt.blocking_executor(), std::move(o), std::move(t), timings));
}

// The same over a transport the test keeps, to read its counts.
inline Result<SftpSession> connect_sftp_over(Runtime& rt, const std::shared_ptr<SshTransport>& transport,
                                             ConnectOptions o, Transcript t = {}) {
    return rt.block_on(SftpSession::connect(transport, std::move(o), std::move(t)));
}

}  // namespace olvex::test
