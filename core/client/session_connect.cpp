#include "core/client/session.hpp"

namespace olvex {

// The protocol sessions are not wired yet: every connect is refused.
Task<Result<SessionPtr>> connect_session(ConnectOptions, Transcript) {
    co_return fail(ErrorKind::Unsupported, "connecting is not available yet");
}

}  // namespace olvex
