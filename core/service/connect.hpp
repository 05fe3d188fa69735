#pragma once

// The one place that picks a protocol: sessions are made here, for the core's connections and for
// its transfer engine.

#include "core/base/log.hpp"
#include "core/base/options.hpp"
#include "core/runtime/async.hpp"
#include "core/session/session.hpp"
#include "core/transfer/engine.hpp"

namespace olvex {

// Opens the connection and signs in, over SFTP or FTP/FTPS as the options say. Never retries.
// `blocking` is the runtime's blocking pool (an SFTP sign-in reads the private key there).
[[nodiscard]] Task<Result<SessionPtr>> connect_session(ConnectOptions options, Transcript transcript,
                                                       asio::any_io_executor blocking);

// connect_session with the given blocking pool, as a Connector.
[[nodiscard]] Connector standard_connector(asio::any_io_executor blocking);

// The engine as the core runs it: the real connect, the given blocking pool, the standard timings.
[[nodiscard]] transfer::EngineConfig standard_engine_config(asio::any_io_executor blocking);

}  // namespace olvex
