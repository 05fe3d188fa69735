// Connect, host-key pinning and sign-in against the real sshd.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frame allocator once a
// coroutine of this file is inlined far enough; the frame's own new and delete do match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "core/ssh/ssh_key.hpp"
#include "tests/support/sftp_live.hpp"

namespace olvex {
namespace {

using namespace std::chrono_literals;
using test::Peers;

// Two draws of the random device follow the prefix as decimal digits. The log is searched as one
// text and may hold the names of earlier tests, so a repeated name would look like a fresh sign-in
// attempt.
std::string unique_user(std::string_view prefix) {
    std::random_device rd;
    return std::string(prefix) + std::to_string(rd()) + std::to_string(rd());
}

// Reads the log file anew at each call and looks for a plain substring, so the answer means
// something only for text that nothing else writes, such as a name from unique_user.
bool log_mentions(const std::string& text) {
    return test::read_file(Peers::get().ssh_log).find(text) != std::string::npos;
}

TEST(SftpLiveTest, UnknownHostKeyIsRefusedBeforeAnyAuthentication) {
    Runtime rt;
    // A user name of its own: the server would log it with the first authentication request.
    const auto user = unique_user("olvexnokey");
    // The test sets no pin on these options, so the key the server shows cannot be matched with
    // one and the connect has to stop there.
    auto o = test::sftp_options(test::password_auth());
    o.user = user;
    Transcript t;
    auto r = test::connect_sftp(rt, o, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::HostKeyUnknown);
    // Asserted first because the next line dereferences it, and std::get throws if the prompt is
    // of another kind.
    ASSERT_TRUE(r.error().trust);
    const auto& prompt = std::get<HostKeyPrompt>(*r.error().trust);
    EXPECT_EQ(prompt.algorithm, "ssh-ed25519");
    EXPECT_EQ(prompt.sha256, test::host_pin());
    // Empty because nothing was pinned. ChangedHostKeyIsRefusedBeforeAnyAuthentication expects the
    // stored pin here, which is how a prompt tells the two cases apart.
    EXPECT_FALSE(prompt.expected);
    auto lines = t.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().text, "SSH connect 127.0.0.1:" + std::to_string(o.port) + " as " + user);
    EXPECT_FALSE(log_mentions(user)) << "the server saw an authentication attempt";

    // Control: with the right pin the same kind of user name does reach the server's log.
    const auto seen = unique_user("olvexseen");
    // The password is wrong on purpose: the sign-in need only be tried, not succeed. Without this
    // half, a log that records no names at all would also satisfy the check above.
    auto ok = test::pinned(Auth::password("wrong"));
    ok.user = seen;
    auto refused = test::connect_sftp(rt, ok);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::AuthFailed);
    EXPECT_TRUE(log_mentions(seen));
}

TEST(SftpLiveTest, ChangedHostKeyIsRefusedBeforeAnyAuthentication) {
    Runtime rt;
    const auto user = unique_user("olvexchanged");
    auto o = test::sftp_options(test::password_auth());
    o.user = user;
    // The blanks around the pin are part of the test: they may be ignored when pins are compared,
    // but must still be there in the prompt.
    const std::string stored = " SHA256:AAAAC3NzaC1lZDI1NTE5AAAAIOtherKeyOtherKeyOtherKey= ";
    o.trust.host_key_pin = stored;
    auto r = test::connect_sftp(rt, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::HostKeyChanged);
    ASSERT_TRUE(r.error().trust);
    const auto& prompt = std::get<HostKeyPrompt>(*r.error().trust);
    // The prompt gives back the pin exactly as it was stored, blanks included, next to the
    // fingerprint the server really has.
    EXPECT_EQ(prompt.expected, stored);
    EXPECT_EQ(prompt.sha256, test::host_pin());
    EXPECT_FALSE(log_mentions(user));
}

TEST(SftpLiveTest, PinFormsThatMatchConnect) {
    Runtime rt;
    const std::string pin = test::host_pin();
    // Drops the seven characters of "SHA256:" and leaves the bare base64 text.
    const std::string bare = pin.substr(7);
    // A SHA-256 digest has 32 bytes, which base64 writes as 43 characters and one "=" of padding.
    // The pin must match with or without its prefix, with the padding added, and with white space
    // around it.
    for (const std::string& form : {pin, bare, bare + "=", "  " + pin + "\n"}) {
        SCOPED_TRACE(form);
        auto o = test::sftp_options(test::password_auth());
        o.trust.host_key_pin = form;
        Transcript t;
        auto r = test::connect_sftp(rt, o, t);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->extensions().count("posix-rename@openssh.com"));
        auto texts = t.lines();
        // Guards the index 1 below and makes sure that the last line is neither the connect line
        // nor the sign-in line.
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts[1].text, "SSH auth: password");
        // rfind with position 0 can only match at the start, so this checks the prefix and leaves
        // the list of extensions open.
        EXPECT_EQ(texts.back().text.rfind("SFTP version 3, extensions: ", 0), 0u);
        rt.block_on(r->disconnect());
    }
}

TEST(SftpLiveTest, SignInTable) {
    const auto& p = Peers::get();
    struct Case {
        std::string_view name;
        Auth auth;
        // Empty means that the sign-in must succeed; the message of such a row is not looked at.
        std::optional<ErrorKind> kind;
        std::string message;
    };
    // Auth gets the text of the key file, not its path. Without a second argument there is no
    // passphrase, which is what the last row relies on for an encrypted key.
    auto key = [](const std::string& path, std::optional<std::string> pass = std::nullopt) {
        return Auth::key(test::read_file(path), std::move(pass));
    };
    const Case cases[] = {
        {"password", test::password_auth(), std::nullopt, ""},
        {"ed25519", key(p.key_ed25519), std::nullopt, ""},
        {"rsa", key(p.key_rsa), std::nullopt, ""},
        {"ecdsa", key(p.key_ecdsa), std::nullopt, ""},
        {"encrypted with its passphrase", key(p.key_ed25519_enc, p.key_passphrase), std::nullopt, ""},
        {"wrong password", Auth::password("not-the-password"), ErrorKind::AuthFailed,
         "the server refused the user name or credentials"},
        {"key the server does not know", [] {
             // Made anew in each run, so the server cannot have it among its accepted keys. The
             // generator returns a result that may be an error, hence the test before the
             // dereference.
             auto k = keys::generate_ed25519("stranger");
             return Auth::key(k ? k->private_openssh : std::string(), std::nullopt);
         }(), ErrorKind::AuthFailed, "the server refused the user name or credentials"},
        {"encrypted without passphrase", key(p.key_ed25519_enc), ErrorKind::AuthFailed,
         "the private key is encrypted: enter its passphrase"},
    };
    Runtime rt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transcript t;
        auto r = test::connect_sftp(rt, test::pinned(c.auth), t);
        if (!c.kind) {
            ASSERT_TRUE(r) << r.error();
            // Asking for the real path of "." needs a working SFTP channel, so a success row
            // proves more than an accepted sign-in.
            auto home = rt.block_on(r->realpath("."));
            ASSERT_TRUE(home) << home.error();
            EXPECT_EQ(*home, p.home_dir);
            EXPECT_EQ(t.lines()[1].text, c.auth.is_password() ? "SSH auth: password" : "SSH auth: public key");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, *c.kind);
            EXPECT_EQ(r.error().message, c.message);
            // The failure ends up in the transcript as one error line.
            EXPECT_EQ(t.lines().back().text, r.error().display());
        }
    }
}

// Holds the one thread of a runtime's blocking pool until released (or a minute has passed).
class HeldPool {
public:
    // The task gets its own copies of the future and of the shared flag, so it may outlive this
    // object. On a pool with one thread, work posted later waits behind it; the minute keeps a
    // broken test from hanging for good.
    explicit HeldPool(Runtime& rt) {
        asio::post(rt.blocking_executor(), [gate = gate_, done = done_] {
            (void)gate.wait_for(std::chrono::minutes(1));
            *done = true;
        });
    }
    // A failed ASSERT leaves the test early. The tests declare the pool after its runtime, so this
    // runs first and the runtime is not torn down with its thread still blocked.
    ~HeldPool() { release(); }
    // A promise throws when its value is set twice, and the destructor calls this again after an
    // explicit release, hence the flag. It is a plain bool: call this from one thread only.
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }
    // Turns false when the task ends, not when release() is called, so it can stay true for a
    // moment after a release.
    [[nodiscard]] bool held() const { return !*done_; }

private:
    std::promise<void> release_;
    // Built from release_, which therefore has to be declared before it.
    std::shared_future<void> gate_ = release_.get_future().share();
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
    bool released_ = false;
};

// Compares whole lines, not parts of them.
bool says(const Transcript& t, std::string_view text) {
    for (const auto& line : t.lines())
        if (line.text == text) return true;
    return false;
}

// Reading a private key (seconds of key derivation for an encrypted one) happens on the blocking
// pool: the runtime's own thread goes on serving other connections meanwhile.
TEST(SftpLiveTest, PrivateKeyIsReadOnTheBlockingPool) {
    const auto& p = Peers::get();
    // One thread for the runtime and one for its blocking pool: with a second one in either place,
    // the test could pass although the key was read on the wrong thread.
    Runtime rt(1, 1);
    HeldPool pool(rt);
    Transcript t;
    // Spawned with a future, because connect_sftp would block the test until the connect is over,
    // and the pool is released only further down.
    auto keyed = asio::co_spawn(asio::make_strand(rt.io()),
                                SftpSession::connect(rt.executor(), rt.blocking_executor(),
                                                     test::pinned(Auth::key(test::read_file(p.key_ed25519_enc),
                                                                            p.key_passphrase)),
                                                     t),
                                asio::use_future);
    // Waits up to 20 seconds (2000 times 10 ms) for the sign-in to reach the key. Checking earlier
    // would prove nothing, as the key might not have been asked for yet.
    for (int i = 0; i < 2000 && !says(t, "SSH auth: public key"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(says(t, "SSH auth: public key"));

    // This connect runs to its end on the single runtime thread while the first one is waiting,
    // which it could not do if the key held that thread.
    auto other = test::connect_sftp(rt, test::pinned(test::password_auth()));
    ASSERT_TRUE(other) << other.error();
    // A wait of zero only polls: the keyed connect must still be unfinished.
    EXPECT_EQ(keyed.wait_for(0s), std::future_status::timeout) << "the key was read without the blocking pool";

    // Has to come before get(), which would otherwise block until the pool's minute is over.
    pool.release();
    auto r = keyed.get();
    ASSERT_TRUE(r) << r.error();
    auto home = rt.block_on(r->realpath("."));
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(*home, p.home_dir);
}

// The connect's time-out ends it while the key is still waiting to be read.
TEST(SftpLiveTest, TimeOutEndsTheWaitForThePrivateKey) {
    const auto& p = Peers::get();
    Runtime rt(1, 1);
    HeldPool pool(rt);
    auto o = test::pinned(Auth::key(test::read_file(p.key_ed25519_enc), p.key_passphrase));
    // Far below the minute for which the pool is held, so the time-out is what ends the connect.
    o.timeout = 5s;
    Transcript t;
    auto r = test::connect_sftp(rt, o, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::Timeout, "the server did not answer in time"));
    EXPECT_TRUE(says(t, "SSH auth: public key")) << "the time-out came before the sign-in";
    // Still held means that the connect returned without the pool thread ever becoming free for
    // the key.
    EXPECT_TRUE(pool.held()) << "the connect waited for the key after its time-out";
}

TEST(SftpLiveTest, ServerWithoutSftpFailsAtOnce) {
    Runtime rt;
    auto o = test::pinned(test::password_auth(), Peers::get().ssh_nosftp_port);
    auto r = test::connect_sftp(rt, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Network);
    EXPECT_EQ(r.error().message.rfind("starting the sftp subsystem failed: ", 0), 0u) << r.error();
}

TEST(SftpLiveTest, NothingListensIsNetwork) {
    Runtime rt;
    asio::io_context io;
    // Port 0 lets the system pick a free port. It is read before the close, since a closed
    // acceptor has no local endpoint.
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = a.local_endpoint().port();
    a.close();  // the port is now free and refuses connections
    auto r = test::connect_sftp(rt, test::pinned(test::password_auth(), port));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Network);
    EXPECT_EQ(r.error().message.rfind("SSH connection failed: ", 0), 0u) << r.error();
}

Task<Status> list_and_clean(SftpSession& session, std::string sub);

// The path is taken by value, so the coroutine frame owns it across each co_await; the session is
// a reference and must outlive the task. Failed calls end it through the returned Status, while
// wrong values are noted with EXPECT, as ASSERT uses a plain return that a coroutine cannot have.
Task<Status> exercise_file_operations(SftpSession& session, std::string dir) {
    const std::string sub = dir + "/sub";
    if (auto st = co_await session.mkdir(sub); !st) co_return st;
    auto h = co_await session.open(sub + "/f", proto::open_flag::write | proto::open_flag::creat |
                                                  proto::open_flag::trunc, "write");
    if (!h) co_return fail(h.error());
    const std::string text = "hello";
    // The write is sent here and its reply awaited below. The view does not own its bytes; text
    // lives in the coroutine frame and so stays valid throughout.
    auto rx = co_await session.start_write(*h, 0, proto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!rx) co_return fail(rx.error());
    auto reply = co_await session.await_reply(*rx);
    if (!reply) co_return fail(reply.error());
    // A reply that arrives may still carry a refusal, so its status is checked apart from the
    // wait.
    if (auto ok = sftp::expect_ok(*reply); !ok) co_return ok;
    proto::Attrs times;
    // SFTP version 3 sends both times under one flag, so both are set. A fixed time far in the
    // past cannot be confused with the one the write itself left.
    times.atime = 1000000000;
    times.mtime = 1000000000;
    if (auto st = co_await session.fsetstat(*h, times); !st) co_return st;
    auto fa = co_await session.fstat(*h);
    if (!fa) co_return fail(fa.error());
    EXPECT_EQ(fa->size, 5u);
    EXPECT_EQ(fa->mtime, 1000000000u);
    if (auto st = co_await session.close_handle(*h); !st) co_return st;
    if (auto st = co_await session.rename(sub + "/f", sub + "/g"); !st) co_return st;
    auto a = co_await session.stat(sub + "/g");
    if (!a) co_return fail(a.error());
    EXPECT_EQ(sftp::entry("g", *a).kind, EntryKind::File);
    co_return co_await list_and_clean(session, sub);
}

Task<Status> list_and_clean(SftpSession& session, std::string sub) {
    auto d = co_await session.opendir(sub);
    if (!d) co_return fail(d.error());
    std::vector<std::string> names;
    for (;;) {
        // Three outcomes: an error, an empty optional at the end of the directory, or a batch of
        // names. A listing may take several batches.
        auto batch = co_await session.readdir(*d);
        if (!batch) co_return fail(batch.error());
        if (!*batch) break;
        for (auto& n : **batch) names.push_back(n.filename);
    }
    // The server may list names in any order; sorted, the two dot entries come before the letters.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "g"}));
    if (auto st = co_await session.close_handle(*d); !st) co_return st;
    auto gone = co_await session.lstat(sub + "/nothing");
    EXPECT_FALSE(gone);
    if (!gone) {
        EXPECT_EQ(gone.error().kind, ErrorKind::NotFound);
    }
    // rmdir needs an empty directory, so the file goes first. Leaving either behind would make the
    // mkdir of a later run fail.
    if (auto st = co_await session.remove(sub + "/g"); !st) co_return st;
    co_return co_await session.rmdir(sub);
}

TEST(SftpLiveTest, FileOperationsRoundTrip) {
    const auto& p = Peers::get();
    const std::string dir = p.home_dir + "/sftp-ops";
    test::make_user_dirs(dir);
    Runtime rt;
    auto s = test::connect_sftp(rt, test::pinned(test::password_auth()));
    ASSERT_TRUE(s) << s.error();
    auto& session = *s;
    auto result = rt.block_on(exercise_file_operations(session, dir));
    EXPECT_TRUE(result) << result.error();
    rt.block_on(session.disconnect());
    EXPECT_EQ(session.transcript().lines().back().text, "SSH disconnect");
}

}  // namespace
}  // namespace olvex
