#pragma once

// A saved server, the secrets of one call, and the saved-sites file's JSON form.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/options.hpp"
#include "core/service/json_read.hpp"

namespace olvex::service {

enum class AuthKind : std::uint8_t { Password = 0, Key = 1 };
// The names in the saved-sites file and on the wire, at the index of each kind's number.
inline constexpr std::array<std::string_view, 2> auth_kind_names = {"password", "key"};

[[nodiscard]] std::string_view auth_kind_name(AuthKind k);

// A saved server. It holds no secret.
struct Site {
    std::string id;
    std::string name;
    Protocol protocol = Protocol::Sftp;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    AuthKind auth = AuthKind::Password;
    std::string initial_path;
    std::optional<std::string> host_key_sha256;
    std::optional<std::string> certificate_sha256;
    bool pasv_only = false;
    std::optional<std::int64_t> last_connected_unix;
    friend bool operator==(const Site&, const Site&) = default;
};

std::ostream& operator<<(std::ostream& os, const Site& s);

// The secrets of one call; never stored by the core.
struct SiteSecrets {
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    friend bool operator==(const SiteSecrets&, const SiteSecrets&) = default;
};

std::ostream& operator<<(std::ostream& os, const SiteSecrets&);  // "SiteSecrets(redacted)"

// Readers: the reason of a refusal names what was wrong, never a value.
[[nodiscard]] Read<Site> read_site(const Json& v);
[[nodiscard]] Read<SiteSecrets> read_secrets(const Json& v);
[[nodiscard]] Read<Protocol> read_protocol(const Json& v);

// The saved-sites file: one JSON array of sites. Duplicate fields of a site are refused. A refusal
// says where the text is wrong: a syntax error gives its line and column, a bad site its place in
// the list counted from 1 and the field ("site 2: port: invalid type: a string, expected u16").
[[nodiscard]] Read<std::vector<Site>> read_sites(std::string_view bytes);
// The file text: two-space indentation, keys in declared order, no final line feed.
[[nodiscard]] std::string write_sites(const std::vector<Site>& sites);

// Texts that reach a C interface (libssh, a server written in C, the file system) end at their
// first NUL there, so a text holding one would name another host, user or file than the one asked
// for. These refuse it before anything is stored or sent.
// invalid_path "a path cannot contain a NUL character".
[[nodiscard]] Status refuse_nul_in_path(std::string_view path);
// The site's name, host, user name and initial path: invalid_path, the host as an invalid host
// name ("{host} is not a valid host name"), the others naming their field ("a user name cannot
// contain a NUL character").
[[nodiscard]] Status check_site_texts(const Site& s);
// A password, private key or passphrase: libssh and the FTP server would sign in with the part
// before the NUL. auth_failed "{what} cannot contain a NUL character", never showing the secret.
[[nodiscard]] Status check_secret(std::string_view secret, std::string_view what);

// A site as the file and the replies write it, keys in declared order.
[[nodiscard]] Json site_to_json(const Site& s);

}  // namespace olvex::service
