#pragma once

// SSH keys for the user: a new Ed25519 pair in OpenSSH form and the public line of a pasted private
// key. Nothing here is kept between calls. The door includes this header, so it names no libssh
// type: the keys libssh signs with are in ssh_key.hpp.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace olvex::keys {

// A freshly made key pair. The debug form shows only the public line and the fingerprint; the
// private text is wiped when the value goes.
struct GeneratedKey {
    std::string private_openssh;  // OpenSSH private key format, unencrypted, LF line breaks
    std::string public_openssh;   // "ssh-ed25519 <base64>" and " <comment>" when the comment is not empty
    std::string fingerprint;      // "SHA256:" and 43 Base64 characters

    GeneratedKey() = default;
    GeneratedKey(const GeneratedKey&) = default;
    GeneratedKey(GeneratedKey&&) noexcept = default;
    GeneratedKey& operator=(const GeneratedKey&) = default;
    GeneratedKey& operator=(GeneratedKey&&) noexcept = default;
    ~GeneratedKey();

    friend bool operator==(const GeneratedKey&, const GeneratedKey&) = default;
};

std::ostream& operator<<(std::ostream& os, const GeneratedKey& k);

// The longest comment a public line carries.
inline constexpr std::size_t max_comment_bytes = 1024;

// Why `comment` cannot end an OpenSSH public line, or empty when it can. The line is pasted into
// authorized_keys, where a line break would start a line of its own (a second key); so no control
// character (below 0x20, or 0x7F) and at most max_comment_bytes. Non-ASCII UTF-8 is fine.
[[nodiscard]] std::optional<std::string> comment_problem(std::string_view comment);

// Ed25519 from the CSPRNG, written by our own OpenSSH writer so the comment is kept.
// internal "key generation failed: comment: {problem}" for a comment comment_problem refuses;
// internal "key generation failed: {err}" or "key encoding failed: {err}".
[[nodiscard]] Result<GeneratedKey> generate_ed25519(std::string_view comment);
// "keys.generate".
[[nodiscard]] inline Result<GeneratedKey> generate(std::string_view comment) { return generate_ed25519(comment); }

// "keys.public": the OpenSSH public line of a private key text, ending in " <comment>" when the
// text is an unencrypted OpenSSH key with a comment that comment_problem accepts (any other
// comment is left out: the line stays one line). Errors of import_private_key (ssh_key.hpp) unchanged;
// internal "key encoding failed: {err}".
[[nodiscard]] Result<std::string> public_line(std::string_view private_key, const std::optional<std::string>& passphrase);

// Whether the key text says it is encrypted: an OpenSSH key with a cipher other than "none",
// "BEGIN ENCRYPTED PRIVATE KEY", or a "Proc-Type: 4,ENCRYPTED" header.
[[nodiscard]] bool looks_encrypted(std::string_view text);

// Overwrites the whole buffer of `s` before clearing it.
void wipe(std::string& s);

}  // namespace olvex::keys
