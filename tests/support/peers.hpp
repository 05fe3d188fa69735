#pragma once

// Where the real test servers of tests/peers/peers listen and how to log in to them. `peers start`
// writes the values to an env file before any live test runs (CTest fixture "peers").
//
// Besides OpenSSH and vsftpd there are ProFTPD (FTP, both FTPS, and mod_sftp), Pure-FTPd (FTP and
// explicit FTPS) and pyftpdlib (FTP and explicit FTPS). Every FTPS server presents `ftp_cert_pem`
// and requires TLS on the control and the data connections; ProFTPD's and vsftpd's data
// connections must resume the control connection's TLS session.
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

    // ProFTPD 1.3.8 with MLSD, at its defaults where the tests meet them (REST before STOR and
    // APPE to an existing file are refused: "451 ... Append/Restart not permitted").
    std::uint16_t proftpd_ftp_port = 0;
    std::uint16_t proftpd_ftps_explicit_port = 0;
    std::uint16_t proftpd_ftps_implicit_port = 0;
    std::uint16_t proftpd_sftp_port = 0;  // mod_sftp: password and the keys above
    // One line per command (PASS hidden) with its reply code and text; over SFTP one per request.
    std::string proftpd_ftp_log;
    std::string proftpd_ftps_explicit_log;
    std::string proftpd_ftps_implicit_log;
    std::string proftpd_sftp_log;
    std::string proftpd_sftp_ssh_log;         // mod_sftp's own log: key exchange and sign-in
    std::string proftpd_sftp_host_key_pub;    // path of its Ed25519 host key, OpenSSH one-line format
    std::string proftpd_sftp_host_key;        // that line itself

    // Pure-FTPd 1.0.50. It logs commands only to syslog: its logs here hold the transfers.
    std::uint16_t pure_ftpd_ftp_port = 0;
    std::uint16_t pure_ftpd_ftps_explicit_port = 0;
    std::string pure_ftpd_ftp_transfer_log;
    std::string pure_ftpd_ftps_explicit_transfer_log;

    // pyftpdlib 1.5.7 (tests/peers/pyftpdlib_server.py); its MLSD and MLST report links as their
    // targets. Logs hold every command (password masked) and every reply.
    std::uint16_t pyftpdlib_ftp_port = 0;
    std::uint16_t pyftpdlib_ftps_explicit_port = 0;
    std::string pyftpdlib_ftp_log;
    std::string pyftpdlib_ftps_explicit_log;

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
// Creates a symbolic link at `path` pointing to `target` (as written: relative or absolute,
// existing or not), the link itself belonging to the test user.
void make_user_link(const std::string& path, const std::string& target);

// Paths are bytes, as on disk: these helpers make names that are not UTF-8 as readily as any
// other. latin1("café") gives "caf\xE9": each character of a UTF-8 text up to U+00FF becomes its
// one Latin-1 byte (throws std::invalid_argument for anything else).
std::string latin1(std::string_view utf8);

}  // namespace olvex::test
