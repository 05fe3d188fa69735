/*
 * Builds a client TLS context that trusts just the certificates a test passes in, and ties each
 * connection to the host it meant to reach.
 */
#include "tests/fake/test_tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace olvex::test {

TestTlsConfig::TestTlsConfig(const std::vector<std::string>& trusted_pems) : ctx_(asio::ssl::context::tls_client) {
    for (const auto& pem : trusted_pems) ctx_.add_certificate_authority(asio::buffer(pem));
    ctx_.set_verify_mode(asio::ssl::verify_peer);
}

Status TestTlsConfig::prepare(SSL* ssl, std::string_view host) const {
    std::string name(host);
    boost::system::error_code ec;
    (void)asio::ip::make_address(name, ec);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, name.c_str());
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    }
    return {};
}

Error TestTlsConfig::handshake_error(const boost::system::error_code& ec) const {
    return Error::network("TLS handshake failed", ec);
}

TlsParts test_tls_parts(const std::vector<std::string>& trusted_pems) {
    return TlsParts::over(std::make_shared<TestTlsConfig>(trusted_pems), "127.0.0.1");
}

}  // namespace olvex::test
