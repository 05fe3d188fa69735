#include "core/client/ftp_protocol_session.hpp"
#include "core/client/session.hpp"
#include "core/client/sftp_session.hpp"

namespace olvex {

Task<Result<SessionPtr>> connect_session(ConnectOptions options, Transcript transcript) {
    if (options.protocol == Protocol::Sftp) co_return co_await connect_sftp_session(std::move(options), std::move(transcript));
    co_return co_await connect_ftp_session(std::move(options), std::move(transcript));
}

}  // namespace olvex
