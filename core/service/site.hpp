#pragma once

// A saved server, the secrets of one call, and the saved-sites file's JSON form.

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

// The saved-sites file: one JSON array of sites. Duplicate fields of a site are refused.
[[nodiscard]] Read<std::vector<Site>> read_sites(std::string_view bytes);
// The file text: two-space indentation, keys in declared order, no final line feed.
[[nodiscard]] std::string write_sites(const std::vector<Site>& sites);

// A site as the file and the replies write it, keys in declared order.
[[nodiscard]] Json site_to_json(const Site& s);

}  // namespace olvex::service
