/*
 * Runs the control connection of an FTP session: it connects, secures the stream at once or after
 * AUTH TLS, sends commands and collects replies. A command passes through ready, send_command and
 * await_reply, while read_reply assembles lines that read_line takes from the buffered
 * read_raw_line. Replies carry no identifier, so order alone ties them to commands; out_of_step_
 * records that this tie is lost, and from then on command and read_reply refuse to work. The
 * greeting must be consumed before the first command, and start_tls swaps control_ for one over
 * the secured stream.
 */
#include <algorithm>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>

#include "core/base/host.hpp"
#include "core/ftp/session.hpp"

namespace olvex {

// --- Control ---------------------------------------------------------------------------------

Control::Control(FtpStream stream, Transcript transcript, Clock::duration timeout)
    : stream_(std::move(stream)), buffer_(buffer_size), transcript_(std::move(transcript)), timeout_(timeout) {}

Result<FtpStream> Control::into_stream() && {
    // Bytes still unread here arrived before encryption began, so they must not pass as replies of
    // the protected session. The stream is closed rather than handed on.
    if (pos_ != fill_) {
        stream_.close();
        return fail(ErrorKind::Protocol, "the server sent data before the TLS handshake");
    }
    buffer_.clear();
    return std::move(stream_);
}

// Returns bytes up to and including the LF, or without one when `max` is reached or the stream
// ends. With a positive `max`, an empty result therefore means the stream has ended. Bytes after
// the LF wait between pos_ and fill_ for the next call.
Task<Result<std::string>> Control::read_raw_line(std::size_t max) {
    // A partial line lives only in this coroutine, so a read cancelled midway loses it and a later
    // call cannot resume it.
    std::string line;
    for (;;) {
        if (pos_ == fill_) {
            auto [ec, n] = co_await stream_.read_some(asio::buffer(buffer_.data(), read_limit_));
            // A TLS peer that closes without close_notify has ended the stream all the same.
            bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
            if (ec && !ended) co_return fail(Error::network("reading a reply", ec));
            if (ended || n == 0) co_return line;
            pos_ = 0;
            fill_ = n;
        }
        // Keeps the line within `max`: with a limit of 8 and 6 bytes gathered, only 2 more are
        // searched and taken, even if the LF is the third. Room is never 0 here for a positive
        // `max`, because a full line has already returned.
        std::size_t room = max - line.size();
        std::size_t avail = std::min(fill_ - pos_, room);
        const char* begin = buffer_.data() + pos_;
        const void* lf = std::memchr(begin, '\n', avail);
        std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1 : avail;
        line.append(begin, take);
        pos_ += take;
        if (lf || line.size() == max) co_return line;
    }
}

ControlOptions ControlOptions::from(const ConnectOptions& options) {
    ControlOptions out;
    out.protocol = options.protocol;
    out.host = options.host;
    out.port = options.port;
    out.timeout = options.timeout;
    out.pasv_only = options.pasv_only;
    return out;
}

// --- FtpSession: control connection ----------------------------------------------------------

FtpSession::FtpSession(Control control, tcp::endpoint peer, std::optional<TlsParts> tls, Transcript transcript,
                       Protocol protocol, Clock::duration timeout, bool pasv_only, FtpTimings timings)
    : control_(std::move(control)),
      peer_(std::move(peer)),
      tls_(std::move(tls)),
      transcript_(std::move(transcript)),
      protocol_(protocol),
      timeout_(timeout),
      timings_(timings),
      try_epsv_(!pasv_only) {}

// Sends without waiting, so the caller must read the reply that is then owed. Both checks come
// before any byte is written: a line break inside a path would otherwise start a second command,
// and a refusal here leaves the session in step.
Task<Status> FtpSession::send_command(std::string_view command) {
    if (command.find_first_of("\r\n") != std::string_view::npos)
        co_return fail(ErrorKind::InvalidPath, "a path cannot contain a line break");
    // Servers written in C end the argument at a NUL, so the command would act on another name.
    if (command.find('\0') != std::string_view::npos)
        co_return fail(ErrorKind::InvalidPath, "a path cannot contain a NUL character");
    transcript_.sent(command);
    std::string line(command);
    line += "\r\n";
    auto ec = co_await control_.stream().write_all(asio::buffer(line));
    if (ec) co_return fail(Error::network("sending a command", ec));
    co_return Status{};
}

Task<Result<std::string>> FtpSession::read_line() {
    // Hitting the cap is recognised by a result of exactly max_line_bytes without a final LF; a
    // line whose LF is the last allowed byte still passes.
    auto raw = co_await control_.read_raw_line(max_line_bytes);
    if (!raw) co_return fail(std::move(raw.error()));
    if (raw->empty()) co_return fail(ErrorKind::Network, "the server closed the connection");
    if (raw->size() == max_line_bytes && raw->back() != '\n')
        co_return fail(ErrorKind::Protocol, "a reply line is too long");
    std::string line = ftp::decode_line(*raw);
    transcript_.received(line);
    co_return line;
}

Task<Result<ftp::Reply>> FtpSession::read_reply() {
    // Once a reply was lost, the bytes that follow may belong to any earlier command.
    if (out_of_step_) co_return fail(ftp::out_of_step_error());
    ftp::ReplyAssembler assembler;
    for (;;) {
        auto line = co_await read_line();
        if (!line) {
            // Part of the reply may already be consumed, so a later read could start in the middle
            // of it.
            out_of_step_ = true;
            co_return fail(std::move(line.error()));
        }
        auto step = assembler.feed(std::move(*line));
        if (!step) {
            out_of_step_ = true;
            co_return fail(std::move(step.error()));
        }
        if (*step == ftp::ReplyAssembler::Step::Done) co_return assembler.take();
    }
}

Task<Result<ftp::Reply>> FtpSession::await_reply() {
    auto r = co_await with_timeout(read_reply(), control_.timeout(),
                                   Error(ErrorKind::Timeout, "the server did not answer in time"));
    // The cancelled read already marked the session; say so again for a read that never started.
    if (!r && r.error().kind == ErrorKind::Timeout) out_of_step_ = true;
    co_return r;
}

Status FtpSession::ready() const {
    if (out_of_step_) return fail(ftp::out_of_step_error());
    return {};
}

// Checks the state before sending: a command sent out of step could take effect on the server
// while its reply is mistaken for another's.
Task<Result<ftp::Reply>> FtpSession::command(std::string_view command) {
    if (auto st = ready(); !st) co_return fail(std::move(st.error()));
    if (auto st = co_await send_command(command); !st) co_return fail(std::move(st.error()));
    co_return co_await await_reply();
}

Task<Result<ftp::Reply>> FtpSession::ensure_ready(std::string_view cmd, ftp::Codes accepted) {
    if (auto st = ready(); !st) co_return fail(std::move(st.error()));
    auto reply = co_await command(cmd);
    if (!reply) co_return reply;
    // An unaccepted code becomes an error, but its reply has been read in full, so the session
    // stays in step and can take another command.
    co_return ftp::expect(cmd, std::move(*reply), accepted);
}

// --- opening, TLS upgrade, closing -----------------------------------------------------------

namespace {

// Takes the host by value so that the coroutine owns the string while it is suspended.
Task<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_nothrow);
    if (rec) co_return fail(Error::network("could not connect", rec));
    tcp::socket socket(ex);
    // Tries the resolved addresses in turn until one accepts.
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_nothrow);
    if (cec) co_return fail(Error::network("could not connect", cec));
    co_return std::move(socket);
}

}  // namespace

Task<Result<std::unique_ptr<FtpSession>>> FtpSession::open(ControlOptions options, std::optional<TlsParts> tls,
                                                           Transcript transcript, FtpTimings timings) {
    bool is_tls = options.protocol == Protocol::FtpsExplicit || options.protocol == Protocol::FtpsImplicit;
    if (is_tls && !tls) co_return fail(ErrorKind::Internal, "an FTPS session needs its TLS parts");
    // One time limit covers both name resolution and connecting.
    auto socket = co_await with_timeout(connect_tcp(std::string(host_for_connect(options.host)), options.port),
                                        options.timeout, Error(ErrorKind::Timeout, "could not connect in time"));
    if (!socket) co_return fail(std::move(socket.error()));
    set_no_delay(*socket);
    boost::system::error_code pec;
    // Read before the socket moves into the stream. Passive data connections later go to this same
    // address.
    tcp::endpoint peer = socket->remote_endpoint(pec);
    if (pec) co_return fail(Error::network("could not connect", pec));

    FtpStream stream(std::move(*socket));
    // Implicit FTPS encrypts before the greeting; explicit FTPS stays in plain text until
    // start_tls is called.
    if (options.protocol == Protocol::FtpsImplicit) {
        auto secured = co_await tls_handshake(std::move(stream), *tls, options.timeout, false);
        if (!secured) co_return fail(std::move(secured.error()));
        stream = std::move(*secured);
    }
    auto session = std::make_unique<FtpSession>(Control(std::move(stream), transcript, options.timeout), peer,
                                                is_tls ? std::move(tls) : std::nullopt, transcript,
                                                options.protocol, options.timeout, options.pasv_only, timings);
    // Each pass waits with a fresh timeout, so a series of 120 replies can take longer in total
    // than options.timeout.
    for (;;) {
        auto greeting = co_await session->await_reply();
        if (!greeting) co_return fail(std::move(greeting.error()));
        // RFC 959 5.4: 120 (ready in a while) may come any number of times before 220.
        if (greeting->code == 120) continue;
        auto ok = ftp::expect("", std::move(*greeting), {220});
        if (!ok) co_return fail(std::move(ok.error()));
        break;
    }
    co_return std::move(session);
}

Task<Status> FtpSession::start_tls() {
    if (!tls_) co_return fail(ErrorKind::Internal, "an FTPS session needs its TLS parts");
    auto reply = co_await command("AUTH TLS");
    if (!reply) co_return fail(std::move(reply.error()));
    // Worked out before the reply is moved into expect.
    bool permanent = reply->code >= 500 && reply->code <= 599;
    auto accepted = ftp::expect("AUTH TLS", std::move(*reply), {234});
    if (!accepted) {
        Error e = std::move(accepted.error());
        // A plain-FTP server may refuse AUTH with any 5xx (vsftpd: "530 Please login with USER and
        // PASS."), which the code table alone would read as a wrong password.
        if (e.kind == ErrorKind::Unsupported || permanent)
            co_return fail(ErrorKind::Unsupported, "the server does not offer FTPS: " + e.message);
        // Other refusals keep their own error: a 421 is not permanent, so it passes through unless
        // its kind is Unsupported.
        co_return fail(std::move(e));
    }
    auto raw = std::move(control_).into_stream();
    if (!raw) co_return fail(std::move(raw.error()));
    auto secured = co_await tls_handshake(std::move(*raw), *tls_, timeout_, false);
    if (!secured) {
        // control_ has given its stream away. The mark makes later commands fail in ready and lets
        // quit skip QUIT.
        out_of_step_ = true;
        co_return fail(std::move(secured.error()));
    }
    // The new Control starts with an empty buffer, so replies read from here on come from the
    // secured stream.
    control_ = Control(std::move(*secured), transcript_, timeout_);
    co_return Status{};
}

Task<void> FtpSession::quit() {
    if (!out_of_step_ && control_.stream().is_open()) {
        // Bypasses command so that the goodbye waits at most two seconds instead of the session's
        // timeout. The reply is ignored because the stream closes either way.
        if (auto st = co_await send_command("QUIT"); st) {
            auto r = co_await with_timeout(read_reply(), std::chrono::seconds(2));
            (void)r;
        }
    }
    // Runs even when QUIT was skipped or failed.
    co_await control_.stream().shutdown(timings_.data_close_limit);
}

// Without a space, find returns npos and the whole command is the verb: "RETR a b" gives "RETR",
// "PASV" stays "PASV". The result views the caller's text.
std::string_view command_verb(std::string_view command) { return command.substr(0, command.find(' ')); }

std::ostream& operator<<(std::ostream& os, const FtpSession& s) {
    return os << "FtpSession { protocol: " << s.protocol() << ", peer: " << s.peer() << ", .. }";
}

}  // namespace olvex
