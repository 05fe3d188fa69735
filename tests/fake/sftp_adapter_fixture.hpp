/*
 * Brings up a runtime, a memory stream, a scripted peer and a started SFTP session as one object,
 * so that a test can run adapter coroutines and wait for their results.
 */
#pragma once

// An SFTP session adapter over the in-memory peer: the scripted server the session and tree tests
// talk to.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/strand.hpp>

#include "core/runtime/runtime.hpp"
#include "core/sftp/session_adapter.hpp"
#include "tests/fake/sftp_peer.hpp"

namespace olvex::test {

struct SftpAdapterFixture {
    // Declared first, hence destroyed last: the strand, the stream and the session are all built
    // on it.
    Runtime rt{2, 1};
    asio::any_io_executor strand = asio::make_strand(rt.executor());
    std::shared_ptr<MemoryStream> stream = std::make_shared<MemoryStream>(strand);
    SftpPeer peer;
    Transcript transcript;
    std::optional<SftpSessionAdapter> session;

    explicit SftpAdapterFixture(SftpPeer::Options o = {}, sftp::ListingLimits limits = {})
        : peer(stream, std::move(o)) {
        using namespace std::chrono_literals;
        // Must precede start(), whose INIT needs the peer's VERSION reply.
        peer.attach();
        SftpSession s(strand, stream, transcript, 5s);
        auto st = rt.block_on(s.start());
        EXPECT_TRUE(st) << st.error();
        session.emplace(std::move(s), sftp::TransferTuning{}, limits);
    }
    ~SftpAdapterFixture() {
        // The session goes before the runtime it runs on is shut down.
        session.reset();
        rt.shutdown();
    }
    template <class T>
    T run(Task<T> t) { return rt.block_on(std::move(t)); }
};

}  // namespace olvex::test
