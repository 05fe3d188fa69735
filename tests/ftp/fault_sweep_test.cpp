// Fault sweeps over the FTP client: the fake server fails each of its reads and writes in turn, on
// the control connection and on the data connection. Every run must end in a clear error of the
// expected kind, within the session's own short time-out, and leave nothing behind (ASan).

#include <gtest/gtest.h>

#include "tests/fake/ftp_session_fixture.hpp"
#include "tests/support/fault_sweep.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::test {
namespace {

using namespace std::chrono_literals;
using namespace fake;
using Link = FakeFtp::Link;

// Far more I/Os than any exchange here makes: the sweep always ends.
constexpr std::size_t max_n = 64;
// Passed to the session as its time-out in each run. A run whose server has gone silent may wait
// it out in full, and a sweep holds many runs, so raising this value can slow the suite a good
// deal.
constexpr auto timeout = 300ms;

using Cut = FakeFtp::Cut;

// One way to break a link, seen from the server's side: `read` true fails a read made by the
// server, false a write made by it. So a fault on a data write hits a download or a listing, and
// one on a data read hits an upload.
struct Fault {
    std::string_view name;
    bool read;
    Link link;
    Cut cut;
};

// For exchanges that never open a data connection; a data fault would have no I/O there to strike.
const Fault control_faults[] = {
    {"control read, reset", true, Link::Control, Cut::Reset},
    {"control write, reset", false, Link::Control, Cut::Reset},
    {"control read, close", true, Link::Control, Cut::Close},
    {"control write, close", false, Link::Control, Cut::Close},
};

// Both directions, both links and both cuts: 2 x 2 x 2 = 8 rows. The first four repeat
// `control_faults`, so a new kind of control fault has to go into both tables.
const Fault all_faults[] = {
    {"control read, reset", true, Link::Control, Cut::Reset},
    {"control write, reset", false, Link::Control, Cut::Reset},
    {"control read, close", true, Link::Control, Cut::Close},
    {"control write, close", false, Link::Control, Cut::Close},
    {"data read, reset", true, Link::Data, Cut::Reset},
    {"data write, reset", false, Link::Data, Cut::Reset},
    {"data read, close", true, Link::Data, Cut::Close},
    {"data write, close", false, Link::Data, Cut::Close},
};

// Arms one fault and must run before the client connects, or early I/Os would pass uncounted. `n`
// picks which of the server's reads, or writes, on that link fails.
void inject(FakeFtp& server, const Fault& fault, std::size_t n) {
    if (fault.read) server.fail_read_at(n, fault.link, fault.cut);
    else server.fail_write_at(n, fault.link, fault.cut);
}

// Builds the label for a sweep, for example "ftp upload over EPSV, data read, reset", so that a
// failure names both the exchange and the fault.
std::string sweep_name(std::string_view exchange, const Fault& fault) {
    return "ftp " + std::string(exchange) + ", " + std::string(fault.name);
}

enum class Transfer { Download, Upload, Listing };

class FtpFaultSweep : public ::testing::Test, public FtpSessionFixture {
protected:
    // Lives as long as one test, not one run: all upload runs read the same "up", and each
    // download run truncates the "down" left by the run before it.
    TempDir dir;
    Progress progress{nullptr, std::make_shared<std::atomic<bool>>(false)};

    LocalFile file(const std::string& name, LocalFile::Mode mode) {
        auto f = LocalFile::open(dir.path() / name, mode, runtime.blocking_executor());
        EXPECT_TRUE(f) << f.error();
        return std::move(*f);
    }

    // One transfer of `content` (the local file "up" holds it for an upload); a listing of /d
    // holds one entry twice.
    Status transfer(FtpSessionAdapter& s, Transfer what, const std::string& content) {
        // Each case returns the session's error untouched, so the sweep can judge its kind. The
        // result is compared only on success: a fault may strike after the last byte or not at
        // all, but a transfer that claims success must have moved everything.
        switch (what) {
        case Transfer::Download: {
            auto down = file("down", LocalFile::Mode::WriteTruncate);
            auto got = run(s.download("/f", down, progress, 0));
            if (!got) return fail(std::move(got.error()));
            // `down` is still open here, so this holds only if the bytes have reached the file by
            // the time the download reports success.
            EXPECT_EQ(read_file(dir.path() / "down"), content);
            return {};
        }
        case Transfer::Upload: {
            auto up = file("up", LocalFile::Mode::Read);
            auto sent = run(s.upload("/u", up, progress, 0));
            if (!sent) return fail(std::move(sent.error()));
            EXPECT_EQ(*sent, content.size());
            return {};
        }
        case Transfer::Listing: {
            auto entries = run(s.list("/d"));
            if (!entries) return fail(std::move(entries.error()));
            // The script sends the same line twice, and both must come back: the listing may not
            // merge equal names.
            EXPECT_EQ(entries->size(), 2u);
            return {};
        }
        }
        // Reached only with a value outside the enum, since the three cases above all return.
        return fail(ErrorKind::Internal, "no such transfer");
    }
};

// Greeting, sign-in with a multi-line FEAT, and one command; in the clear and over explicit FTPS.
TEST_F(FtpFaultSweep, SignInAndACommand) {
    const std::vector<Step> sign_in{expect("USER u"), say("331 Password?"), expect("PASS p"), say("230 In")};
    // PBSZ has to come before PROT. Only the FTPS case uses this piece, between the sign-in and
    // FEAT.
    const std::vector<Step> protect{expect("PBSZ 0"), say("200 PBSZ=0"), expect("PROT P"), say("200 Private")};
    // The FEAT reply opens with "211-" and ends only at the line starting with "211 ", so the
    // client needs all four lines before it may send OPTS. A cut in the middle leaves it with half
    // a reply, which must count as a network error.
    const std::vector<Step> rest{expect("FEAT"),         say("211-Features:"),
                                 say(" UTF8"),           say(" EPSV"),
                                 say("211 End"),         expect("OPTS UTF8 ON"),
                                 say("200 Always in UTF8 mode."), expect("TYPE I"),
                                 say("200 Binary"),      expect("MKD /d"),
                                 say("257 \"/d\" created")};
    struct Case {
        std::string_view name;
        Protocol protocol;
        std::vector<Step> script;
    };
    // `steps` joins the pieces into one script. In the FTPS case AUTH TLS follows the clear
    // greeting and precedes USER, so name and password travel encrypted.
    const Case cases[] = {
        {"sign-in and MKD", Protocol::Ftp, steps({{say("220 hi")}, sign_in, rest})},
        {"explicit FTPS sign-in and MKD", Protocol::FtpsExplicit,
         steps({{say("220 hi"), expect("AUTH TLS"), say("234 Go ahead"), start_tls()}, sign_in, protect, rest})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& fault : control_faults) {
            SCOPED_TRACE(fault.name);
            sweep_faults(sweep_name(c.name, fault), max_n, {ErrorKind::Network}, [&](std::size_t n) {
                // A new server for each `n`: the script starts again at its first step and no
                // earlier fault carries over.
                FakeFtp server(c.script);
                inject(server, fault, n);
                Status outcome;
                {
                    // The inner block ends the session's life before `server.finish()` is called;
                    // `outcome` stands outside it because it is still needed afterwards.
                    auto s = connect(options(server, c.protocol, timeout));
                    if (!s) {
                        outcome = fail(std::move(s.error()));
                    } else {
                        outcome = run((*s)->mkdir("/d"));
                        // Runs after a failed mkdir too, so closing a broken session is part of
                        // the test. Its result is dropped: the outcome of the run is that of the
                        // command.
                        run((*s)->close());
                    }
                }
                EXPECT_EQ(server.finish(), "");
                // `faulted()` tells a run that was really hit from one where `n` lay beyond the
                // last I/O of the exchange.
                return FaultRun{outcome, server.faulted()};
            });
        }
    }
}

// Downloads, uploads and a listing, each with its passive reply, data connection and final reply.
TEST_F(FtpFaultSweep, Transfers) {
    // Content is 3 x 1000 = 3000 bytes. The download script sends it in three steps, so a cut can
    // fall between pieces, with part of the file already sent.
    const std::string piece(1000, 'd');
    const std::string content = piece + piece + piece;
    // `passive()` stands before the 227 reply because the port must be known when {p1} and {p2}
    // are filled in. PASV gives a port as p1 * 256 + p2: 50000 would be 195,80.
    const std::vector<Step> pasv_after_refusal{expect("EPSV"), say("502 EPSV not implemented"), expect("PASV"),
                                               passive(), say("227 Entering Passive Mode (127,0,0,1,{p1},{p2})")};
    // The data connection closes before the 226, since in FTP's stream mode that close marks the
    // end of the file.
    auto retr = [&](bool tls) {
        return std::vector<Step>{expect("RETR /f"), say("150 Opening BINARY mode data connection."),
                                 accept_data(tls),   send_data(piece),
                                 send_data(piece),   send_data(piece),
                                 close_data(),       say("226 Transfer complete.")};
    };
    // Here the client marks the end by closing, so the script has no `close_data()` step of its
    // own.
    auto stor = [](bool tls) {
        return std::vector<Step>{expect("STOR /u"), say("150 Ok to send data."), accept_data(tls), read_data(),
                                 say("226 Transfer complete.")};
    };
    const std::string line = "-rw-r--r-- 1 0 0 3 Jan 01  2020 a\r\n";
    const std::vector<Step> list{expect("LIST -a /d"), say("150 Here comes the directory listing."),
                                 accept_data(),        send_data(line),
                                 send_data(line),      close_data(),
                                 say("226 Directory send OK.")};
    struct Case {
        std::string_view name;
        std::vector<Step> script;
        // Sets up both the server and the client for TLS from the first byte, and must agree with
        // the flag given to `retr` or `stor` in the same row.
        bool tls;
        Transfer transfer;
    };
    // No script here holds a sign-in: `open()` leaves the session just after the greeting, so the
    // data commands come next. The implicit FTPS rows have no AUTH TLS either, as TLS starts
    // before the 220.
    const Case cases[] = {
        {"download over EPSV", steps({{say("220 hi")}, epsv_steps(), retr(false)}), false, Transfer::Download},
        {"download over PASV after EPSV refused", steps({{say("220 hi")}, pasv_after_refusal, retr(false)}), false,
         Transfer::Download},
        {"upload over EPSV", steps({{say("220 hi")}, epsv_steps(), stor(false)}), false, Transfer::Upload},
        {"listing over EPSV", steps({{say("220 hi")}, epsv_steps(), list}), false, Transfer::Listing},
        {"implicit FTPS download", steps({{say("220 hi")}, epsv_steps(), retr(true)}), true, Transfer::Download},
        {"implicit FTPS upload", steps({{say("220 hi")}, epsv_steps(), stor(true)}), true, Transfer::Upload},
    };
    write_file(dir.path() / "up", content);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& fault : all_faults) {
            SCOPED_TRACE(fault.name);
            // After a data fault the server stays silent: a transfer waiting for its final reply
            // (a closed data connection looks like the end of the data) ends in kind timeout, one
            // that saw its data connection break in kind network.
            sweep_faults(sweep_name(c.name, fault), max_n, {ErrorKind::Network, ErrorKind::Timeout}, [&](std::size_t n) {
                FakeFtp server(c.script, c.tls);
                inject(server, fault, n);
                Status outcome;
                {
                    auto ftp = c.tls ? open(server, timeout, test_tls_parts({TestCertificate::get().cert_pem}),
                                            Protocol::FtpsImplicit)
                                     : open(server, timeout);
                    if (!ftp) {
                        outcome = fail(std::move(ftp.error()));
                    } else {
                        // The adapter takes over the opened session, giving `transfer` the
                        // download, upload and list calls it needs.
                        FtpSessionAdapter s(std::move(*ftp));
                        outcome = transfer(s, c.transfer, content);
                        run(s.close());
                    }
                }
                EXPECT_EQ(server.finish(), "");
                // Guards against a false success: an upload cut short may fail, but one that
                // reports success must have delivered every byte.
                if (c.transfer == Transfer::Upload && outcome) {
                    EXPECT_EQ(server.received_data(), content);
                }
                return FaultRun{outcome, server.faulted()};
            });
        }
    }
}

}  // namespace
}  // namespace olvex::test
