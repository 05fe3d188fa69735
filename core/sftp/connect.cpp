// The SFTP connect: an SSH transport, then the request channel on top of it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/sftp/session.hpp"
#include "core/ssh/transport.hpp"

namespace olvex {

namespace {

// Opens the transport, builds the session on it and lets start do the SFTP handshake. A failure in
// either step leaves through co_return, and the destructors then close the connection.
Task<Result<SftpSession>> connect_steps(std::shared_ptr<SshTransport> transport, ConnectOptions options,
                                        Transcript transcript) {
    // Whatever happens from here on (failure, or the connect abandoned at its time-out), the
    // transport is ended; the session below takes this duty over once it exists.
    struct EndOnExit {
        std::shared_ptr<SshTransport> t;
        ~EndOnExit() {
            if (t) t->close();
        }
    } guard{transport};
    auto st = co_await transport->open(options, transcript);
    if (!st) co_return fail(st.error());
    SftpSession session(transport->strand(), transport, transcript, options.timeout);
    // From here the session's own destructor closes the transport, so a failed start still ends
    // the connection. The guard has to let go, or it would close the transport under the session
    // that is returned.
    guard.t.reset();
    auto started = co_await session.start();
    if (!started) co_return fail(started.error());
    co_return std::move(session);
}

Task<Result<SftpSession>> connect_on_strand(std::shared_ptr<SshTransport> transport, ConnectOptions options,
                                            Transcript transcript) {
    transcript.info("SSH connect " + options.host + ":" + std::to_string(options.port) + " as " + options.user);
    // Copied out first: options is moved into connect_steps inside the same call that needs the
    // limit, and the order in which arguments are evaluated is not fixed.
    const auto limit = options.timeout;
    auto r = co_await with_timeout(connect_steps(std::move(transport), std::move(options), transcript), limit,
                                   Error(ErrorKind::Timeout, "the server did not answer in time"));
    if (!r) transcript.error(r.error().display());
    co_return r;
}

}  // namespace

// Runs the connect on the transport's strand, whatever executor the caller is on. The strand is
// fetched before the transport is moved into the call.
Task<Result<SftpSession>> SftpSession::connect(std::shared_ptr<SshTransport> transport, ConnectOptions options,
                                               Transcript transcript) {
    auto strand = transport->strand();
    co_return co_await asio::co_spawn(
        strand, connect_on_strand(std::move(transport), std::move(options), std::move(transcript)),
        asio::use_awaitable);
}

Task<Result<SftpSession>> SftpSession::connect(asio::any_io_executor ex, asio::any_io_executor blocking,
                                               ConnectOptions options, Transcript transcript, SshTimings timings) {
    auto transport =
        std::make_shared<SshTransport>(asio::make_strand(ex), std::move(blocking), timings, options.timeout);
    co_return co_await connect(std::move(transport), std::move(options), std::move(transcript));
}

}  // namespace olvex
