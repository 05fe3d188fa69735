#pragma once

// How the live tests reach the servers of tests/peers besides OpenSSH and vsftpd (ProFTPD,
// Pure-FTPd, pyftpdlib), and a folder of a test's own on their shared disk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/base/options.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/sftp_live.hpp"

namespace olvex::test {

struct Endpoint {
    std::string_view name;
    Protocol protocol;
    std::uint16_t Peers::*port;
};

inline void PrintTo(const Endpoint& e, std::ostream* os) { *os << e.name; }

inline constexpr Endpoint proftpd_ftp{"ProftpdFtp", Protocol::Ftp, &Peers::proftpd_ftp_port};
inline constexpr Endpoint proftpd_ftps_explicit{"ProftpdFtpsExplicit", Protocol::FtpsExplicit,
                                                &Peers::proftpd_ftps_explicit_port};
inline constexpr Endpoint proftpd_ftps_implicit{"ProftpdFtpsImplicit", Protocol::FtpsImplicit,
                                                &Peers::proftpd_ftps_implicit_port};
inline constexpr Endpoint proftpd_sftp{"ProftpdSftp", Protocol::Sftp, &Peers::proftpd_sftp_port};
inline constexpr Endpoint pure_ftpd_ftp{"PureFtpdFtp", Protocol::Ftp, &Peers::pure_ftpd_ftp_port};
inline constexpr Endpoint pure_ftpd_ftps_explicit{"PureFtpdFtpsExplicit", Protocol::FtpsExplicit,
                                                  &Peers::pure_ftpd_ftps_explicit_port};
inline constexpr Endpoint pyftpdlib_ftp{"PyftpdlibFtp", Protocol::Ftp, &Peers::pyftpdlib_ftp_port};
inline constexpr Endpoint pyftpdlib_ftps_explicit{"PyftpdlibFtpsExplicit", Protocol::FtpsExplicit,
                                                  &Peers::pyftpdlib_ftps_explicit_port};

// Password sign-in; the FTPS servers share vsftpd's certificate, mod_sftp has a host key of its own.
inline ConnectOptions options_for(const Endpoint& e) {
    const Peers& p = Peers::get();
    auto o = ConnectOptions::make(e.protocol, p.host, p.user, Auth::password(p.password));
    o.port = p.*(e.port);
    o.timeout = std::chrono::seconds(20);
    if (e.protocol == Protocol::Sftp) {
        o.trust.host_key_pin = keygen_fingerprint(p.proftpd_sftp_host_key_pub);
    } else if (e.protocol != Protocol::Ftp) {
        o.trust.extra_ca_pems = {read_file(p.ftp_cert_pem)};
    }
    return o;
}

// A folder of the test's own in the shared home, made and removed on the disk as root, so that
// setting up and cleaning up never depend on the session under test.
class UserFolder {
public:
    explicit UserFolder(std::string name) : name_(std::move(name)), path_(Peers::get().home_dir + "/" + name_) {
        std::filesystem::remove_all(path_);
        make_user_dirs(path_);
    }
    ~UserFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    UserFolder(const UserFolder&) = delete;
    UserFolder& operator=(const UserFolder&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] std::string operator/(std::string_view child) const { return path_ + "/" + std::string(child); }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string name_;
    std::string path_;
};

}  // namespace olvex::test
