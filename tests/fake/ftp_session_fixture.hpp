#pragma once

// Runs whole FTP sessions (connect, sign-in, file operations, streams) against a FakeFtp.

#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>

#include "core/ftp/session_adapter.hpp"
#include "core/trust/trust.hpp"
#include "tests/fake/ftp_fixture.hpp"

namespace olvex::test {

// The pinnable fingerprint of a PEM certificate.
inline std::string pem_fingerprint(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return {};
    std::string fp = certificate_fingerprint(cert);
    X509_free(cert);
    return fp;
}

class FtpSessionFixture : public FtpFixture {
public:
    // Options for the fake server: user "u", password "p", its certificate pinned.
    ConnectOptions options(const FakeFtp& server, Protocol protocol, Clock::duration timeout) const {
        ConnectOptions o = ConnectOptions::make(protocol, "127.0.0.1", "u", Auth::password("p"));
        o.port = server.port();
        o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
        o.trust.certificate_pin = pem_fingerprint(TestCertificate::get().cert_pem);
        return o;
    }

    Result<SessionPtr> connect(ConnectOptions o) { return run(connect_ftp_session(std::move(o), transcript)); }

    // A session over a control connection whose greeting is read, without any sign-in.
    std::unique_ptr<FtpSessionAdapter> bare(const FakeFtp& server, Clock::duration timeout,
                                             std::optional<TlsParts> tls = std::nullopt,
                                             Protocol protocol = Protocol::Ftp) {
        auto s = open(server, timeout, std::move(tls), protocol);
        if (!s) return nullptr;
        return std::make_unique<FtpSessionAdapter>(std::move(*s));
    }
};

// Script pieces.
inline std::vector<fake::Step> steps(std::initializer_list<std::vector<fake::Step>> parts) {
    std::vector<fake::Step> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<fake::Step> epsv_steps() {
    return {fake::expect("EPSV"), fake::passive(), fake::say("229 Entering Extended Passive Mode (|||{port}|)")};
}

}  // namespace olvex::test
