// Whole FTP sessions against the real vsftpd instances of tests/peers: plain FTP, explicit and
// implicit FTPS (certificate pinned, TLS session reuse required on data connections).

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/fake/ftp_session_fixture.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Hex digest, high half of each byte first, so 0x0f becomes "0f"; SHA-256 gives 32 bytes and thus
// 64 characters. Comparing digests keeps a failed check on a 100 MiB file down to two short
// strings.
std::string sha256(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Repeatable bytes: the same size and seed give the same content. Each draw of the generator fills
// eight bytes, and the tail takes one draw per byte, so 11 bytes use one full draw and three
// single ones. A size of 0 gives an empty string.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t v = gen();
        // memcpy, because the position in a char buffer must not be written through a uint64_t
        // pointer.
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<char>(gen());
    return out;
}

// The test parameter. The name ends up in the test's name and, through it, in the name of the
// remote folder.
struct LiveProtocol {
    std::string_view name;
    Protocol protocol;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the
// parameter as raw bytes.
void PrintTo(const LiveProtocol& p, std::ostream* os) { *os << p.name; }

// Each test gets a signed-in session and an empty remote folder from SetUp, and TearDown removes
// the folder through the same session before closing it. The members are destroyed before the
// FtpSessionFixture base, so the session goes while the runtime it was run on still exists.
class FtpSessionLive : public ::testing::TestWithParam<LiveProtocol>, public FtpSessionFixture {
protected:
    TempDir local;
    // Names the same folder for the server and for this machine's disk, which is why tests can
    // pass it to read_file and fs::exists as well as to the session.
    std::string remote_dir;
    // Null until SetUp has signed in; TearDown relies on that.
    SessionPtr session;

    // Options that sign in successfully; a test that wants a refusal changes its own copy, as with
    // the wrong password below.
    static ConnectOptions live_options(Protocol protocol) {
        const auto& peers = Peers::get();
        ConnectOptions o = ConnectOptions::make(protocol, peers.host, peers.user, Auth::password(peers.password));
        o.port = protocol == Protocol::Ftp            ? peers.ftp_port
                 : protocol == Protocol::FtpsExplicit ? peers.ftps_explicit_port
                                                      : peers.ftps_implicit_port;
        o.timeout = 20s;
        // The pin is what makes the FTPS servers acceptable: without it the connection is refused,
        // as the trust test further down shows.
        o.trust.certificate_pin = pem_fingerprint(read_file(peers.ftp_cert_pem));
        return o;
    }

    Result<SessionPtr> sign_in() { return connect(live_options(GetParam().protocol)); }

    // A fresh folder of this test's own, made through the server so that it belongs to the user.
    void SetUp() override {
        auto s = sign_in();
        // A fatal failure here skips the test body, but TearDown still runs and finds no session.
        ASSERT_TRUE(s) << s.error();
        session = std::move(*s);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("session-") + info->name();
        // The name of a parameterised test holds a slash: RoundTripsAreIdentical/plain becomes
        // session-RoundTripsAreIdentical-plain. Left in, the slash would ask for a folder inside
        // one that was not made.
        for (char& c : name)
            if (c == '/') c = '-';
        remote_dir = Peers::get().home_dir + "/" + name;
        // A run that was cut short can leave its folder behind. It has to go first, since mkdir
        // refuses a folder that exists and a test may count the entries.
        if (run(session->lstat(remote_dir))) {
            ASSERT_TRUE(run(delete_tree(*session, remote_dir)));
        }
        auto made = run(session->mkdir(remote_dir));
        ASSERT_TRUE(made) << made.error();
    }

    void TearDown() override {
        if (!session) return;
        // Needs the live session, so it comes before close().
        auto gone = run(delete_tree(*session, remote_dir));
        // EXPECT rather than ASSERT, so that the session is still closed when the delete fails.
        EXPECT_TRUE(gone) << gone.error();
        run(session->close());
    }

    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one.
    LocalFile open_local(const fs::path& path, LocalFile::Mode mode) {
        auto f = LocalFile::open(path, mode, runtime.blocking_executor());
        EXPECT_TRUE(f) << f.error();
        return std::move(*f);
    }

    // Resuming takes the offset twice: the local file is moved to it, and the session is told
    // where the remote copy goes on. The result counts the bytes of this call, not the size of the
    // finished file.
    Result<std::uint64_t> upload(Session& s, const fs::path& from, const std::string& to, std::uint64_t offset = 0,
                                 Progress progress = {}) {
        auto file = open_local(from, LocalFile::Mode::Read);
        if (offset > 0) {
            EXPECT_TRUE(file.seek(offset));
        }
        return run(s.upload(to, file, progress, offset));
    }

    // When resuming, the local file must already hold exactly the first offset bytes: append mode
    // writes at its end, wherever that is. Truncating is right only for a transfer from the start,
    // as it would throw away the part already there.
    Result<std::uint64_t> download(Session& s, const std::string& from, const fs::path& to, std::uint64_t offset = 0,
                                   Progress progress = {}) {
        auto file = open_local(to, offset > 0 ? LocalFile::Mode::WriteAppend : LocalFile::Mode::WriteTruncate);
        return run(s.download(from, file, progress, offset));
    }

    // Lines logged since a count taken earlier with lines().size(). A start beyond the end is
    // clamped and gives an empty list rather than an iterator past the end.
    std::vector<LogLine> transcript_since(std::size_t from) const {
        auto all = transcript.lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }
};

TEST_P(FtpSessionLive, RoundTripsAreIdentical) {
    // Nothing, a single byte, one byte either side of 32 KiB and of 2 MiB, and one large file, so
    // that a slip at a block's edge shows up.
    const std::size_t sizes[] = {0, 1, 32767, 32768, 32769, (2u << 20) - 1, 2u << 20, (2u << 20) + 1, 100u << 20};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        // The seed follows the size, so each round has content of its own that is the same in
        // every run.
        std::string content = random_bytes(size, size + 7);
        fs::path up = local.path() / "up.bin";
        fs::path down = local.path() / "down.bin";
        write_file(up, content);
        std::string remote = remote_dir + "/f-" + std::to_string(size);

        std::vector<std::uint64_t> reports;
        // The second member is the cancel flag; null means this transfer cannot be cancelled
        // through it.
        Progress progress{[&](std::uint64_t n) { reports.push_back(n); }, nullptr};
        auto sent = upload(*session, up, remote, 0, progress);
        ASSERT_TRUE(sent) << sent.error();
        EXPECT_EQ(*sent, size);
        // Holds for the empty file too: at least one report must arrive, and the last one gives
        // the full size.
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), size);
        // The server's copy, read straight from its disk.
        EXPECT_EQ(sha256(read_file(remote)), sha256(content));

        auto got = download(*session, remote, down);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, size);
        EXPECT_EQ(sha256(read_file(down)), sha256(content));

        auto e = run(session->stat(remote));
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->kind, EntryKind::File);
        // The size is optional, so a stat that left it out fails here as well.
        EXPECT_EQ(e->size, size);
        ASSERT_TRUE(run(session->remove_file(remote)));
    }
}

TEST_P(FtpSessionLive, ResumedTransfersCompleteTheFile) {
    const std::string content = random_bytes((3u << 20) + 5, 42);
    // The cut is off any round boundary: 1048583 of 3145733 bytes are there already, which leaves
    // 2097150 to send.
    const std::uint64_t part = (1u << 20) + 7;
    fs::path whole = local.path() / "whole.bin";
    fs::path head = local.path() / "head.bin";
    write_file(whole, content);
    write_file(head, std::string_view(content).substr(0, part));
    std::string remote = remote_dir + "/resumed.bin";

    // An upload that stopped after `part` bytes, then goes on from there (SIZE confirms: APPE).
    ASSERT_TRUE(upload(*session, head, remote));
    // Taken after the first upload, so that only the resumed one is searched for APPE.
    auto start = transcript.lines().size();
    auto sent = upload(*session, whole, remote, part);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(*sent, content.size() - part);
    // The count alone would not notice a gap or a repeated stretch at the joint; the digest does.
    EXPECT_EQ(sha256(read_file(remote)), sha256(content));
    bool appended = false;
    for (const auto& l : transcript_since(start)) appended |= l.direction == LogDirection::Sent && l.text == "APPE " + remote;
    EXPECT_TRUE(appended);

    // A download that stopped after `part` bytes goes on with REST.
    fs::path down = local.path() / "down.bin";
    // Stands in for the interrupted download; the call below appends to it.
    write_file(down, std::string_view(content).substr(0, part));
    auto got = download(*session, remote, down, part);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, content.size() - part);
    EXPECT_EQ(sha256(read_file(down)), sha256(content));
}

// An upload may return only once its final reply has been read. A 226 left waiting would be taken
// for the answer to the next command.
TEST_P(FtpSessionLive, UploadsInARowEachEndWith226) {
    fs::path up = local.path() / "up.bin";
    write_file(up, random_bytes(300000, 3));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto start = transcript.lines().size();
        auto sent = upload(*session, up, remote_dir + "/u" + std::to_string(i));
        ASSERT_TRUE(sent) << sent.error();
        // Ends up as the last line received during this upload. It stays empty if there was none,
        // which also fails the check.
        std::string last;
        for (const auto& l : transcript_since(start))
            if (l.direction == LogDirection::Received) last = l.text;
        // The space after the code marks the last line of a reply; "226-" would mean that more
        // lines follow.
        EXPECT_EQ(last.substr(0, 4), "226 ");
    }
}

TEST_P(FtpSessionLive, CancelMidDownloadAbortsAndTheSessionGoesOn) {
    std::string remote = remote_dir + "/big.bin";
    // Written straight to the server's disk, so the transcript has no upload in it. At 64 MiB the
    // download is far from finished when the first progress report comes.
    write_user_file(remote, random_bytes(64u << 20, 9));
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The first report sets the flag that the transfer itself watches, so the cancel falls in the
    // middle of the data without any timing in the test.
    Progress progress{[&](std::uint64_t) { cancelled->store(true); }, cancelled};
    auto start = transcript.lines().size();
    auto got = download(*session, remote, local.path() / "part.bin", 0, progress);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), Error(ErrorKind::Cancelled, "the transfer was cancelled"));
    // ABOR, then the aborted transfer's reply and ABOR's own.
    auto lines = transcript_since(start);
    auto abor = std::find_if(lines.begin(), lines.end(),
                             [](const LogLine& l) { return l.direction == LogDirection::Sent && l.text == "ABOR"; });
    ASSERT_NE(abor, lines.end());
    // Both replies have to be read before the session is used again; one left over would shift
    // every later answer by one command.
    std::vector<std::string> replies;
    for (auto it = abor + 1; it != lines.end(); ++it)
        if (it->direction == LogDirection::Received) replies.push_back(it->text.substr(0, 3));
    EXPECT_EQ(replies.size(), 2u);
    // The cast reaches the FTP control state, which the general Session interface is not used for
    // here.
    EXPECT_FALSE(static_cast<FtpSessionAdapter&>(*session).ftp().out_of_step());

    auto home = run(session->home());
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(*home, Peers::get().home_dir);
    // A listing needs a new data connection, so this shows that more than the control connection
    // survived. big.bin is the only entry.
    auto entries = run(session->list(remote_dir));
    ASSERT_TRUE(entries) << entries.error() << ::testing::PrintToString(transcript_since(start));
    EXPECT_EQ(entries->size(), 1u);
}

TEST_P(FtpSessionLive, OddNamesSurviveListStatRenameAndDelete) {
    fs::path up = local.path() / "up.bin";
    write_file(up, "odd");
    // The last literal is split after \xB8 because a hex escape takes every hex digit that
    // follows: in "\xB8de" the d and the e would become part of it.
    const std::string names[] = {"with space.txt", " leading space", "\xC3\xBCnic\xC3\xB8" "de \xE6\x97\xA5\xE6\x9C\xAC.txt"};
    std::string folder = remote_dir + "/sub folder \xC3\xA9";
    ASSERT_TRUE(run(session->mkdir(folder)));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        std::string path = folder + "/" + name;
        ASSERT_TRUE(upload(*session, up, path));
        auto entries = run(session->list(folder));
        ASSERT_TRUE(entries) << entries.error();
        // Each round deletes its file at the end, so the folder never holds more than the current
        // one.
        ASSERT_EQ(entries->size(), 1u);
        EXPECT_EQ((*entries)[0].name, name);
        EXPECT_EQ((*entries)[0].size, 3u);

        auto e = run(session->stat(path));
        ASSERT_TRUE(e) << e.error();
        EXPECT_EQ(e->name, name);
        EXPECT_EQ(e->size, 3u);

        std::string renamed = folder + "/" + name + " renamed \xC3\xA4";
        ASSERT_TRUE(run(session->rename(path, renamed)));
        // The old name must be gone, not just joined by a new one.
        EXPECT_EQ(run(session->stat(path)).error().kind, ErrorKind::NotFound);
        // A failed stat falls back to an empty Entry, whose missing size does not equal 3.
        EXPECT_EQ(run(session->stat(renamed)).value_or(Entry{}).size, 3u);
        ASSERT_TRUE(run(session->remove_file(renamed)));
        EXPECT_EQ(run(session->stat(renamed)).error().kind, ErrorKind::NotFound);
    }
    auto folder_entry = run(session->stat(folder));
    ASSERT_TRUE(folder_entry) << folder_entry.error();
    EXPECT_EQ(folder_entry->kind, EntryKind::Dir);
    EXPECT_EQ(folder_entry->name, "sub folder \xC3\xA9");
    // rmdir takes only an empty folder, so this also confirms that no file was left behind under
    // some other spelling.
    ASSERT_TRUE(run(session->rmdir(folder)));
}

TEST_P(FtpSessionLive, FolderOperationsAndRefusals) {
    EXPECT_EQ(run(session->home()).value_or("?"), Peers::get().home_dir);
    // vsftpd offers no MFMT.
    EXPECT_EQ(run(session->set_mtime(remote_dir, 0)).error().kind, ErrorKind::Unsupported);
    EXPECT_FALSE(run(session->mkdir(remote_dir)));
    // The text is the session's own, not a server reply: it is what a stat gives when the parent's
    // listing lacks the name.
    EXPECT_EQ(run(session->stat(remote_dir + "/none")).error(),
              Error(ErrorKind::NotFound, remote_dir + "/none does not exist"));
    // A tree: delete_tree takes it apart from the bottom.
    fs::path up = local.path() / "up.bin";
    write_file(up, "x");
    ASSERT_TRUE(run(session->mkdir(remote_dir + "/t")));
    ASSERT_TRUE(run(session->mkdir(remote_dir + "/t/inner")));
    ASSERT_TRUE(upload(*session, up, remote_dir + "/t/a"));
    ASSERT_TRUE(upload(*session, up, remote_dir + "/t/inner/b"));
    auto gone = run(delete_tree(*session, remote_dir + "/t"));
    ASSERT_TRUE(gone) << gone.error();
    // Asks the disk rather than the session, so the check does not depend on the code under test.
    EXPECT_FALSE(fs::exists(remote_dir + "/t"));

    // A second connection with its own options; the session from SetUp stays signed in for
    // TearDown.
    ConnectOptions wrong = live_options(GetParam().protocol);
    wrong.auth = Auth::password("not the password");
    auto refused = connect(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(ErrorKind::AuthFailed, "530 Login incorrect."));
}

// vsftpd lists links as links ("l... -> target"), which is all a delete goes by here. The links
// are made on the server's disk: FTP has no command that makes them.
TEST_P(FtpSessionLive, LinksAreDeletedAsLinksAndTheirTargetsStay) {
    // Lies outside both paths that are deleted, so it can lose its file only if a delete follows a
    // link.
    const std::string target = remote_dir + "/target";
    const fs::path keep = local.path() / "keep";
    write_file(keep, "keep");
    ASSERT_TRUE(run(session->mkdir(target)));
    ASSERT_TRUE(upload(*session, keep, target + "/keep"));
    ASSERT_TRUE(run(session->mkdir(remote_dir + "/tree")));
    ASSERT_TRUE(upload(*session, keep, remote_dir + "/tree/f"));
    fs::create_directory_symlink(target, remote_dir + "/link");
    fs::create_directory_symlink(target, remote_dir + "/tree/inner-link");
    struct Case {
        std::string_view name;
        std::string path;
    };
    const Case cases[] = {{"the link alone", remote_dir + "/link"}, {"a link inside a tree", remote_dir + "/tree"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gone = run(delete_tree(*session, c.path));
        ASSERT_TRUE(gone) << gone.error();
        // symlink_status looks at the link itself. A plain exists(path) follows it and would miss
        // a link left behind whose target is gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.path)));
        // Checked after each case: following either link would have removed this file.
        EXPECT_EQ(read_file(fs::path(target) / "keep"), "keep");
    }
}

// A refused mkdir becomes AlreadyExists only when a folder is really there. For a file of that
// name, or a missing parent, the server's own 550 comes back as NotFound.
TEST_P(FtpSessionLive, MakingAFolderThatExistsIsAlreadyExists) {
    const fs::path keep = local.path() / "keep";
    write_file(keep, "keep");
    ASSERT_TRUE(upload(*session, keep, remote_dir + "/file"));
    ASSERT_TRUE(run(session->mkdir(remote_dir + "/folder")));
    struct Case {
        std::string_view name;
        std::string path;
        Error error;
    };
    // vsftpd refuses every MKD in one phrase; only what is there tells the cases apart.
    const Case cases[] = {
        {"a folder", remote_dir + "/folder", Error(ErrorKind::AlreadyExists, remote_dir + "/folder already exists")},
        {"a file", remote_dir + "/file", Error(ErrorKind::NotFound, "550 Create directory operation failed.")},
        {"no parent folder", remote_dir + "/none/sub", Error(ErrorKind::NotFound, "550 Create directory operation failed.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = run(session->mkdir(c.path));
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.error);
    }
}

// The names become test name suffixes, so they must be unique and may hold only letters, digits
// and underscores.
const LiveProtocol live_protocols[] = {
    {"plain", Protocol::Ftp},
    {"explicit", Protocol::FtpsExplicit},
    {"implicit", Protocol::FtpsImplicit},
};

// Gives names such as Vsftpd/FtpSessionLive.RoundTripsAreIdentical/plain, in place of a bare index
// at the end.
INSTANTIATE_TEST_SUITE_P(Vsftpd, FtpSessionLive, ::testing::ValuesIn(live_protocols),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses the fixture as a plain object, because the class above would sign in with the pin before
// the test began. The options match live_options except that no pin is set.
TEST(FtpSessionLiveTrust, UnpinnedCertificateIsRefusedWithAPrompt) {
    FtpSessionFixture f;
    const auto& peers = Peers::get();
    ConnectOptions o = ConnectOptions::make(Protocol::FtpsImplicit, peers.host, peers.user, Auth::password(peers.password));
    o.port = peers.ftps_implicit_port;
    o.timeout = 20s;
    auto s = f.connect(o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::CertificateUntrusted);
    // The kind alone is not enough: the error must also carry its trust part for the caller to act
    // on.
    EXPECT_TRUE(s.error().trust);
}

}  // namespace
}  // namespace olvex::test

namespace olvex::test {
namespace {

// Loopback throughput, run by hand on a build without sanitizers:
//   olvex_live_tests --gtest_also_run_disabled_tests --gtest_filter='*FtpThroughput*'
// OLVEX_BENCH_MIB sets the size (1024 by default); the local files go to /dev/shm.
TEST(FtpThroughput, DISABLED_OneFileEachWay) {
    std::size_t mib = 1024;
    if (const char* v = std::getenv("OLVEX_BENCH_MIB")) mib = std::strtoul(v, nullptr, 10);
    const std::size_t size = mib << 20;
    // The process id keeps the local files of runs at the same time apart.
    fs::path shm = fs::path("/dev/shm") / ("olvex-bench-" + std::to_string(::getpid()));
    fs::create_directories(shm);
    std::string content = random_bytes(size, 1);
    write_file(shm / "src", content);
    // Only the digest is needed from here on, so the buffer is given up before anything is
    // measured. clear() alone would keep the capacity.
    const std::string want = sha256(content);
    content.clear();
    content.shrink_to_fit();

    // User and system time of this whole process, all threads included. The server is a process of
    // its own, so its share is not in the figure.
    auto cpu_seconds = [] {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    };
    for (Protocol p : {Protocol::Ftp, Protocol::FtpsExplicit, Protocol::FtpsImplicit}) {
        FtpSessionFixture f;
        const auto& peers = Peers::get();
        ConnectOptions o = ConnectOptions::make(p, peers.host, peers.user, Auth::password(peers.password));
        o.port = p == Protocol::Ftp ? peers.ftp_port : p == Protocol::FtpsExplicit ? peers.ftps_explicit_port
                                                                                    : peers.ftps_implicit_port;
        o.trust.certificate_pin = pem_fingerprint(read_file(peers.ftp_cert_pem));
        auto s = f.connect(o);
        ASSERT_TRUE(s) << s.error();
        std::string remote = peers.home_dir + "/bench-" + std::string(protocol_name(p)) + ".bin";
        Progress progress;

        auto src = LocalFile::open(shm / "src", LocalFile::Mode::Read, f.runtime.blocking_executor());
        ASSERT_TRUE(src);
        // Started after connecting and opening the file, so sign-in and the TLS handshake of the
        // control connection are not measured.
        auto t0 = std::chrono::steady_clock::now();
        double c0 = cpu_seconds();
        auto sent = f.run((*s)->upload(remote, *src, progress, 0));
        // Both readings are taken before the result is checked, to keep the checks out of the
        // figures.
        double up_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double up_cpu = cpu_seconds() - c0;
        ASSERT_TRUE(sent) << sent.error();

        // Truncated for each protocol, so a copy left by the previous round cannot pass for this
        // one's.
        auto dst = LocalFile::open(shm / "dst", LocalFile::Mode::WriteTruncate, f.runtime.blocking_executor());
        ASSERT_TRUE(dst);
        t0 = std::chrono::steady_clock::now();
        c0 = cpu_seconds();
        auto got = f.run((*s)->download(remote, *dst, progress, 0));
        double down_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double down_cpu = cpu_seconds() - c0;
        ASSERT_TRUE(got) << got.error();
        // Reading back and hashing cost CPU time too, so they come after both measurements.
        EXPECT_EQ(sha256(read_file(shm / "dst")), want);
        EXPECT_EQ(sha256(read_file(remote)), want);
        fs::remove(remote);
        f.run((*s)->close());
        // Speed is in decimal megabytes, CPU time per binary GiB: 2 CPU seconds for 512 MiB print
        // as 2 / 512 * 1024 = 4 s/GiB.
        const double mb = static_cast<double>(size) / 1e6;
        std::printf("%-13s upload %7.1f MB/s (%.2f CPU s/GiB)   download %7.1f MB/s (%.2f CPU s/GiB)\n",
                    std::string(protocol_name(p)).c_str(), mb / up_s, up_cpu / static_cast<double>(mib) * 1024,
                    mb / down_s, down_cpu / static_cast<double>(mib) * 1024);
    }
    fs::remove_all(shm);
}

}  // namespace
}  // namespace olvex::test
