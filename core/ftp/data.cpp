#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/utf8.hpp"
#include "core/ftp/session.hpp"

namespace olvex {

Status FtpSession::expect_preliminary(std::string_view command, const ftp::Reply& reply, bool restarted) {
    if (reply.code >= 100 && reply.code <= 199) return {};
    if (reply.code < 400)
        return fail(ErrorKind::Protocol, "unexpected reply to " + std::string(command_verb(command)) + ": " +
                                             std::to_string(reply.code));
    return fail(restarted ? ftp::restarted_reply_error(command, reply) : ftp::reply_error(command, reply));
}

Error FtpSession::refuse_data(const ftp::Reply& reply) {
    data_command_.refused = reply.code;
    if (data_command_.restarted) return ftp::restarted_reply_error(data_command_.command, reply);
    return ftp::reply_error(data_command_.command, reply);
}

Task<Result<tcp::endpoint>> FtpSession::passive_address() {
    if (try_epsv_) {
        auto reply = co_await command("EPSV");
        if (!reply) co_return fail(std::move(reply.error()));
        switch (reply->code) {
        case 229: {
            auto port = ftp::epsv_port(ftp::parse_epsv(reply->text()), *reply);
            if (!port) co_return fail(std::move(port.error()));
            co_return tcp::endpoint(peer_.address(), *port);
        }
        // RFC 2428: a server without EPSV answers it as an unknown command (503 is a sequence
        // error and does not mean "not supported").
        case 500: case 501: case 502: case 504:
            transcript_.info("EPSV refused; using PASV");
            try_epsv_ = false;
            break;
        default:
            co_return fail(ftp::reply_error("EPSV", *reply));
        }
    }
    auto reply = co_await command("PASV");
    if (!reply) co_return fail(std::move(reply.error()));
    auto ok = ftp::expect("PASV", std::move(*reply), {227});
    if (!ok) co_return fail(std::move(ok.error()));
    auto pasv = ftp::parse_pasv(ok->text());
    if (!pasv) co_return fail(ErrorKind::Protocol, "bad PASV reply: " + ok->text());
    // The address in the reply is never used: a data connection only ever goes to the host the
    // control connection reached (no FTP bounce, no connections into a server's private network).
    co_return tcp::endpoint(peer_.address(), pasv->port);
}

namespace {

Task<boost::system::error_code> connect_socket(tcp::socket& socket, tcp::endpoint where) {
    auto [ec] = co_await socket.async_connect(where, use_nothrow);
    co_return ec;
}

}  // namespace

Task<Result<FtpStream>> FtpSession::connect_data(tcp::endpoint where) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto ec = co_await with_timeout(connect_socket(socket, where), timeout_);
    if (!ec) co_return fail(ErrorKind::Timeout, "the data connection timed out");
    if (*ec) co_return fail(Error::network("could not open the data connection", *ec));
    set_no_delay(socket);
    co_return FtpStream(std::move(socket));
}

Task<Result<FtpStream>> FtpSession::open_data(std::string_view command_text, std::optional<std::uint64_t> restart) {
    std::string command(command_text);
    data_command_ = DataCommand{command, restart.has_value(), std::nullopt};
    if (auto st = ready(); !st) co_return fail(std::move(st.error()));
    auto where = co_await passive_address();
    if (!where) co_return fail(std::move(where.error()));
    if (restart) {
        auto rest = co_await ensure_ready("REST " + std::to_string(*restart), {350});
        if (!rest) co_return fail(std::move(rest.error()));
    }
    auto data = co_await connect_data(*where);
    if (!data) co_return fail(std::move(data.error()));
    if (auto st = co_await send_command(command); !st) {
        data->close();
        co_return fail(std::move(st.error()));
    }
    if (tls_) co_return co_await protect_data(std::move(*data));
    auto prelim = co_await preliminary_wait();
    if (!prelim) {
        data->close();
        co_return fail(std::move(prelim.error()));
    }
    co_return std::move(*data);
}

namespace {

Task<Result<FtpStream>> data_handshake(FtpStream data, const TlsParts* parts, Clock::duration limit) {
    co_return co_await tls_handshake(std::move(data), *parts, limit, true);
}

// A refused transfer command makes a handshake that is still running pointless: it is cancelled.
// A failed handshake, though, waits for the reply, whose refusal explains more.
struct CancelOnRefusal {
    asio::cancellation_type_t operator()(const std::exception_ptr& ex, const Status& st) const {
        return (ex || !st) ? asio::cancellation_type::terminal : asio::cancellation_type::none;
    }
    asio::cancellation_type_t operator()(const std::exception_ptr&, const Result<FtpStream>&) const {
        return asio::cancellation_type::none;
    }
};

}  // namespace

Task<Status> FtpSession::preliminary_wait() {
    auto reply = co_await await_reply();
    if (!reply) co_return fail(std::move(reply.error()));
    if (reply->code >= 400) co_return fail(refuse_data(*reply));
    co_return expect_preliminary(data_command_.command, *reply, data_command_.restarted);
}

Task<Result<FtpStream>> FtpSession::protect_data(FtpStream data) {
    // Everything of the two waits runs on one strand, the parent's cancellation included: a
    // cancellation from outside arrives through co_spawn, which hands it to the strand, instead of
    // racing the two waits on another thread.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto on_strand = protect_data_on(strand, std::move(data));
    co_return co_await asio::co_spawn(strand, std::move(on_strand), asio::use_awaitable);
}

Task<Result<FtpStream>> FtpSession::protect_data_on(asio::strand<asio::any_io_executor> strand, FtpStream data) {
    // Servers differ in when they send the preliminary reply: before accepting the handshake or
    // only after it. Both waits run together.
    auto reply_wait = asio::co_spawn(strand, preliminary_wait(), asio::deferred);
    auto handshake = asio::co_spawn(strand, data_handshake(std::move(data), &*tls_, timeout_), asio::deferred);
    auto [order, reply_ex, reply, secure_ex, secured] =
        co_await asio::experimental::make_parallel_group(std::move(reply_wait), std::move(handshake))
            .async_wait(CancelOnRefusal{}, asio::use_awaitable);
    (void)order;
    if (reply_ex) std::rethrow_exception(reply_ex);
    if (secure_ex) std::rethrow_exception(secure_ex);
    if (!reply) co_return fail(std::move(reply.error()));
    if (!secured) {
        co_await settle_owed_reply();
        co_return fail(std::move(secured.error()));
    }
    co_return std::move(*secured);
}

Task<void> FtpSession::settle_owed_reply() {
    // The server accepted the transfer command and owes its final reply; read it, or the next
    // command would be answered by it.
    auto limit = std::min(timeout_, timings_.abort_cap);
    auto reply = co_await with_timeout(read_reply(), limit);
    if (!reply || !*reply) out_of_step_ = true;
}

Task<Status> FtpSession::finish_data() {
    auto reply = co_await await_reply();
    if (!reply) co_return fail(std::move(reply.error()));
    if (reply->code >= 200 && reply->code <= 299) co_return Status{};
    co_return fail(refuse_data(*reply));
}

Task<void> FtpSession::abort() {
    auto limit = std::min(timeout_, timings_.abort_cap);
    if (auto st = co_await send_command("ABOR"); !st) {
        out_of_step_ = true;
        co_return;
    }
    // RFC 959 4.1.3: the aborted transfer's reply (426), then ABOR's own (226 or 225).
    for (int i = 0; i < 2; ++i) {
        auto reply = co_await with_timeout(read_reply(), limit);
        if (!reply || !*reply) {
            out_of_step_ = true;
            co_return;
        }
    }
}

Task<Error> FtpSession::explain_upload_failure(Error error) {
    auto limit = std::min(timeout_, timings_.abort_cap);
    auto reply = co_await with_timeout(read_reply(), limit);
    if (!reply || !*reply) {
        out_of_step_ = true;
        co_return error;
    }
    if ((*reply)->code >= 400) co_return refuse_data(**reply);
    co_return error;
}

Task<void> FtpSession::close_data(FtpStream& data, Clock::duration limit) { co_await data.shutdown(limit); }

Task<Result<std::string>> FtpSession::fetch_listing(std::string_view command_text) {
    std::string command(command_text);
    auto data = co_await open_data(command);
    if (!data) co_return fail(std::move(data.error()));
    std::string text;
    std::vector<char> piece(listing_read_bytes);
    std::optional<Error> failure;
    for (;;) {
        auto r = co_await with_timeout(data->read_some(asio::buffer(piece)), timeout_);
        if (!r) {
            failure = Error(ErrorKind::Timeout, "the listing stalled");
            break;
        }
        auto [ec, n] = *r;
        if (n > 0) {
            if (text.size() + n > max_listing_bytes) {
                failure = Error(ErrorKind::Protocol, "the listing is too large");
                break;
            }
            text.append(piece.data(), n);
        }
        // The end of the data: a TCP close, or a TLS close without close_notify; the final reply
        // on the protected control connection still has to confirm it.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) break;
        if (ec) {
            failure = Error::network("reading the listing", ec);
            break;
        }
        if (n == 0) break;
    }
    if (failure) {
        data->close();
        co_await abort();
        co_return fail(std::move(*failure));
    }
    co_await close_data(*data, std::min(timeout_, timings_.data_close_limit));
    if (auto st = co_await finish_data(); !st) co_return fail(std::move(st.error()));
    // Decided name by name, not for the whole listing: one name in another encoding must not
    // garble the UTF-8 names around it. Its bytes that are not UTF-8 become U+FFFD, which the
    // session's operations refuse to send back (all else in a line is ASCII to the parsers).
    co_return utf8::repair(text);
}

}  // namespace olvex
