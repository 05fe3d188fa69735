// The TLS parts of an FTPS session over the trust configuration of its connect options.

#include "core/ftp/stream.hpp"
#include "core/trust/trust.hpp"

namespace olvex {

namespace {

// Adapts a TlsTrust, owned by value, to the TlsConfig interface by forwarding each call to it;
// TlsParts::make builds one from the connect options and shares it with the parts, paired with the
// server name.
class TrustConfig final : public TlsConfig {
public:
    explicit TrustConfig(TlsTrust trust) : trust_(std::move(trust)) {}
    asio::ssl::context& context() override { return trust_.context(); }
    Status prepare(SSL* ssl, std::string_view host) const override { return trust_.prepare(ssl, host); }
    Error handshake_error(const boost::system::error_code& ec) const override { return trust_.handshake_error(ec); }

private:
    TlsTrust trust_;
};

}  // namespace

// Trust is made before the name, so if both would fail the caller gets the trust error.
Result<TlsParts> TlsParts::make(const ConnectOptions& options) {
    auto trust = TlsTrust::make(options.trust);
    if (!trust) return fail(std::move(trust.error()));
    auto name = olvex::server_name(options.host);
    if (!name) return fail(std::move(name.error()));
    return TlsParts::over(std::make_shared<TrustConfig>(std::move(*trust)), std::move(*name));
}

}  // namespace olvex
