// Teardown, keepalive and concurrency of the SSH connection against the real sshd.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "tests/support/sftp_live.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 reports a false -Wmismatched-new-delete for Asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace olvex {
namespace {

using namespace std::chrono_literals;
using test::Peers;

// Waits (bounded) until the process's open fd count is `want`; returns the last count seen.
// Teardown runs on the runtime's threads, so the count may settle a moment after the call.
int settle_fd_count(int want) {
    int n = test::open_fd_count();
    for (int i = 0; i < 500 && n != want; ++i) {
        std::this_thread::sleep_for(10ms);
        n = test::open_fd_count();
    }
    return n;
}

TEST(SshStressLiveTest, SilentListenerTimesOutWithoutLeakingFds) {
    Runtime rt;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    auto o = test::pinned(test::password_auth(), port);
    o.timeout = 300ms;
    {  // warm-up: the runtime's name resolver starts its own thread and keeps it
        auto refused = test::pinned(test::password_auth(), 1);
        (void)test::connect_sftp(rt, refused);
    }
    const int before = settle_fd_count(test::open_fd_count());
    std::promise<void> done;
    std::thread server([&] {
        asio::ip::tcp::socket s(io);
        acceptor.accept(s);          // accept and never speak
        done.get_future().wait();    // until the client gave up
    });
    Transcript t;
    auto r = test::connect_sftp(rt, o, t);
    done.set_value();
    server.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(r.error().message, "the server did not answer in time");
    EXPECT_EQ(t.lines().back().text, "timeout: the server did not answer in time");
    EXPECT_EQ(settle_fd_count(before), before);
}

TEST(SshStressLiveTest, FiveHundredConnectsLeaveTheFdCountUnchanged) {
    Runtime rt;
    const auto options = test::pinned(Auth::key(test::read_file(Peers::get().key_ed25519), std::nullopt));
    {  // warm-up: libssh and OpenSSL open what they keep for the process
        auto s = test::connect_sftp(rt, options);
        ASSERT_TRUE(s) << s.error();
        rt.block_on(s->disconnect());
    }
    const int before = settle_fd_count(test::open_fd_count());
    constexpr int cycles = 500;
    constexpr int parallel = 10;
    std::atomic<int> ok{0}, timed_out{0}, other{0};
    std::mutex m;
    std::string other_text;
    auto one = [&](int i) -> Task<void> {
        auto o = options;
        // Every 7th connect is abandoned somewhere in the middle by a short time-out.
        if (i % 7 == 3) o.timeout = std::chrono::milliseconds(1 + (i * 13) % 40);
        auto s = co_await SftpSession::connect(rt.executor(), rt.blocking_executor(), o, Transcript());
        if (!s) {
            (s.error().kind == ErrorKind::Timeout ? timed_out : other)++;
            if (s.error().kind != ErrorKind::Timeout) {
                std::lock_guard lock(m);
                other_text = s.error().display();
            }
            co_return;
        }
        ok++;
        if (i % 2 == 0) co_await s->disconnect();  // the other half is dropped without a goodbye
    };
    for (int round = 0; round < cycles / parallel; ++round) {
        std::vector<std::future<void>> fs;
        for (int k = 0; k < parallel; ++k)
            fs.push_back(asio::co_spawn(rt.executor(), one(round * parallel + k), asio::use_future));
        for (auto& f : fs) f.get();
    }
    EXPECT_EQ(other.load(), 0) << other_text;
    EXPECT_EQ(ok + timed_out, cycles);
    EXPECT_GT(ok.load(), cycles / 2);
    EXPECT_EQ(settle_fd_count(before), before);
}

proto::Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    proto::Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(gen());
    return b;
}

// Uploads `data` with up to 64 WRITEs in flight, then reads it back with up to 64 READs in flight.
Task<Result<proto::Bytes>> upload_and_download(SftpSession& s, std::string path, const proto::Bytes& data) {
    using namespace proto;
    auto h = co_await s.open(path, open_flag::write | open_flag::creat | open_flag::trunc, "write");
    if (!h) co_return fail(h.error());
    sftp::InFlightWrite writes;
    for (std::size_t off = 0; off < data.size(); off += sftp::chunk_size) {
        if (writes.queue.size() == sftp::max_in_flight)
            if (auto st = co_await s.await_ok(writes); !st) co_return fail(st.error());
        const auto n = std::min(sftp::chunk_size, data.size() - off);
        auto rx = co_await s.start_write(*h, off, ByteView(data).subspan(off, n));
        if (!rx) co_return fail(rx.error());
        writes.queue.emplace_back(std::move(*rx), n);
    }
    while (!writes.queue.empty())
        if (auto st = co_await s.await_ok(writes); !st) co_return fail(st.error());
    if (writes.acknowledged != data.size()) co_return fail(ErrorKind::Internal, "short upload");
    if (auto st = co_await s.close_handle(*h); !st) co_return fail(st.error());

    auto r = co_await s.open(path, open_flag::read, "read");
    if (!r) co_return fail(r.error());
    Bytes back(data.size());
    std::deque<std::pair<sftp::ReplyReceiver, std::size_t>> reads;
    std::size_t next = 0, received = 0;
    while (received < data.size()) {
        while (reads.size() < sftp::max_in_flight && next < data.size()) {
            const auto n = static_cast<std::uint32_t>(std::min(sftp::chunk_size, data.size() - next));
            auto rx = co_await s.start_read(*r, next, n);
            if (!rx) co_return fail(rx.error());
            reads.emplace_back(std::move(*rx), next);
            next += n;
        }
        auto [rx, off] = std::move(reads.front());
        reads.pop_front();
        auto reply = co_await s.await_reply(std::move(rx));
        if (!reply) co_return fail(reply.error());
        auto d = sftp::expect_data(*reply);
        if (!d) co_return fail(d.error());
        if (!*d || (*d)->size() != std::min(sftp::chunk_size, data.size() - off))
            co_return fail(ErrorKind::Internal, "short read");  // a regular file reads in whole chunks
        std::copy((*d)->begin(), (*d)->end(), back.begin() + static_cast<std::ptrdiff_t>(off));
        received += (*d)->size();
    }
    if (auto st = co_await s.close_handle(*r); !st) co_return fail(st.error());
    if (auto st = co_await s.remove(path); !st) co_return fail(st.error());
    co_return back;
}

TEST(SshStressLiveTest, TwoSessionsMoveDataAtOnce) {
    const auto& p = Peers::get();
    test::make_user_dirs(p.home_dir + "/two-sessions");
    Runtime rt;
    auto a = test::connect_sftp(rt, test::pinned(test::password_auth()));
    auto b = test::connect_sftp(rt, test::pinned(Auth::key(test::read_file(p.key_ed25519), std::nullopt)));
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    const auto da = random_bytes(6 * 1024 * 1024 + 123, 1);
    const auto db = random_bytes(5 * 1024 * 1024 + 7, 2);
    auto fa = asio::co_spawn(rt.executor(), upload_and_download(*a, p.home_dir + "/two-sessions/a", da), asio::use_future);
    auto fb = asio::co_spawn(rt.executor(), upload_and_download(*b, p.home_dir + "/two-sessions/b", db), asio::use_future);
    auto ra = fa.get();
    auto rb = fb.get();
    ASSERT_TRUE(ra) << ra.error();
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_TRUE(*ra == da);
    EXPECT_TRUE(*rb == db);
    rt.block_on(a->disconnect());
    rt.block_on(b->disconnect());
}

// The pids of the sshd processes that hold the server end of the connection from local `port`.
std::vector<pid_t> sshd_pids_for(std::uint16_t client_port) {
    const auto server_port = Peers::get().ssh_port;
    std::string inode;
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st, q, tm, retr, uid, timeout, ino;
        in >> sl >> local >> remote >> st >> q >> tm >> retr >> uid >> timeout >> ino;
        auto port_of = [](const std::string& a) { return std::stoul(a.substr(a.find(':') + 1), nullptr, 16); };
        if (port_of(local) == server_port && port_of(remote) == client_port) inode = ino;
    }
    std::vector<pid_t> pids;
    if (inode.empty()) return pids;
    const std::string want = "socket:[" + inode + "]";
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
        const auto name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == getpid()) continue;
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
            std::error_code lec;
            if (std::filesystem::read_symlink(fd.path(), lec).string() == want) {
                pids.push_back(pid);
                break;
            }
        }
    }
    return pids;
}

TEST(SshStressLiveTest, StoppedServerGetsThreeKeepalivesAndTheFourthSilenceEnds) {
    Runtime rt;
    const auto options = test::pinned(test::password_auth());
    auto ssh = std::make_shared<SshTransport>(asio::make_strand(rt.executor()), rt.blocking_executor(), SshTimings{200ms, 3},
                                              options.timeout);
    auto s = test::connect_sftp_over(rt, ssh, options);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(ssh);
    auto pids = sshd_pids_for(ssh->stats().local_port);
    ASSERT_FALSE(pids.empty());
    for (pid_t pid : pids) kill(pid, SIGSTOP);
    for (int i = 0; i < 1000 && !ssh->stats().ended_by_keepalive; ++i) std::this_thread::sleep_for(10ms);
    const auto st = ssh->stats();
    auto after = rt.block_on(s->realpath("."));
    for (pid_t pid : pids) kill(pid, SIGCONT);
    EXPECT_TRUE(st.ended_by_keepalive);
    EXPECT_EQ(st.unanswered, 3);
    EXPECT_EQ(st.silent_intervals, 4);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ErrorKind::Network);
}

TEST(SshStressLiveTest, IdleLiveServerIsNeverDropped) {
    Runtime rt;
    const auto options = test::pinned(test::password_auth());
    auto ssh = std::make_shared<SshTransport>(asio::make_strand(rt.executor()), rt.blocking_executor(), SshTimings{50ms, 3},
                                              options.timeout);
    auto s = test::connect_sftp_over(rt, ssh, options);
    ASSERT_TRUE(s) << s.error();
    // Each answered keepalive resets the silence; ten of them span far more than four intervals.
    for (int i = 0; i < 1000 && ssh->stats().keepalives_sent < 10 && !ssh->stats().ended_by_keepalive; ++i)
        std::this_thread::sleep_for(10ms);
    const auto st = ssh->stats();
    EXPECT_FALSE(st.ended_by_keepalive);
    EXPECT_GE(st.keepalives_sent, 10);
    auto home = rt.block_on(s->realpath("."));
    EXPECT_TRUE(home) << home.error();
}

}  // namespace
}  // namespace olvex
