#include <gtest/gtest.h>

#include <sstream>

#include "core/base/error.hpp"
#include "core/base/options.hpp"

namespace olvex {
namespace {

template <class T>
std::string shown(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

TEST(ErrorTest, CodesStandInTheirFixedOrder) {
    const char* expected[] = {"auth_failed", "permission_denied", "not_found", "already_exists", "invalid_path",
                              "unsupported", "quota_exceeded", "tls_required", "network", "timeout",
                              "protocol", "cancelled", "io", "host_key_unknown", "host_key_changed",
                              "certificate_untrusted", "internal"};
    for (int i = 0; i < error_kind_count; ++i) {
        EXPECT_EQ(error_code(static_cast<ErrorKind>(i)), expected[i]);
        EXPECT_EQ(error_kind_from_code(expected[i]), static_cast<ErrorKind>(i));
    }
    EXPECT_EQ(error_kind_from_code("Timeout"), std::nullopt);
}

TEST(ErrorTest, DisplayAndContextForms) {
    EXPECT_EQ(Error(ErrorKind::Io, "reading x failed").display(), "io: reading x failed");
    Error e = Error::io("opening /x", std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(e.kind, ErrorKind::Io);
    EXPECT_EQ(e.message, "opening /x: No such file or directory");
    Error n = Error::network("connecting to h:21", "Connection refused");
    EXPECT_EQ(n.display(), "network: connecting to h:21: Connection refused");
    EXPECT_TRUE(n.is_lost_connection());
    EXPECT_TRUE(Error(ErrorKind::Timeout, "t").is_lost_connection());
    EXPECT_FALSE(Error(ErrorKind::Protocol, "p").is_lost_connection());
}

TEST(ConnectOptionsTest, DefaultsFollowTheProtocol) {
    struct Case { Protocol protocol; std::uint16_t port; };
    for (auto c : {Case{Protocol::Sftp, 22}, Case{Protocol::FtpsExplicit, 21}, Case{Protocol::FtpsImplicit, 990},
                   Case{Protocol::Ftp, 21}}) {
        auto o = ConnectOptions::make(c.protocol, "h", "u", Auth::password("p"));
        SCOPED_TRACE(protocol_name(c.protocol));
        EXPECT_EQ(o.port, c.port);
        EXPECT_EQ(o.timeout, std::chrono::seconds(30));
        EXPECT_FALSE(o.pasv_only);
        EXPECT_EQ(o.trust, TrustOptions{});
        EXPECT_EQ(protocol_from_name(protocol_name(c.protocol)), c.protocol);
    }
    EXPECT_EQ(protocol_from_name("SFTP"), std::nullopt);
}

TEST(ConnectOptionsTest, EqualityCoversEveryField) {
    const auto base = ConnectOptions::make(Protocol::Sftp, "h", "u", Auth::key("KEY", std::nullopt));
    struct Case { const char* name; void (*change)(ConnectOptions&); };
    const Case cases[] = {
        {"passphrase none vs empty", [](ConnectOptions& o) { o.auth = Auth::key("KEY", ""); }},
        {"passphrase differs", [](ConnectOptions& o) { o.auth = Auth::key("KEY", "x"); }},
        {"key differs", [](ConnectOptions& o) { o.auth = Auth::key("KEY2", std::nullopt); }},
        {"password instead of key", [](ConnectOptions& o) { o.auth = Auth::password("KEY"); }},
        {"host", [](ConnectOptions& o) { o.host = "g"; }},
        {"port", [](ConnectOptions& o) { o.port = 2222; }},
        {"user", [](ConnectOptions& o) { o.user = "v"; }},
        {"protocol", [](ConnectOptions& o) { o.protocol = Protocol::Ftp; }},
        {"timeout", [](ConnectOptions& o) { o.timeout = std::chrono::seconds(5); }},
        {"pasv only", [](ConnectOptions& o) { o.pasv_only = true; }},
        {"host key pin", [](ConnectOptions& o) { o.trust.host_key_pin = "SHA256:x"; }},
        {"certificate pin", [](ConnectOptions& o) { o.trust.certificate_pin = "SHA256:x"; }},
        {"extra CA", [](ConnectOptions& o) { o.trust.extra_ca_pems = {"a"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectOptions other = base;
        EXPECT_EQ(other, base);
        c.change(other);
        EXPECT_NE(other, base);
    }
    TrustOptions ab{{"a", "b"}, std::nullopt, std::nullopt};
    TrustOptions ba{{"b", "a"}, std::nullopt, std::nullopt};
    EXPECT_NE(ab, ba);
}

TEST(ConnectOptionsTest, DebugFormsNeverShowSecrets) {
    for (const char* secret : {"hunter2", "-----BEGIN OPENSSH PRIVATE KEY-----", ""}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(shown(Auth::password(secret)), "Auth::Password(..)");
        EXPECT_EQ(shown(Auth::key(secret, std::string(secret))), "Auth::Key(..)");
        auto o = ConnectOptions::make(Protocol::Ftp, "h", "u", Auth::password(std::string(secret) + "zz9"));
        EXPECT_EQ(shown(o).find("zz9"), std::string::npos);
    }
}

TEST(PathTest, JoinAndParent) {
    struct Case { const char* folder; const char* name; const char* joined; };
    for (auto c : {Case{"/", "a", "/a"}, Case{"/x", "a", "/x/a"}, Case{"/x/", "a", "/x/a"}, Case{"", "a", "/a"},
                   Case{"/x", "/abs", "/abs"}, Case{"/x", "", "/x/"}, Case{"/a//", "b", "/a//b"}}) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
        EXPECT_EQ(join(c.folder, c.name), c.joined);
    }
    struct PCase { const char* path; const char* parent; };
    for (auto c : {PCase{"/a/b", "/a"}, PCase{"/a/b/", "/a"}, PCase{"/a", "/"}, PCase{"/", "/"}, PCase{"", "/"},
                   PCase{"a", "/"}, PCase{"a/b", "a"}, PCase{"/a//b", "/a/"}, PCase{"/a/../b", "/a/.."}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parent(c.path), c.parent);
    }
}

TEST(PathTest, SafeEntryNames) {
    for (const char* bad : {"", ".", "..", "a/b", "/etc/passwd", "../x"})
        EXPECT_FALSE(is_safe_entry_name(bad)) << bad;
    EXPECT_FALSE(is_safe_entry_name(std::string_view("a\0b", 3)));
    for (const char* good : {"a", " lead", "...", ".hidden", "[x]", "\xC3\xA4"})
        EXPECT_TRUE(is_safe_entry_name(good)) << good;
}

}  // namespace
}  // namespace olvex
