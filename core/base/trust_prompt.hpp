#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

namespace olvex {

// A host key the user is asked to confirm. `expected` is the pin it failed to match, exactly as
// stored; absent when nothing was pinned.
struct HostKeyPrompt {
    std::string algorithm;
    std::string sha256;
    std::optional<std::string> expected;
    friend bool operator==(const HostKeyPrompt&, const HostKeyPrompt&) = default;
};

// A TLS certificate that the system trust store refused, with why.
struct CertificatePrompt {
    std::string sha256;
    std::string subject;
    std::string issuer;
    std::string reason;
    std::optional<std::int64_t> not_after_unix;
    friend bool operator==(const CertificatePrompt&, const CertificatePrompt&) = default;
};

using TrustPrompt = std::variant<HostKeyPrompt, CertificatePrompt>;

std::ostream& operator<<(std::ostream& os, const HostKeyPrompt& p);
std::ostream& operator<<(std::ostream& os, const CertificatePrompt& p);

}  // namespace olvex
