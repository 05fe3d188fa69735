/*
 * Builds Error values from system and network failures and writes them, with their trust prompts,
 * as text. Kinds and codes are translated both ways through the one error_codes table. The
 * factories put the caller's context in front of the reason, and the error_code forms take that
 * reason from system_error_text.
 */
#include "core/base/error.hpp"

#include "core/base/enum_names.hpp"

#include "core/base/system_error.hpp"

namespace olvex {

// A number past the table gives the last code, "internal".
std::string_view error_code(ErrorKind kind) { return enum_name(error_codes, kind); }

std::optional<ErrorKind> error_kind_from_code(std::string_view code) {
    return enum_from_name<ErrorKind>(error_codes, code);
}

// For example, NotFound with the message "no such file" gives "not_found: no such file".
std::string Error::display() const {
    std::string out(code());
    out += ": ";
    out += message;
    return out;
}

Error Error::io(std::string_view context, const std::error_code& ec) {
    return Error(ErrorKind::Io, std::string(context) + ": " + system_error_text(ec));
}

Error Error::io_errno(std::string_view context, int err) {
    // The number is read as a system_category code, then takes the same path as any other system
    // error.
    return io(context, std::error_code(err, std::system_category()));
}

Error Error::network(std::string_view context, std::string_view err) {
    return Error(ErrorKind::Network, std::string(context) + ": " + std::string(err));
}

Error Error::network(std::string_view context, const std::error_code& ec) {
    return network(context, system_error_text(ec));
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
    os << e.display();
    // The generic lambda picks the operator<< of whichever prompt is held; without a prompt
    // nothing is added.
    if (e.trust) std::visit([&](const auto& p) { os << " " << p; }, *e.trust);
    return os;
}

std::ostream& operator<<(std::ostream& os, const HostKeyPrompt& p) {
    return os << "HostKeyPrompt{" << p.algorithm << ", " << p.sha256 << ", expected "
              << (p.expected ? *p.expected : std::string("none")) << "}";
}

std::ostream& operator<<(std::ostream& os, const CertificatePrompt& p) {
    os << "CertificatePrompt{" << p.sha256 << ", subject " << p.subject << ", issuer " << p.issuer
       << ", reason " << p.reason << ", not after ";
    if (p.not_after_unix) os << *p.not_after_unix; else os << "none";
    return os << "}";
}

}  // namespace olvex
