#pragma once

// Runs FTP client coroutines against a FakeFtp from a test thread.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/ftp/session.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/fake/fake_ftp.hpp"
#include "tests/fake/test_tls.hpp"

namespace olvex::test {

class FtpFixture {
public:
    Runtime runtime{2, 1, "ftp-test"};
    Transcript transcript;

    // Runs `task` on a strand of the runtime and waits for it.
    template <class T>
    T run(Task<T> task) {
        return asio::co_spawn(asio::make_strand(runtime.io()), std::move(task), asio::use_future).get();
    }

    // Options for a control connection to the fake server.
    static ControlOptions control_options(const FakeFtp& server, Clock::duration timeout,
                                          Protocol protocol = Protocol::Ftp) {
        ControlOptions o;
        o.protocol = protocol;
        o.host = "127.0.0.1";
        o.port = server.port();
        o.timeout = timeout;
        return o;
    }

    // A session on the fake server, greeting read. `tls` makes it implicit FTPS.
    Result<std::unique_ptr<FtpSession>> open(const FakeFtp& server, Clock::duration timeout,
                                             std::optional<TlsParts> tls = std::nullopt,
                                             Protocol protocol = Protocol::Ftp) {
        return open(control_options(server, timeout, protocol), std::move(tls));
    }
    Result<std::unique_ptr<FtpSession>> open(ControlOptions o, std::optional<TlsParts> tls = std::nullopt,
                                             FtpTimings timings = {}) {
        return run(FtpSession::open(std::move(o), std::move(tls), transcript, timings));
    }

    // Lines of one direction of the transcript.
    std::vector<std::string> lines(LogDirection d) const {
        std::vector<std::string> out;
        for (const auto& l : transcript.lines())
            if (l.direction == d) out.push_back(l.text);
        return out;
    }
};

}  // namespace olvex::test
