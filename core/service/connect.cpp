#include "core/ftp/session_adapter.hpp"
#include "core/session/session.hpp"
#include "core/sftp/session_adapter.hpp"

namespace olvex {

Task<Result<SessionPtr>> connect_session(ConnectOptions options, Transcript transcript) {
    if (options.protocol == Protocol::Sftp) co_return co_await connect_sftp_session(std::move(options), std::move(transcript));
    co_return co_await connect_ftp_session(std::move(options), std::move(transcript));
}

}  // namespace olvex
