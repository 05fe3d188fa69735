#include "tests/support/peers.hpp"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace olvex::test {

namespace {

namespace fs = std::filesystem;

const std::string& need(const Peers& p, std::string_view key) {
    auto it = p.values.find(key);
    if (it == p.values.end() || it->second.empty()) {
        throw std::runtime_error("the test servers' env file has no value for " + std::string(key));
    }
    return it->second;
}

template <class Int>
Int need_number(const Peers& p, std::string_view key, Int min) {
    const std::string& text = need(p, key);
    Int value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < min) {
        throw std::runtime_error("the test servers' env file has a bad " + std::string(key) + ": " + text);
    }
    return value;
}

void chown_to_user(const fs::path& path) {
    const Peers& peers = Peers::get();
    const passwd* pw = ::getpwnam(peers.user.c_str());
    if (pw == nullptr) {
        throw std::runtime_error("the test user " + peers.user + " does not exist");
    }
    if (::lchown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        throw std::system_error(errno, std::generic_category(), "chown " + path.string());
    }
}

}  // namespace

Peers Peers::parse(std::string_view text) {
    Peers p;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            throw std::runtime_error("the test servers' env file has a line without KEY=: " + std::string(line));
        }
        p.values.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }

    p.host = need(p, "HOST");
    p.ssh_port = need_number<std::uint16_t>(p, "SSH_PORT", 1);
    p.ssh_nosftp_port = need_number<std::uint16_t>(p, "SSH_NOSFTP_PORT", 1);
    p.ftp_port = need_number<std::uint16_t>(p, "FTP_PORT", 1);
    p.ftps_explicit_port = need_number<std::uint16_t>(p, "FTPS_EXPLICIT_PORT", 1);
    p.ftps_implicit_port = need_number<std::uint16_t>(p, "FTPS_IMPLICIT_PORT", 1);
    p.user = need(p, "USER");
    p.password = need(p, "PASSWORD");
    p.home_dir = need(p, "HOME_DIR");
    p.ssh_log = need(p, "SSH_LOG");
    p.ssh_nosftp_log = need(p, "SSH_NOSFTP_LOG");
    p.ftp_log = need(p, "FTP_LOG");
    p.ftps_explicit_log = need(p, "FTPS_EXPLICIT_LOG");
    p.ftps_implicit_log = need(p, "FTPS_IMPLICIT_LOG");
    p.key_ed25519 = need(p, "KEY_ED25519");
    p.key_rsa = need(p, "KEY_RSA");
    p.key_ecdsa = need(p, "KEY_ECDSA");
    p.key_ed25519_enc = need(p, "KEY_ED25519_ENC");
    p.key_passphrase = need(p, "KEY_PASSPHRASE");
    p.host_key_ed25519_pub = need(p, "HOST_KEY_ED25519_PUB");
    p.host_key_rsa_pub = need(p, "HOST_KEY_RSA_PUB");
    p.host_key_ecdsa_pub = need(p, "HOST_KEY_ECDSA_PUB");
    p.ftp_cert_pem = need(p, "FTP_CERT_PEM");
    p.peers_dir = need(p, "PEERS_DIR");
    p.pid_ssh = need_number<int>(p, "PID_SSH", 1);
    p.pid_ssh_nosftp = need_number<int>(p, "PID_SSH_NOSFTP", 1);
    p.pid_ftp = need_number<int>(p, "PID_FTP", 1);
    p.pid_ftps_explicit = need_number<int>(p, "PID_FTPS_EXPLICIT", 1);
    p.pid_ftps_implicit = need_number<int>(p, "PID_FTPS_IMPLICIT", 1);
    return p;
}

const Peers& Peers::get() {
    // A throwing initializer leaves the static uninitialized: every later call retries and fails
    // its own test the same clear way.
    static const Peers peers = [] {
        const std::string path = OLVEX_PEERS_ENV;
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("the test servers are not running: run ctest, which starts them (no " +
                                     path + ")");
        }
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return parse(text);
    }();
    return peers;
}

void PrintTo(const Peers& p, std::ostream* os) {
    *os << "Peers{host=" << p.host << " ssh=" << p.ssh_port << " ssh_nosftp=" << p.ssh_nosftp_port
        << " ftp=" << p.ftp_port << " ftps_explicit=" << p.ftps_explicit_port
        << " ftps_implicit=" << p.ftps_implicit_port << " user=" << p.user << " home=" << p.home_dir << "}";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_user_file(const std::string& path, std::string_view bytes) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + path);
        }
    }
    chown_to_user(path);
}

void make_user_dirs(const std::string& path) {
    // Walk down from the first missing folder so that only folders made here change owner.
    fs::path target = fs::absolute(path).lexically_normal();
    if (!target.has_filename()) {
        target = target.parent_path();  // "a/b/" names the folder b
    }
    fs::path existing = target;
    while (!existing.empty() && !fs::exists(existing)) {
        existing = existing.parent_path();
    }
    fs::create_directories(target);
    fs::path p = existing;
    for (auto it = std::next(target.begin(), std::distance(existing.begin(), existing.end()));
         it != target.end(); ++it) {
        p /= *it;
        chown_to_user(p);
    }
}

void give_to_user(const std::string& path) {
    chown_to_user(path);
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            chown_to_user(entry.path());
        }
    }
}

}  // namespace olvex::test
