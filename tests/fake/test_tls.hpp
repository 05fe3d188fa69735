#pragma once

// A client TLS configuration for tests: trusts the given certificates, checks the host name or
// IP address, and reports refusals without a trust prompt. The real one is built over TlsTrust.

#include <memory>
#include <string>
#include <vector>

#include "core/ftp/stream.hpp"

namespace olvex::test {

class TestTlsConfig : public TlsConfig {
public:
    explicit TestTlsConfig(const std::vector<std::string>& trusted_pems);
    asio::ssl::context& context() override { return ctx_; }
    Status prepare(SSL* ssl, std::string_view host) const override;
    Error handshake_error(const boost::system::error_code& ec) const override;

private:
    asio::ssl::context ctx_;
};

// TLS parts over a TestTlsConfig for 127.0.0.1 that trusts the fake server's certificate.
TlsParts test_tls_parts(const std::vector<std::string>& trusted_pems);

}  // namespace olvex::test
