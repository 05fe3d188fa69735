#include "core/client/ftp_stream.hpp"
#include "core/client/trust.hpp"

namespace olvex {

namespace {

// An FTPS session's TLS configuration over the site's trust: the system store, the extra CAs and
// the pinned fingerprint, with the refusal prompt on a rejected certificate.
class TrustTlsConfig final : public TlsConfig {
public:
    explicit TrustTlsConfig(TlsTrust trust) : trust_(std::move(trust)) {}
    asio::ssl::context& context() override { return trust_.context(); }
    Status prepare(SSL* ssl, std::string_view host) const override { return trust_.prepare(ssl, host); }
    Error handshake_error(const boost::system::error_code& ec) const override { return trust_.handshake_error(ec); }

private:
    TlsTrust trust_;
};

}  // namespace

Result<TlsParts> TlsParts::make(const ConnectOptions& options) {
    auto name = olvex::server_name(options.host);
    if (!name) return fail(std::move(name.error()));
    auto trust = TlsTrust::make(options.trust);
    if (!trust) return fail(std::move(trust.error()));
    return TlsParts::over(std::make_shared<TrustTlsConfig>(std::move(*trust)), std::move(*name));
}

}  // namespace olvex
