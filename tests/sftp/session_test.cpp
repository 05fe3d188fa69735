/*
 * Drives one SFTP session against an in-memory stream, where a callback plays the server: it sees
 * each packet the session writes and pushes raw bytes back, whole, in pieces, late or not at all.
 * Requests are numbered from 1, with 0 kept for the version exchange, and that number alone ties a
 * reply to its waiter. A test first calls start(), then installs its own callback, since start()
 * uses the callback slot and clears it. The checks look at the results, at the bytes written and
 * at whether an error stays in force for later requests.
 */
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "core/runtime/runtime.hpp"
#include "core/sftp/session.hpp"
#include "tests/fake/memory_stream.hpp"

namespace olvex {
namespace {

using namespace std::chrono_literals;
using proto::Bytes;
using test::MemoryStream;

// A session over an in-memory peer that answers INIT with `version_reply` unless told otherwise.
struct Fixture {
    // Declared first, because the strand is made from its executor and the stream from the strand.
    Runtime rt{2, 1};
    asio::any_io_executor strand = asio::make_strand(rt.executor());
    std::shared_ptr<MemoryStream> peer = std::make_shared<MemoryStream>(strand);
    Transcript transcript;
    std::optional<SftpSession> session;

    explicit Fixture(Clock::duration timeout = 5s) { session.emplace(strand, peer, transcript, timeout); }
    // The session is dropped while the runtime still works, and only then is the runtime shut
    // down, since the session's work runs on the runtime's threads.
    ~Fixture() {
        session.reset();
        rt.shutdown();
    }

    // Answers INIT with the given bytes, whatever they are, and returns what the session made of
    // them. Afterwards the callback is cleared, so a request gets no reply until the test installs
    // another. The time-out test depends on that silence.
    Status start(Bytes version_reply) {
        peer->on_packet([this, v = std::move(version_reply)](proto::ByteView body) {
            if (body[0] == proto::packet::init) peer->push(v);
        });
        auto st = rt.block_on(session->start());
        peer->on_packet(nullptr);
        return st;
    }

    // Runs a task on the runtime and blocks the test's thread until it is done. Callbacks can
    // therefore use the test's locals by reference.
    template <class T>
    T run(Task<T> t) { return rt.block_on(std::move(t)); }

    // Takes the text of each line, whatever its direction.
    std::vector<std::string> info_lines() const {
        std::vector<std::string> out;
        for (const auto& l : transcript.lines()) out.push_back(l.text);
        return out;
    }
};

TEST(SftpSessionTest, VersionExchangeTable) {
    struct Case {
        std::string_view name;
        Bytes reply;
        std::optional<std::string> error;
        std::string info;
    };
    // Extension names are sorted and repeats dropped: beta, alpha, beta is logged as "alpha,
    // beta". An empty info belongs to the cases that fail.
    const Case cases[] = {
        {"extensions sorted", test::version_packet(3, {"beta", "alpha", "beta"}), std::nullopt,
         "SFTP version 3, extensions: alpha, beta"},
        {"no extensions", test::version_packet(3, {}), std::nullopt, "SFTP version 3, extensions: none"},
        {"version 4", test::version_packet(4, {}), "the server speaks SFTP version 4; this client needs 3", ""},
        {"not a version", proto::Writer(proto::packet::version).finish(), "malformed SFTP packet: truncated field", ""},
        {"cut extension", [] {
             // A name "x" is followed by a length of 9 with no bytes behind it, so reading the
             // extension's value runs off the end of the packet.
             auto p = proto::Writer(proto::packet::version).u32(3).string("x").u32(9).finish();
             return p;
         }(), "malformed SFTP packet: truncated field", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto st = f.start(c.reply);
        if (c.error) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().kind, ErrorKind::Protocol);
            EXPECT_EQ(st.error().message, *c.error);
        } else {
            ASSERT_TRUE(st) << st.error();
            EXPECT_EQ(f.info_lines(), std::vector<std::string>{c.info});
        }
        // INIT is exactly the nine bytes of version 3.
        auto sent = f.peer->packets();
        ASSERT_FALSE(sent.empty());
        // The recorded packet leaves out the four length bytes: here is the type 1 and the version
        // as a 32-bit number. It is checked in the failing cases too, since INIT goes out before
        // any reply.
        EXPECT_EQ(sent[0], (Bytes{1, 0, 0, 0, 3}));
    }
}

TEST(SftpSessionTest, ReplyToInitThatIsNotVersion) {
    Fixture f;
    // A STATUS is routed by its id; id 0 is the VERSION waiter's, so it arrives there.
    auto st = f.start(test::status_packet(0, 0, ""));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "the server did not answer SFTP init");
}

TEST(SftpSessionTest, RepliesAreMatchedByIdNotOrder) {
    Fixture f;
    ASSERT_TRUE(f.start(test::version_packet(3, {})));
    std::mutex m;
    std::vector<std::uint32_t> ids;
    f.peer->on_packet([&](proto::ByteView body) {
        std::vector<std::uint32_t> all;
        {
            // The lock covers only the list of ids. The copy in all lets the replies be pushed
            // after it is released.
            std::lock_guard lock(m);
            ids.push_back(test::request_id(body));
            // Nothing is answered until three requests are waiting, because with fewer there would
            // be no order to mix up.
            if (ids.size() < 3) return;
            all = ids;
        }
        // Answer in reverse order, with an unknown id first; each reply carries its id as size.
        f.peer->push(test::attrs_packet(999, proto::Attrs{999, {}, {}, {}, {}, {}}));
        Bytes all_replies;
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            auto p = test::attrs_packet(*it, proto::Attrs{*it, {}, {}, {}, {}, {}});
            all_replies.insert(all_replies.end(), p.begin(), p.end());
        }
        f.peer->push(all_replies);  // three packets in one piece
    });
    // The lambda is a coroutine and its captures live in the closure. Calling it inside the run()
    // expression keeps that temporary alive until the task is done.
    auto sizes = f.run([&]() -> Task<std::vector<std::uint64_t>> {
        auto& s = *f.session;
        std::vector<sftp::ReplyReceiver> rx;
        // All three are sent before the first reply is awaited. Awaiting inside this loop would
        // time out, as the peer stays silent until the third request.
        for (int i = 0; i < 3; ++i) {
            auto r = co_await s.send(proto::packet::stat, [](proto::Writer& w) { w.string("/p"); });
            EXPECT_TRUE(r);
            rx.push_back(*r);
        }
        std::vector<std::uint64_t> out;
        for (auto& r : rx) {
            auto reply = co_await s.await_reply(r);
            auto a = sftp::expect_attrs(*reply);
            out.push_back(a ? a->size.value_or(0) : 0);
        }
        co_return out;
    }());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3}));
    // The replies came as 3, 2, 1 but are awaited in sending order, so each size equals the id of
    // its own request. The reply with id 999 had no waiter and disturbed nothing.
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(SftpSessionTest, PacketSplitOverPiecesIsDeliveredWhole) {
    Fixture f;
    ASSERT_TRUE(f.start(test::version_packet(3, {})));
    f.peer->on_packet([&](proto::ByteView body) {
        auto p = test::handle_packet(test::request_id(body), "handle-1");
        // The first piece ends inside the four-byte length. The second ends one byte into the
        // handle's own length field, after the type and the id. The reader must wait for more at
        // both places.
        f.peer->push(Bytes(p.begin(), p.begin() + 3));
        f.peer->push(Bytes(p.begin() + 3, p.begin() + 10));
        f.peer->push(Bytes(p.begin() + 10, p.end()));
    });
    auto h = f.run(f.session->opendir("/d"));
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(std::string(h->begin(), h->end()), "handle-1");
}

TEST(SftpSessionTest, TimeOutThenLateReplyIsDropped) {
    // The time-out is what this test is about, so it runs on the clock; it bounds the version
    // exchange and the answered request too, so it is long enough for those on a loaded machine.
    Fixture f(2s);
    ASSERT_TRUE(f.start(test::version_packet(3, {})));
    // No callback is set at this point, so this request, id 1, is never answered.
    auto r = f.run(f.session->stat("/slow"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(r.error().message, "the server did not answer in time");
    // The late reply for id 1 goes nowhere; the next request (id 2) gets its own answer.
    f.peer->push(test::attrs_packet(1, proto::Attrs{111, {}, {}, {}, {}, {}}));
    f.peer->on_packet([&](proto::ByteView body) {
        f.peer->push(test::attrs_packet(test::request_id(body), proto::Attrs{222, {}, {}, {}, {}, {}}));
    });
    auto again = f.run(f.session->stat("/fast"));
    ASSERT_TRUE(again) << again.error();
    // The two replies differ in size, so 111 here would mean that the late one was given to the
    // wrong request.
    EXPECT_EQ(again->size, 222u);
}

// After a bad length the start of the next packet cannot be found, so the connection is given up
// and not just the one request.
TEST(SftpSessionTest, BadFrameLengthStopsTheReaderForGood) {
    struct Case {
        std::string_view name;
        Bytes length;
    };
    // The first length reads as 266,241. A length of zero leaves no room for even the type byte.
    // No body follows in either case, so the refusal comes from the length alone.
    const Case cases[] = {{"over the limit", {0, 4, 0x10, 1}}, {"zero", {0, 0, 0, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.start(test::version_packet(3, {})));
        f.peer->on_packet([&](proto::ByteView) { f.peer->push(c.length); });
        auto r = f.run(f.session->stat("/x"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Network);
        EXPECT_EQ(r.error().message, "the server sent an invalid or oversized packet");
        // Measured after the first failure, so that the next request has to fail without adding to
        // it.
        const auto written = f.peer->bytes_written();
        auto next = f.run(f.session->remove("/y"));
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().message, "the server sent an invalid or oversized packet");
        EXPECT_EQ(f.peer->bytes_written(), written);  // nothing more was sent
    }
}

TEST(SftpSessionTest, FrameAtTheLimitIsAccepted) {
    Fixture f;
    ASSERT_TRUE(f.start(test::version_packet(3, {})));
    f.peer->on_packet([&](proto::ByteView body) {
        // DATA body: type, id, then a string that fills the frame to exactly the limit.
        Bytes data(proto::max_packet - 9, 0x5A);
        f.peer->push(proto::Writer(proto::packet::data).u32(test::request_id(body)).bytes(data).finish());
    });
    auto reply = f.run([&]() -> Task<Result<sftp::Reply>> {
        const Bytes handle{'h'};
        auto rx = co_await f.session->start_read(handle, 0, 32768);
        if (!rx) co_return fail(rx.error());
        co_return co_await f.session->await_reply(*rx);
    }());
    ASSERT_TRUE(reply) << reply.error();
    auto data = sftp::expect_data(*reply);
    ASSERT_TRUE(data) << data.error();
    // A successful result may still hold no data, so the two are checked separately before the
    // size is read.
    ASSERT_TRUE(data->has_value());
    EXPECT_EQ((*data)->size(), proto::max_packet - 9);
}

TEST(SftpSessionTest, ServerGoneFailsWaitersAndLaterRequests) {
    Fixture f;
    ASSERT_TRUE(f.start(test::version_packet(3, {})));
    // The stream ends only once the request has arrived, so a waiter already exists and must be
    // woken with the error instead of running into its time-out.
    f.peer->on_packet([&](proto::ByteView) { f.peer->end(); });
    auto r = f.run(f.session->mkdir("/m"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Network);
    EXPECT_EQ(r.error().message, "the server closed the connection");
    // A request made after the end gets the same reason at once.
    auto next = f.run(f.session->rmdir("/m"));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message, "the server closed the connection");
}

TEST(SftpSessionTest, SendFailureIsNetworkWithTheTransportText) {
    Fixture f;
    ASSERT_TRUE(f.start(test::version_packet(3, {})));
    // Set after start(), since the version exchange has to be written too.
    f.peer->fail_writes("Socket error: broken pipe");
    auto r = f.run(f.session->remove("/z"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Network);
    EXPECT_EQ(r.error().message, "sending to the server failed: Socket error: broken pipe");
}

TEST(SftpSessionTest, OversizedRequestIsNotSent) {
    Fixture f;
    ASSERT_TRUE(f.start(test::version_packet(3, {})));
    const auto written = f.peer->bytes_written();
    // The path alone is as long as a whole packet may be, so with the type, id and length fields
    // the request is over the limit.
    auto r = f.run(f.session->stat(std::string(proto::max_packet, 'a')));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the request is too large to send");
    // The size is checked before writing: not even the start of the packet may go out, or the
    // stream would be out of step.
    EXPECT_EQ(f.peer->bytes_written(), written);
}

TEST(SftpSessionTest, AwaitOkCountsOnlyAcknowledgedWrites) {
    Fixture f;
    ASSERT_TRUE(f.start(test::version_packet(3, {})));
    f.peer->on_packet([&](proto::ByteView body) {
        auto id = test::request_id(body);
        // The writes have ids 1, 2 and 3, and the second is refused. Status 4 is SFTP's general
        // failure, so the quota error expected below can only come from the text.
        f.peer->push(test::status_packet(id, id == 2 ? 4 : 0, id == 2 ? "quota_exceeded: disk full" : ""));
    });
    auto [acked, error] = f.run([&]() -> Task<std::pair<std::uint64_t, std::optional<Error>>> {
        sftp::InFlightWrite writes;
        Bytes handle{'h'};
        Bytes chunk(100, 1);
        for (int i = 0; i < 3; ++i) {
            auto rx = co_await f.session->start_write(handle, i * 100, chunk);
            // Each waiting write is queued with its byte count, which is added to the total once
            // its reply says OK.
            writes.queue.emplace_back(*rx, 100);
        }
        std::optional<Error> err;
        while (!writes.queue.empty()) {
            auto st = co_await f.session->await_ok(writes);
            if (!st) {
                err = st.error();
                break;
            }
        }
        co_return std::pair(writes.acknowledged, err);
    }());
    // Only the first write counts. The third was accepted too, but it lies behind the failed one,
    // and counting it would claim bytes beyond a gap.
    EXPECT_EQ(acked, 100u);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::QuotaExceeded);
}

// The server's offer in the version exchange decides which request is used, and the log names the
// one really sent.
TEST(SftpSessionTest, RenameUsesPosixRenameWhenOffered) {
    for (bool offered : {true, false}) {
        SCOPED_TRACE(offered);
        Fixture f;
        std::vector<std::string> ext;
        if (offered) ext.push_back("posix-rename@openssh.com");
        ASSERT_TRUE(f.start(test::version_packet(3, ext)));
        f.peer->on_packet([&](proto::ByteView body) { f.peer->push(test::status_packet(test::request_id(body), 0, "")); });
        ASSERT_TRUE(f.run(f.session->rename("/a", "/b")));
        auto last = f.peer->packets().back();
        EXPECT_EQ(last[0], offered ? proto::packet::extended : proto::packet::rename);
        EXPECT_EQ(f.info_lines().back(), offered ? "POSIX-RENAME /a /b" : "RENAME /a /b");
    }
}

TEST(SftpSessionTest, DroppingTheSessionEndsTheStream) {
    Fixture f;
    ASSERT_TRUE(f.start(test::version_packet(3, {})));
    // Dropped without calling close() first. The stream is checked right after, with no wait, so
    // it has to be closed by the time the destructor returns. The fixture's own reset later finds
    // nothing to do.
    f.session.reset();
    EXPECT_TRUE(f.peer->closed());
}

}  // namespace
}  // namespace olvex
