/*
 * Routes each new session to the SFTP or the FTP code by the protocol in the options, and packs
 * that choice with a blocking pool for the code that opens connections.
 */
#include "core/service/connect.hpp"

#include "core/ftp/session_adapter.hpp"
#include "core/sftp/session_adapter.hpp"

namespace olvex {

Task<Result<SessionPtr>> connect_session(ConnectOptions options, Transcript transcript,
                                         asio::any_io_executor blocking) {
    if (options.protocol == Protocol::Sftp)
        co_return co_await connect_sftp_session(std::move(options), std::move(transcript), std::move(blocking));
    co_return co_await connect_ftp_session(std::move(options), std::move(transcript));
}

Connector standard_connector(asio::any_io_executor blocking) {
    return [blocking](ConnectOptions o, Transcript t) { return connect_session(std::move(o), std::move(t), blocking); };
}

transfer::EngineConfig standard_engine_config(asio::any_io_executor blocking) {
    transfer::EngineConfig c;
    // The connector takes its copy of the executor first; after the move below, `blocking` has
    // nothing left to copy.
    c.connector = standard_connector(blocking);
    c.blocking = std::move(blocking);
    return c;
}

}  // namespace olvex
