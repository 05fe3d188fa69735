#pragma once

// One FTP or FTPS session: the control connection with its reply reader, and the data
// connections opened for transfers and listings. A session is used by one task at a time.
//
// How the pieces fit:
//   connect:   FtpSession::open (TCP, implicit TLS, greeting) -> start_tls (explicit FTPS) ->
//              ensure_ready("USER ..") / ("PASS ..") / ("PBSZ 0") / ("PROT P") / command("FEAT") ...
//   download:  d = open_data("RETR x", offset) -> d.read_some(..) under with_timeout, until eof
//              or is_clean_end(ec, d.is_tls()) -> close_data(d, ..) -> finish_data()
//              on a failure in the middle: d.close() -> abort()
//   upload:    d = open_data("STOR x") -> d.write_all(..) under with_timeout -> close_data(d, 200 ms)
//              (TLS: sends close_notify, which vsftpd requires) -> finish_data()
//              a write that fails (kind network): d.close() -> explain_upload_failure(error)
//              any other failure: d.close() -> abort()
//   close:     quit()
// Any reply that could not be read whole (time-out, broken stream, garbage) leaves the session
// out of step; every later command is then refused before anything is sent.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/strand.hpp>

#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/base/options.hpp"
#include "core/ftp/stream.hpp"
#include "core/proto/ftp_reply.hpp"
#include "core/runtime/async.hpp"

namespace olvex {

// The control connection: the stream, an 8192-byte read buffer, the reply time-out and the
// transcript that every command and reply line goes to.
class Control {
public:
    static constexpr std::size_t buffer_size = 8192;

    Control(FtpStream stream, Transcript transcript, Clock::duration timeout);
    Control(Control&&) noexcept = default;
    Control& operator=(Control&&) noexcept = default;

    // The raw stream back for the explicit TLS upgrade; fails when the server sent bytes that
    // nobody read (they would sit outside the TLS layer).
    [[nodiscard]] Result<FtpStream> into_stream() &&;

    [[nodiscard]] FtpStream& stream() { return stream_; }
    [[nodiscard]] Clock::duration timeout() const { return timeout_; }
    [[nodiscard]] const Transcript& transcript() const { return transcript_; }

    // Raw bytes of one line, LF included when one came, at most `max` bytes. Empty on end of stream.
    Task<Result<std::string>> read_raw_line(std::size_t max);

    // Test seam: at most this many bytes per read, so that replies arrive split anywhere.
    void set_read_limit(std::size_t bytes) { read_limit_ = bytes < 1 ? 1 : std::min(bytes, buffer_size); }

private:
    FtpStream stream_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t fill_ = 0;
    std::size_t read_limit_ = buffer_size;
    Transcript transcript_;
    Clock::duration timeout_;
};

// Where a session's control connection goes and how it is protected.
struct ControlOptions {
    Protocol protocol = Protocol::Ftp;
    std::string host;  // brackets of an IPv6 literal allowed; they are stripped for the connect
    std::uint16_t port = 21;
    Clock::duration timeout = std::chrono::seconds(30);
    bool pasv_only = false;

    [[nodiscard]] static ControlOptions from(const ConnectOptions& options);
};

// What the server offers that this client uses: what FEAT announced at sign-in, narrowed when a
// listing finds MLSD refused after all.
struct FtpFeatures {
    bool mlsd = false;
    bool mlst = false;
    bool utf8 = false;
    bool mfmt = false;
    friend bool operator==(const FtpFeatures&, const FtpFeatures&) = default;
};

// What a listing tells besides its entries (tree walks ask for it): whether it came from MLSD,
// whose types some servers give for a link's target, and per entry MLSD's "unique" fact.
struct ListingDetail {
    bool from_mlsd = false;
    std::vector<std::optional<std::string>> unique;  // one per entry, in entry order (MLSD only)
};

// The session's fixed waits besides the reply time-out, given when it is made so that tests can
// shorten them.
struct FtpTimings {
    // How long a data connection's close (and the control connection's, after QUIT) may take.
    Clock::duration data_close_limit = std::chrono::seconds(2);
    // The cap on each wait of ABOR, of an owed final reply and of a broken upload's reply.
    Clock::duration abort_cap = std::chrono::seconds(5);
};

class FtpSession {
public:
    static constexpr std::size_t max_line_bytes = 65536;
    static constexpr std::size_t listing_read_bytes = 65536;
    static constexpr std::size_t max_listing_bytes = 67108864;

    // `pasv_only`: never try EPSV (the site's choice).
    FtpSession(Control control, tcp::endpoint peer, std::optional<TlsParts> tls, Transcript transcript,
               Protocol protocol, Clock::duration timeout, bool pasv_only = false, FtpTimings timings = {});

    // Opens the control connection: TCP connect within the time-out (no-delay on), the implicit
    // TLS handshake, and the greeting (any number of 120 replies, then 220). Explicit FTPS then
    // needs start_tls. `tls` must be given for both FTPS protocols.
    static Task<Result<std::unique_ptr<FtpSession>>> open(ControlOptions options, std::optional<TlsParts> tls,
                                                          Transcript transcript, FtpTimings timings = {});

    // --- control connection ---
    // Writes one command line; the transcript gets it first (a PASS is masked there).
    Task<Status> send_command(std::string_view command);
    // One decoded line of the control connection, also written to the transcript.
    Task<Result<std::string>> read_line();
    // One whole reply, without a time-out of its own. A failed read leaves the session out of step.
    Task<Result<ftp::Reply>> read_reply();
    // read_reply within the time-out; a time-out leaves the session out of step, so a late reply
    // can never be taken for the answer to the next command.
    Task<Result<ftp::Reply>> await_reply();
    // send_command, then await_reply; the reply whatever its code. Refused when out of step.
    Task<Result<ftp::Reply>> command(std::string_view command);
    // The out-of-step refusal.
    [[nodiscard]] Status ready() const;
    // ready, command, then ftp::expect.
    Task<Result<ftp::Reply>> ensure_ready(std::string_view command, ftp::Codes accepted);

    // Explicit FTPS: "AUTH TLS" (234), then the handshake on the control stream. A 5xx refusal is
    // kind unsupported, "the server does not offer FTPS: {reply}".
    Task<Status> start_tls();
    // "QUIT" and its reply within 2 s, unless out of step; then the control connection is closed.
    Task<void> quit();

    // --- data connections ---
    // A data connection for `command` (such as "RETR x"), after its preliminary reply. EPSV, or
    // PASV, always to the control connection's peer address; "REST n" first when `restart` is set.
    Task<Result<FtpStream>> open_data(std::string_view command, std::optional<std::uint64_t> restart = std::nullopt);
    // A transfer command's first reply must be preliminary (1xx). `restarted`: "REST n" went
    // before the command, so a refusal may be the server's refusal to resume.
    [[nodiscard]] static Status expect_preliminary(std::string_view command, const ftp::Reply& reply,
                                                   bool restarted = false);
    // The final reply of a transfer: 2xx, else its error.
    Task<Status> finish_data();
    // "ABOR" and its two replies, each within min(time-out, abort cap). Never fails; a failure
    // leaves the session out of step.
    Task<void> abort();
    // An upload whose data connection broke (kind network): the server's reply, read within
    // min(time-out, abort cap), replaces the error when it is a refusal (552: disk full). No
    // reply in time leaves the session out of step. No ABOR is sent.
    Task<Error> explain_upload_failure(Error error);
    // Ends a data connection: close_notify on TLS, then a bounded wait for the peer to close.
    Task<void> close_data(FtpStream& data, Clock::duration limit);
    // The whole listing of `command` as text: UTF-8 as sent, every byte sequence that is not
    // UTF-8 replaced by U+FFFD.
    Task<Result<std::string>> fetch_listing(std::string_view command);
    // The entries of a folder: MLSD when offered, then "LIST -a", then "LIST". `detail`, when
    // given, receives what the listing says besides.
    Task<Result<std::vector<Entry>>> list(std::string_view path, ListingDetail* detail = nullptr);
    // The entries of "LIST" alone ("LIST -a" with `hidden`), never MLSD: every server tried shows
    // a link there as a link ("l... -> target"), also those whose MLSD shows a link as its target.
    Task<Result<std::vector<Entry>>> list_plain(std::string_view path, bool hidden);

    // --- state ---
    [[nodiscard]] Control& control() { return control_; }
    [[nodiscard]] const tcp::endpoint& peer() const { return peer_; }
    [[nodiscard]] const std::optional<TlsParts>& tls() const { return tls_; }
    [[nodiscard]] const Transcript& transcript() const { return transcript_; }
    [[nodiscard]] Protocol protocol() const { return protocol_; }
    [[nodiscard]] Clock::duration timeout() const { return timeout_; }
    [[nodiscard]] const FtpTimings& timings() const { return timings_; }
    [[nodiscard]] bool out_of_step() const { return out_of_step_; }
    void mark_out_of_step() { out_of_step_ = true; }

    [[nodiscard]] const FtpFeatures& features() const { return features_; }
    // What FEAT announced: sign-in sets it once; until then nothing counts as offered.
    void set_features(const FtpFeatures& features) { features_ = features; }

private:
    Task<Result<tcp::endpoint>> passive_address();
    Task<Result<FtpStream>> connect_data(tcp::endpoint where);
    Task<Result<FtpStream>> protect_data(FtpStream data);
    Task<Result<FtpStream>> protect_data_on(asio::strand<asio::any_io_executor> strand, FtpStream data);
    Task<void> settle_owed_reply();
    Task<Status> preliminary_wait();
    // The error of a reply that refuses the current transfer command; the code is remembered.
    [[nodiscard]] Error refuse_data(const ftp::Reply& reply);

    Control control_;
    tcp::endpoint peer_;
    std::optional<TlsParts> tls_;
    Transcript transcript_;
    Protocol protocol_;
    Clock::duration timeout_;
    FtpTimings timings_;
    FtpFeatures features_;
    // EPSV is tried unless the site asked for PASV only, and until the server refuses it once;
    // from then on every data connection uses PASV.
    bool try_epsv_ = true;
    bool out_of_step_ = false;
    // The transfer command of the data connection opened last, which the replies of its transfer
    // answer, and the code of the reply that refused it, if one did: a listing tells an unknown
    // MLSD (500, 502) from one refused for its path (501, 550) by it.
    struct DataCommand {
        std::string command;
        bool restarted = false;
        std::optional<std::uint16_t> refused;
    };
    DataCommand data_command_;
};

// The first word of a command: the text up to its first space.
[[nodiscard]] std::string_view command_verb(std::string_view command);

// "FtpSession { protocol: ..., peer: ..., .. }": the debug form shows nothing else.
std::ostream& operator<<(std::ostream& os, const FtpSession& s);

}  // namespace olvex
