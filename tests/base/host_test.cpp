#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/base/host.hpp"

namespace olvex {
namespace {

// Both rules side by side: the rows where they part are the point of having two.
struct Case {
    std::string_view host;
    std::string_view for_connect;
    std::string_view for_trust;
};

const Case cases[] = {
    {"example.com", "example.com", "example.com"},
    {"[::1]", "::1", "::1"},
    {"[[fe80::1]]", "fe80::1", "fe80::1"},
    {"[1.2.3.4", "1.2.3.4", "1.2.3.4"},
    {"::1]", "::1", "::1"},
    {"[]", "", ""},
    {"]]", "", ""},
    {"", "", ""},
    {"a[b]c", "a[b]c", "a[b]c"},
    {"[a]b]", "a]b", "a]b"},
    // A bracket facing the wrong way: the connect address drops it, the server name keeps it.
    {"]::1[", "::1", "]::1["},
    {"[::1[", "::1", "::1["},
    {"]::1]", "::1", "]::1"},
    {"][x][", "x", "][x]["},
    {"][", "", "]["},
};

TEST(HostTest, ConnectAddressDropsEveryBracketAtEitherEnd) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host));
        EXPECT_EQ(host_for_connect(c.host), c.for_connect);
    }
}

TEST(HostTest, TrustNameDropsOnlyOpeningBracketsInFrontAndClosingOnesBehind) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host));
        EXPECT_EQ(host_for_trust(c.host), c.for_trust);
    }
}

}  // namespace
}  // namespace olvex
