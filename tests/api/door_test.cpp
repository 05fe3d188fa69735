/*
 * Feeds raw request text to the core's entry function and checks the reply text, mostly byte for
 * byte, so wording, key order and spacing are all part of the contract. These requests need no
 * open core: they ask for the version or a default port, or fail while being read. The last test
 * repeats the simplest request through the loaded shared library and adds the null pointer cases
 * of its C interface.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "core/api/api.hpp"
#include "core/base/utf8.hpp"

namespace olvex::api {
namespace {

// Builds the full reply for a refused request. The detail goes in without JSON escaping, so it
// must not hold quotes, backslashes or control characters.
std::string bad(std::string_view detail) {
    return R"({"error":{"code":"internal","message":"bad request: )" + std::string(detail) + R"(","trust":null}})";
}

TEST(DoorTest, RequestsAndTheirExactReplies) {
    struct Case { std::string name; std::string request; std::string reply; };
    // Some rows fix less obvious rules. Unknown fields are ignored, but `core` is type-checked
    // even for a method that doesn't use it: 5 passes, while -1 and 1.5 are refused. A protocol
    // may also be written as an object with a null value, and params given as an array count as
    // having no named fields.
    const std::vector<Case> cases = {
        {"version", R"({"method":"version"})", R"({"ok":"0.4.0"})"},
        {"core ignored on version", R"({"method":"version","core":5,"extra":[1]})", R"({"ok":"0.4.0"})"},
        {"white space around", " \t\r\n{\"method\":\"version\"}\n ", R"({"ok":"0.4.0"})"},
        {"default port implicit", R"({"method":"defaultPort","params":{"protocol":"ftpsImplicit"}})", R"({"ok":990})"},
        {"default port explicit", R"({"method":"defaultPort","params":{"protocol":"ftpsExplicit"}})", R"({"ok":21})"},
        {"default port sftp", R"({"method":"defaultPort","params":{"protocol":"sftp"}})", R"({"ok":22})"},
        {"default port ftp", R"({"method":"defaultPort","params":{"protocol":{"ftp":null}}})", R"({"ok":21})"},
        {"default port missing", R"({"method":"defaultPort"})", bad("missing protocol")},
        {"params as array", R"({"method":"defaultPort","params":["sftp"]})", bad("missing protocol")},
        {"protocol in other case", R"({"method":"defaultPort","params":{"protocol":"SFTP"}})",
         bad("protocol: unknown variant `SFTP`, expected one of `sftp`, `ftpsExplicit`, `ftpsImplicit`, `ftp`")},
        {"protocol wrong type", R"({"method":"defaultPort","params":{"protocol":3}})",
         bad("protocol: invalid type: an integer, expected enum Protocol")},
        {"protocol null", R"({"method":"defaultPort","params":{"protocol":null}})",
         bad("protocol: invalid type: null, expected enum Protocol")},
        {"unknown method", R"({"method":"nope"})", bad("unknown method nope")},
        {"method in other case", R"({"method":"Version"})", bad("unknown method Version")},
        {"missing method", R"({"core":1})", bad("missing field `method`")},
        {"method wrong type", R"({"method":7})", bad("method: invalid type: an integer, expected a string")},
        {"not an object", R"([1,2])", bad("invalid type: an array, expected struct Request")},
        {"duplicate method", R"({"method":"version","method":"version"})", bad("duplicate field `method`")},
        {"negative core", R"({"method":"version","core":-1})",
         bad("core: invalid value: a negative integer, expected u64")},
        {"fractional core", R"({"method":"version","core":1.5})",
         bad("core: invalid type: a floating point number, expected u64")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.request), c.reply);
    }
}

TEST(DoorTest, ParseFailuresCarryTheReadersDescription) {
    // The texts are empty, cut short, and twice a complete value followed by more input; trailing
    // text is refused even when it is valid JSON itself.
    for (std::string_view text : {std::string_view(), std::string_view("{"), std::string_view("{} x"),
                                  std::string_view("{\"method\":\"version\"} {}")}) {
        SCOPED_TRACE(text);
        auto reply = nlohmann::json::parse(call(text));
        const auto& e = reply.at("error");
        EXPECT_EQ(e.at("code"), "internal");
        auto message = e.at("message").get<std::string>();
        EXPECT_TRUE(message.starts_with("bad request: ")) << message;
        // Only this fragment is matched, since the rest of the description is the JSON library's
        // own wording.
        EXPECT_NE(message.find("parse error"), std::string::npos) << message;
        EXPECT_TRUE(e.at("trust").is_null());
    }
}

TEST(DoorTest, InvalidUtf8IsReplacedNotRefused) {
    // The bytes FF and FE never occur in valid UTF-8. Each is replaced on its own, so two bad
    // bytes give two replacement characters (EF BF BD) in the reply.
    std::string request = "{\"method\":\"nope\xff\xfe\"}";
    std::string reply = call(request);
    EXPECT_TRUE(utf8::is_valid(reply));
    EXPECT_EQ(reply, bad("unknown method nope\xEF\xBF\xBD\xEF\xBF\xBD"));
}

TEST(DoorTest, ErrorsKeepTheirTrustPrompt) {
    // Checks the step from the core's error type to the reply's: the kind becomes a snake_case
    // code, and the prompt must survive, because the caller needs its hash to pin the key.
    olvex::Error e(ErrorKind::HostKeyUnknown, "unknown", HostKeyPrompt{"ssh-ed25519", "SHA256:abc", std::nullopt});
    ReplyError a = ReplyError::from(e);
    EXPECT_EQ(a.code, "host_key_unknown");
    EXPECT_EQ(a.message, "unknown");
    // Stops the test here if the prompt was lost, as the next line dereferences it.
    ASSERT_TRUE(a.trust);
    EXPECT_EQ(std::get<HostKeyPrompt>(*a.trust).sha256, "SHA256:abc");
}

// The shared library is what callers load: it must answer through its two exported functions.
TEST(DoorTest, SharedLibraryAnswersThroughItsExports) {
    void* lib = dlopen(OLVEX_CORE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using CallFn = char* (*)(const char*);
    using FreeFn = void (*)(char*);
    auto call_fn = reinterpret_cast<CallFn>(dlsym(lib, "olvex_call"));
    auto free_fn = reinterpret_cast<FreeFn>(dlsym(lib, "olvex_free"));
    ASSERT_NE(call_fn, nullptr);
    ASSERT_NE(free_fn, nullptr);
    // This is the mangled name of the C++ function `call`. It must not be found, which shows that
    // the library hides its C++ side and offers the C functions instead.
    EXPECT_EQ(dlsym(lib, "_ZN5olvex3api4callB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE"), nullptr);

    char* reply = call_fn(R"({"method":"version"})");
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, R"({"ok":"0.4.0"})");
    free_fn(reply);

    // A null request must give an ordinary error reply, which is owned by the caller and freed
    // like any other.
    reply = call_fn(nullptr);
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(std::string_view(reply).starts_with(R"({"error":{"code":"internal","message":"bad request: )"));
    free_fn(reply);
    // Freeing null must do nothing, as with the standard free().
    free_fn(nullptr);
    // Not unloaded: the library keeps process-wide state for the life of the process.
}

}  // namespace
}  // namespace olvex::api
