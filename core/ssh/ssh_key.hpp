#pragma once

// SSH keys as libssh holds them: the private key of a site for public-key sign-in, and the check
// of the host key a server showed.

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

// Reads a private key text (OpenSSH plain or encrypted, PKCS#8 plain or encrypted, PKCS#1 RSA PEM
// including the legacy encryption header, SEC1 EC PEM) into a key libssh can sign with. The
// passphrase goes as given (absent stays absent, "" stays ""); nothing ever asks on a terminal.
// auth_failed "the private key is encrypted: enter its passphrase" for an encrypted key that did not
// open (missing or wrong passphrase), otherwise auth_failed "the private key could not be read: {err}".
[[nodiscard]] Result<SshKey> import_private_key(std::string_view text, const std::optional<std::string>& passphrase);
[[nodiscard]] inline Result<SshKey> load_private_key(std::string_view text,
                                                     const std::optional<std::string>& passphrase) {
    return import_private_key(text, passphrase);
}

}  // namespace keys

}  // namespace olvex
