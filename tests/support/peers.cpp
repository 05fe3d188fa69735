/*
 * Loads the description of the test servers from an env file and prepares files that belong to the
 * test user. Parsing first collects every KEY=VALUE pair, then fills the typed fields from that
 * map, so a missing or malformed required key fails the load rather than a later use. The loaded
 * result is cached for the process; the helpers that change ownership take the user's name from
 * it, and so fail when the env file cannot be loaded.
 */
#include "tests/support/peers.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace olvex::test {

namespace {

namespace fs = std::filesystem;

// A key with an empty value counts as missing. The returned reference points into `p.values`, so
// it lasts only as long as that entry.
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
    // The whole text must be a number in range: "22x" stops before the end, 70000 does not fit a
    // 16-bit port, and 0 falls below a minimum of 1. Leading spaces and a plus sign are refused as
    // well.
    if (ec != std::errc{} || end != text.data() + text.size() || value < min) {
        throw std::runtime_error("the test servers' env file has a bad " + std::string(key) + ": " + text);
    }
    return value;
}

void chown_to_user(const fs::path& path) {
    const Peers& peers = Peers::get();
    // The entry lives in static storage that a later lookup may overwrite, so it is used at once
    // and not kept.
    const passwd* pw = ::getpwnam(peers.user.c_str());
    if (pw == nullptr) {
        throw std::runtime_error("the test user " + peers.user + " does not exist");
    }
    // lchown changes a link itself, so walking a tree never alters the owner of something a link
    // points to.
    if (::lchown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        throw std::system_error(errno, std::generic_category(), "chown " + path.string());
    }
}

}  // namespace

Peers Peers::parse(std::string_view text) {
    Peers p;
    while (!text.empty()) {
        auto nl = text.find('\n');
        // Without a newline `nl` is npos, which takes the rest of the text, so a last line needs
        // no line end.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Only a # in the first column starts a comment; anywhere else it is part of the line.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            throw std::runtime_error("the test servers' env file has a line without KEY=: " + std::string(line));
        }
        // The split is at the first equals sign, so A=b=c gives the key A and the value b=c.
        // Spaces are kept, and a repeated key takes its last value.
        p.values.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }

    // Every key named from here on is required. A new field read this way makes env files without
    // its key fail to load.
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
    // The minimum of 1 keeps out zero and negative numbers, which kill() would take for process
    // groups instead of one process.
    p.pid_ssh = need_number<int>(p, "PID_SSH", 1);
    p.pid_ssh_nosftp = need_number<int>(p, "PID_SSH_NOSFTP", 1);
    p.pid_ftp = need_number<int>(p, "PID_FTP", 1);
    p.pid_ftps_explicit = need_number<int>(p, "PID_FTPS_EXPLICIT", 1);
    p.pid_ftps_implicit = need_number<int>(p, "PID_FTPS_IMPLICIT", 1);
    p.proftpd_ftp_port = need_number<std::uint16_t>(p, "PROFTPD_FTP_PORT", 1);
    p.proftpd_ftps_explicit_port = need_number<std::uint16_t>(p, "PROFTPD_FTPS_EXPLICIT_PORT", 1);
    p.proftpd_ftps_implicit_port = need_number<std::uint16_t>(p, "PROFTPD_FTPS_IMPLICIT_PORT", 1);
    p.proftpd_sftp_port = need_number<std::uint16_t>(p, "PROFTPD_SFTP_PORT", 1);
    p.proftpd_ftp_log = need(p, "PROFTPD_FTP_LOG");
    p.proftpd_ftps_explicit_log = need(p, "PROFTPD_FTPS_EXPLICIT_LOG");
    p.proftpd_ftps_implicit_log = need(p, "PROFTPD_FTPS_IMPLICIT_LOG");
    p.proftpd_sftp_log = need(p, "PROFTPD_SFTP_LOG");
    p.proftpd_sftp_ssh_log = need(p, "PROFTPD_SFTP_SSH_LOG");
    p.proftpd_sftp_host_key_pub = need(p, "PROFTPD_SFTP_HOST_KEY_PUB");
    p.proftpd_sftp_host_key = need(p, "PROFTPD_SFTP_HOST_KEY");
    p.pure_ftpd_ftp_port = need_number<std::uint16_t>(p, "PURE_FTPD_FTP_PORT", 1);
    p.pure_ftpd_ftps_explicit_port = need_number<std::uint16_t>(p, "PURE_FTPD_FTPS_EXPLICIT_PORT", 1);
    p.pure_ftpd_ftp_transfer_log = need(p, "PURE_FTPD_FTP_TRANSFER_LOG");
    p.pure_ftpd_ftps_explicit_transfer_log = need(p, "PURE_FTPD_FTPS_EXPLICIT_TRANSFER_LOG");
    p.pyftpdlib_ftp_port = need_number<std::uint16_t>(p, "PYFTPDLIB_FTP_PORT", 1);
    p.pyftpdlib_ftps_explicit_port = need_number<std::uint16_t>(p, "PYFTPDLIB_FTPS_EXPLICIT_PORT", 1);
    p.pyftpdlib_ftp_log = need(p, "PYFTPDLIB_FTP_LOG");
    p.pyftpdlib_ftps_explicit_log = need(p, "PYFTPDLIB_FTPS_EXPLICIT_LOG");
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

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as Peers.
void PrintTo(const Peers& p, std::ostream* os) {
    *os << "Peers{host=" << p.host << " ssh=" << p.ssh_port << " ssh_nosftp=" << p.ssh_nosftp_port
        << " ftp=" << p.ftp_port << " ftps_explicit=" << p.ftps_explicit_port
        << " ftps_implicit=" << p.ftps_implicit_port << " proftpd=" << p.proftpd_ftp_port << "/"
        << p.proftpd_ftps_explicit_port << "/" << p.proftpd_ftps_implicit_port << "/" << p.proftpd_sftp_port
        << " pure_ftpd=" << p.pure_ftpd_ftp_port << "/" << p.pure_ftpd_ftps_explicit_port
        << " pyftpdlib=" << p.pyftpdlib_ftp_port << "/" << p.pyftpdlib_ftps_explicit_port << " user=" << p.user
        << " home=" << p.home_dir << "}";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream out;
    // An empty file sets the fail bit on `out` because nothing was inserted, but str() still gives
    // the empty string.
    out << in.rdbuf();  // in blocks: a character at a time takes seconds for big files under the sanitizers
    return std::move(out).str();
}

void write_user_file(const std::string& path, std::string_view bytes) {
    {
        // The inner block closes the file before its owner changes.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // write() may only fill the stream's buffer; flushing here brings out errors such as a
        // full disk while they can still be reported.
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + path);
        }
    }
    chown_to_user(path);
}

// With /srv/u present and /srv/u/a/b asked for, the search upward stops at /srv/u, both folders
// are created, and then a and b change owner one after the other. When the whole path already
// exists, nothing changes owner.
void make_user_dirs(const std::string& path) {
    // Walk down from the first missing folder so that only folders made here change owner.
    fs::path target = fs::absolute(path).lexically_normal();
    if (!target.has_filename()) {
        target = target.parent_path();  // "a/b/" names the folder b
    }
    fs::path existing = target;
    // This search has to come before the folders are created, since afterwards nothing tells the
    // new ones from the old.
    while (!existing.empty() && !fs::exists(existing)) {
        existing = existing.parent_path();
    }
    fs::create_directories(target);
    fs::path p = existing;
    // Skips as many elements as `existing` has: /srv/u counts three, the root, srv and u, so the
    // walk begins at a.
    for (auto it = std::next(target.begin(), std::distance(existing.begin(), existing.end()));
         it != target.end(); ++it) {
        p /= *it;
        chown_to_user(p);
    }
}

void make_user_link(const std::string& path, const std::string& target) {
    // Fails if something already exists at `path`, as symlink() never replaces it.
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "symlink " + path + " -> " + target);
    }
    chown_to_user(path);  // lchown: the link, not what it points to
}

// Decodes by hand the one- and two-byte UTF-8 forms that Latin-1 can hold. For é the bytes are C3
// A9: the low two bits of C3 shifted up give C0, the low six bits of A9 give 29, and together they
// make E9.
std::string latin1(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers.
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size() &&
                   (static_cast<unsigned char>(utf8[i + 1]) & 0xC0) == 0x80) {
            // U+0080..U+00FF: two bytes 110000xx 10xxxxxx carry the one Latin-1 byte.
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
            // Steps over the continuation byte, which has just been used.
            ++i;
        } else {
            // Reached by a lead byte above C3, a continuation byte on its own, or a two-byte
            // character cut short.
            throw std::invalid_argument("latin1: not a UTF-8 text of characters up to U+00FF: " + std::string(utf8));
        }
    }
    return out;
}

// Changes the path itself first, then walks below it when it is a folder.
void give_to_user(const std::string& path) {
    chown_to_user(path);
    // symlink_status looks at the link and not its target, so a link to a folder only changes
    // owner itself and the folder behind it is not walked.
    if (fs::is_directory(fs::symlink_status(path))) {
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            chown_to_user(entry.path());
        }
    }
}

}  // namespace olvex::test
