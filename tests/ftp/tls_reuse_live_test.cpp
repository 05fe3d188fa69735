// One FTPS session against every FTPS server of tests/peers, with seven data connections one after
// another in both directions. vsftpd (require_ssl_reuse) and ProFTPD (mod_tls) refuse a data
// connection that does not resume a TLS session: every one must resume the control connection's,
// also after an upload, whose data connection reads no ticket of its own, and beyond the two
// tickets a TLS 1.3 server sends on the control connection. Each row runs at the servers' best
// TLS version and again capped at TLS 1.2.

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frame allocator once a
// coroutine of this file is inlined far enough; the frame's own new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "tests/fake/ftp_session_fixture.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Endpoint {
    std::string_view name;
    Protocol protocol;
    std::uint16_t Peers::*port;
    bool tls12_only;  // capped at TLS 1.2 on our side
};

void PrintTo(const Endpoint& e, std::ostream* os) { *os << e.name; }

const Endpoint endpoints[] = {
    {"VsftpdExplicit", Protocol::FtpsExplicit, &Peers::ftps_explicit_port, false},
    {"VsftpdImplicit", Protocol::FtpsImplicit, &Peers::ftps_implicit_port, false},
    {"ProftpdExplicit", Protocol::FtpsExplicit, &Peers::proftpd_ftps_explicit_port, false},
    {"ProftpdImplicit", Protocol::FtpsImplicit, &Peers::proftpd_ftps_implicit_port, false},
    {"PureFtpdExplicit", Protocol::FtpsExplicit, &Peers::pure_ftpd_ftps_explicit_port, false},
    {"PyftpdlibExplicit", Protocol::FtpsExplicit, &Peers::pyftpdlib_ftps_explicit_port, false},
    {"VsftpdExplicitTls12", Protocol::FtpsExplicit, &Peers::ftps_explicit_port, true},
    {"VsftpdImplicitTls12", Protocol::FtpsImplicit, &Peers::ftps_implicit_port, true},
    {"ProftpdExplicitTls12", Protocol::FtpsExplicit, &Peers::proftpd_ftps_explicit_port, true},
    {"ProftpdImplicitTls12", Protocol::FtpsImplicit, &Peers::proftpd_ftps_implicit_port, true},
    {"PureFtpdExplicitTls12", Protocol::FtpsExplicit, &Peers::pure_ftpd_ftps_explicit_port, true},
    {"PyftpdlibExplicitTls12", Protocol::FtpsExplicit, &Peers::pyftpdlib_ftps_explicit_port, true},
};

std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

class FtpsReuseLive : public ::testing::TestWithParam<Endpoint>, public FtpSessionFixture {
protected:
    TempDir local;

    // The whole connect and sign-in, with the session's TLS capped where the row asks.
    Result<SessionPtr> sign_in() {
        const Peers& p = Peers::get();
        const Endpoint& e = GetParam();
        auto o = ConnectOptions::make(e.protocol, p.host, p.user, Auth::password(p.password));
        o.port = p.*(e.port);
        o.timeout = 20s;
        o.trust.certificate_pin = pem_fingerprint(read_file(p.ftp_cert_pem));
        auto parts = TlsParts::make(o);
        if (!parts) return fail(std::move(parts.error()));
        if (e.tls12_only) SSL_CTX_set_max_proto_version(parts->config->context().native_handle(), TLS1_2_VERSION);
        auto ftp = run(FtpSession::open(ControlOptions::from(o), std::move(*parts), transcript));
        if (!ftp) return fail(std::move(ftp.error()));
        if (auto st = run(sign_in_ftp(**ftp, o)); !st) return fail(std::move(st.error()));
        return std::make_unique<FtpSessionAdapter>(std::move(*ftp));
    }

    [[nodiscard]] std::string said() const { return ::testing::PrintToString(transcript.lines()); }
};

TEST_P(FtpsReuseLive, UploadsAndDownloadsInTurnOnOneSession) {
    const std::string folder = Peers::get().home_dir + "/tls-reuse-" + std::string(GetParam().name);
    fs::remove_all(folder);
    make_user_dirs(folder);
    struct RemoveFolder {
        std::string path;
        ~RemoveFolder() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } remove_folder{folder};

    auto s = sign_in();
    ASSERT_TRUE(s) << s.error() << said();
    Session& session = **s;

    auto upload = [&](const std::string& name, const std::string& bytes) {
        const fs::path from = local.path() / name;
        write_file(from, bytes);
        auto file = LocalFile::open(from, LocalFile::Mode::Read, runtime.blocking_executor());
        ASSERT_TRUE(file) << file.error();
        Progress progress;
        auto sent = run(session.upload(folder + "/" + name, *file, progress, 0));
        ASSERT_TRUE(sent) << sent.error() << said();
        EXPECT_EQ(*sent, bytes.size());
        EXPECT_TRUE(read_file(folder + "/" + name) == bytes) << "the server's copy of " << name << " differs";
    };
    auto download = [&](const std::string& name, const std::string& bytes) {
        const fs::path to = local.path() / ("back-" + name);
        auto file = LocalFile::open(to, LocalFile::Mode::WriteTruncate, runtime.blocking_executor());
        ASSERT_TRUE(file) << file.error();
        Progress progress;
        auto got = run(session.download(folder + "/" + name, *file, progress, 0));
        ASSERT_TRUE(got) << got.error() << said();
        EXPECT_EQ(*got, bytes.size());
        EXPECT_TRUE(read_file(to) == bytes) << "the downloaded copy of " << name << " differs";
    };
    auto names_in_folder = [&]() -> std::vector<std::string> {
        auto entries = run(session.list(folder));
        EXPECT_TRUE(entries) << entries.error() << said();
        std::vector<std::string> names;
        if (entries)
            for (const Entry& e : *entries) names.push_back(e.name);
        std::sort(names.begin(), names.end());
        return names;
    };

    // Sizes that are not a multiple of any buffer.
    const std::string first = random_bytes(70001, 1);
    const std::string second = random_bytes(300007, 2);

    EXPECT_EQ(names_in_folder(), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(upload("first.bin", first));
    ASSERT_NO_FATAL_FAILURE(download("first.bin", first));
    EXPECT_EQ(names_in_folder(), std::vector<std::string>{"first.bin"});
    ASSERT_NO_FATAL_FAILURE(upload("second.bin", second));
    ASSERT_NO_FATAL_FAILURE(download("second.bin", second));
    EXPECT_EQ(names_in_folder(), (std::vector<std::string>{"first.bin", "second.bin"}));

    run(session.close());
}

INSTANTIATE_TEST_SUITE_P(Peers, FtpsReuseLive, ::testing::ValuesIn(endpoints),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace olvex::test
