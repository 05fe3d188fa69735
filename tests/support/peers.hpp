#pragma once

// Where the real test servers of tests/peers/peers listen and how to log in to them. `peers start`
// writes the values to an env file before any live test runs (CTest fixture "peers").
//
// All servers share one user and one home folder, and live tests run in parallel: give every test
// its own folder under `home_dir`. Tests run as root; a file or folder that a server must later
// change (overwrite, create inside) has to belong to the test user: make it with
// `write_user_file` / `make_user_dirs`, or hand it over with `give_to_user`.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

namespace olvex::test {

struct Peers {
    std::string host;
    std::uint16_t ssh_port = 0;
    std::uint16_t ssh_nosftp_port = 0;  // same keys and user, but no sftp subsystem
    std::uint16_t ftp_port = 0;
    std::uint16_t ftps_explicit_port = 0;
    std::uint16_t ftps_implicit_port = 0;

    std::string user;
    std::string password;
    std::string home_dir;  // where SFTP and FTP sessions start

    std::string ssh_log;  // sshd at LogLevel DEBUG1: shows every userauth request
    std::string ssh_nosftp_log;
    std::string ftp_log;  // vsftpd protocol logs (commands and replies)
    std::string ftps_explicit_log;
    std::string ftps_implicit_log;

    // Paths of private keys, all authorized for `user`. The encrypted one opens with `key_passphrase`.
    std::string key_ed25519;
    std::string key_rsa;
    std::string key_ecdsa;
    std::string key_ed25519_enc;
    std::string key_passphrase;

    // Paths of the sshd host public keys (OpenSSH one-line format) and of vsftpd's self-signed
    // certificate (CN and subjectAltName 127.0.0.1).
    std::string host_key_ed25519_pub;
    std::string host_key_rsa_pub;
    std::string host_key_ecdsa_pub;
    std::string ftp_cert_pem;

    std::string peers_dir;
    int pid_ssh = 0;
    int pid_ssh_nosftp = 0;
    int pid_ftp = 0;
    int pid_ftps_explicit = 0;
    int pid_ftps_implicit = 0;

    // Every KEY=VALUE of the file, including keys added later than this struct.
    std::map<std::string, std::string, std::less<>> values;

    // Loaded once from OLVEX_PEERS_ENV. Throws std::runtime_error (which fails the calling test
    // with its message) when the file is missing or incomplete.
    static const Peers& get();

    // Parses env-file text; throws std::runtime_error naming a missing or malformed key.
    static Peers parse(std::string_view text);
};

// The password and the passphrase never reach test output.
void PrintTo(const Peers& peers, std::ostream* os);

// Whole file as bytes; throws std::runtime_error naming the path if it cannot be read.
std::string read_file(const std::string& path);

// Writes `bytes` to `path` (replacing it) and makes the file belong to the test user.
void write_user_file(const std::string& path, std::string_view bytes);
// Creates `path` and any missing parents, each new folder belonging to the test user.
void make_user_dirs(const std::string& path);
// Makes `path` and everything below it belong to the test user.
void give_to_user(const std::string& path);

}  // namespace olvex::test
