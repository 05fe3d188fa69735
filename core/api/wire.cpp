/*
 * Turns a trust prompt into a JSON object whose "type" tells a reader which other keys to expect.
 * std::visit needs a Writer overload for each kind of prompt, so adding a kind without one fails
 * to compile.
 */
#include "core/api/wire.hpp"

namespace olvex::api {

namespace {
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
    // Both branches are spelled as json to give the conditional one type.
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

nlohmann::json trust_json(const TrustPrompt& prompt) {
    struct Writer {
        nlohmann::json operator()(const HostKeyPrompt& p) const {
            return {{"type", "hostKey"}, {"algorithm", p.algorithm}, {"sha256", p.sha256},
                    {"expected", or_null(p.expected)}};
        }
        nlohmann::json operator()(const CertificatePrompt& p) const {
            return {{"type", "certificate"}, {"sha256", p.sha256},   {"subject", p.subject},
                    {"issuer", p.issuer},    {"reason", p.reason},   {"notAfterUnix", or_null(p.not_after_unix)}};
        }
    };
    return std::visit(Writer{}, prompt);
}

}  // namespace olvex::api
