#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace olvex {

enum class Protocol : std::uint8_t { Sftp = 0, FtpsExplicit = 1, FtpsImplicit = 2, Ftp = 3 };

// The wire names, at the index of each protocol's number: the debug form, the saved-sites file
// and the door's replies and requests all use this one table.
inline constexpr std::array<std::string_view, 4> protocol_names = {"sftp", "ftpsExplicit", "ftpsImplicit", "ftp"};

[[nodiscard]] std::uint16_t default_port(Protocol p);
[[nodiscard]] std::string_view protocol_name(Protocol p);
[[nodiscard]] std::optional<Protocol> protocol_from_name(std::string_view name);
std::ostream& operator<<(std::ostream& os, Protocol p);

// The credential of one connection. Its debug form never shows the secret.
struct Auth {
    struct Password {
        std::string text;
        friend bool operator==(const Password&, const Password&) = default;
    };
    struct Key {
        std::string private_key;
        std::optional<std::string> passphrase;
        friend bool operator==(const Key&, const Key&) = default;
    };

    std::variant<Password, Key> value;

    [[nodiscard]] static Auth password(std::string text) { return Auth{Password{std::move(text)}}; }
    [[nodiscard]] static Auth key(std::string private_key, std::optional<std::string> passphrase) {
        return Auth{Key{std::move(private_key), std::move(passphrase)}};
    }
    [[nodiscard]] bool is_password() const { return std::holds_alternative<Password>(value); }

    friend bool operator==(const Auth&, const Auth&) = default;
};

std::ostream& operator<<(std::ostream& os, const Auth& a);
std::ostream& operator<<(std::ostream& os, const Auth::Password& a);
std::ostream& operator<<(std::ostream& os, const Auth::Key& a);

// The trust part of one connection, compared as one value (the CA list in order).
struct TrustOptions {
    std::vector<std::string> extra_ca_pems;
    std::optional<std::string> host_key_pin;
    std::optional<std::string> certificate_pin;
    friend bool operator==(const TrustOptions&, const TrustOptions&) = default;
};

std::ostream& operator<<(std::ostream& os, const TrustOptions& t);

// Everything one connect needs. Copies are deep; equality covers every field (the transfer
// workers reuse a cached session only for identical options).
struct ConnectOptions {
    Protocol protocol = Protocol::Sftp;
    std::string host;
    std::uint16_t port = 22;
    std::string user;
    Auth auth;
    std::chrono::milliseconds timeout{30000};
    bool pasv_only = false;
    TrustOptions trust;

    [[nodiscard]] static ConnectOptions make(Protocol protocol, std::string host, std::string user, Auth auth);

    friend bool operator==(const ConnectOptions&, const ConnectOptions&) = default;
};

std::ostream& operator<<(std::ostream& os, const ConnectOptions& o);

enum class EntryKind : std::uint8_t { File = 0, Dir = 1, Symlink = 2, Other = 3 };

// The wire names, at the index of each kind's number.
inline constexpr std::array<std::string_view, 4> entry_kind_names = {"file", "dir", "symlink", "other"};

[[nodiscard]] std::string_view entry_kind_name(EntryKind k);
std::ostream& operator<<(std::ostream& os, EntryKind k);

// One remote directory entry as a protocol client produces it; it carries no path.
struct Entry {
    // As the server sent it when that is UTF-8; otherwise with U+FFFD for every byte sequence that
    // is not, which is also what keeps the name from being sent back (check_sendable_path).
    std::string name;
    EntryKind kind = EntryKind::File;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modified;
    std::optional<std::uint32_t> permissions;
    friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e);

// The remote path of `name` inside `folder`. Pure text: nothing is normalised.
[[nodiscard]] std::string join(std::string_view folder, std::string_view name);
// The remote folder that holds `path`. Pure text: "." and ".." are not collapsed.
[[nodiscard]] std::string parent(std::string_view path);

// A name from a listing that is safe to use as one path component: not "", "." or "..", and
// without "/" or NUL. Everything else is dropped before it can reach a path.
[[nodiscard]] bool is_safe_entry_name(std::string_view name);

}  // namespace olvex
