#pragma once

// The records that cross the door and their JSON forms.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/log.hpp"
#include "core/base/options.hpp"
#include "core/service/json_read.hpp"
#include "core/ssh/keys.hpp"
#include "core/transfer/queue.hpp"

namespace olvex::api {

enum class AuthKind : std::uint8_t { Password = 0, Key = 1 };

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
[[nodiscard]] Read<transfer::Collision> read_collision(const Json& v);

// The saved-sites file: one JSON array of sites. Duplicate fields of a site are refused.
[[nodiscard]] Read<std::vector<Site>> read_sites(std::string_view bytes);
// The file text: two-space indentation, keys in declared order, no final line feed.
[[nodiscard]] std::string write_sites(const std::vector<Site>& sites);

// Writers of reply values (the reply writer sorts keys).
[[nodiscard]] Json site_to_json(const Site& s);
[[nodiscard]] Json site_json(const Site& s);
[[nodiscard]] Json entry_json(const Entry& e, const std::string& path);
[[nodiscard]] Json log_lines_json(const std::vector<LogLine>& lines);
[[nodiscard]] Json text_json(const std::string& text);
[[nodiscard]] Json generated_key_json(const keys::GeneratedKey& key);
[[nodiscard]] Json transfer_json(const transfer::TransferItem& item);
[[nodiscard]] Json transfers_json(const std::vector<transfer::TransferItem>& items);

}  // namespace olvex::api
