#pragma once

// SSH keys as libssh holds them: the private key of a site for public-key sign-in, and the check
// of the host key a server showed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "core/base/error.hpp"
#include "core/ssh/keys.hpp"

namespace olvex {

// The host-key check of the trust layer for a key the SSH transport handed over after the key
// exchange (not consumed).
[[nodiscard]] Status check_host_key(ssh_key key, const std::optional<std::string>& pin);

namespace keys {

// Owns one libssh key.
class SshKey {
public:
    SshKey() = default;
    explicit SshKey(ssh_key k) : key_(k) {}
    SshKey(SshKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
    SshKey& operator=(SshKey&& o) noexcept;
    SshKey(const SshKey&) = delete;
    SshKey& operator=(const SshKey&) = delete;
    ~SshKey();

    [[nodiscard]] ssh_key get() const { return key_; }
    [[nodiscard]] ssh_key release() {
        ssh_key k = key_;
        key_ = nullptr;
        return k;
    }
    explicit operator bool() const { return key_ != nullptr; }

private:
    ssh_key key_ = nullptr;
};

// An encrypted key names the cost of its own key derivation, so a pasted key could keep an import
// busy for days. Keys asking for more than these are refused before anything is decrypted. The
// limits keep the keys people make (ssh-keygen writes 16 bcrypt rounds, and -a 100 is the usual
// advice for more; OpenSSL writes 2048 PBKDF2 iterations and scrypt with N*r*p = 2^17, and 600000
// iterations is today's strongest common advice) and hold one import to a few seconds, also in the
// sanitizer builds that fuzz it: 500 bcrypt rounds of an AES-256 key take about 4.5 s on a current
// x86-64 core; 600000 PBKDF2 iterations about 0.6 s, which OpenSSL spends twice on a wrong
// passphrase (and an ASan build up to 4 s in all, with HMAC-SHA1 and an AES-256 key); N*r*p = 2^20
// about 0.5 s.
inline constexpr std::uint64_t max_bcrypt_rounds = 500;
inline constexpr std::uint64_t max_pbkdf_iterations = 600000;
inline constexpr std::uint64_t max_scrypt_cost = std::uint64_t{1} << 20;

// Reads a private key text (OpenSSH plain or encrypted, PKCS#8 plain or encrypted, PKCS#1 RSA PEM
// including the legacy encryption header, SEC1 EC PEM) into a key libssh can sign with. The
// passphrase goes as given (absent stays absent, "" stays ""); nothing ever asks on a terminal.
// auth_failed "the private key is encrypted: enter its passphrase" for an encrypted key that did not
// open (missing or wrong passphrase), otherwise auth_failed "the private key could not be read: {err}",
// also for a key over the limits above ("... read: it asks for 2147483648 bcrypt rounds, more than
// 500") and an OpenSSH key whose cipher libssh cannot decrypt key files with. Blocking for up to the
// limits' cost: never call it on a runtime thread.
[[nodiscard]] Result<SshKey> import_private_key(std::string_view text, const std::optional<std::string>& passphrase);

}  // namespace keys

}  // namespace olvex
