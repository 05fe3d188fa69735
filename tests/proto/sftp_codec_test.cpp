/*
 * Checks the SFTP wire format in both directions. Writer builds a packet from a length, a type
 * byte and fields; Reader takes fields back out of a body under strict bounds; put_attrs and
 * decode_attrs carry file attributes over the two. Framer sits before Reader on the receiving side
 * and cuts a byte stream into bodies, which begin with the type byte and no longer have the
 * length. Once it meets an impossible length it reports itself bad and yields no more packets in
 * these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/proto/sftp.hpp"

namespace olvex::proto {
namespace {

// Takes ints so that numbers and character literals can share one list without narrowing errors.
// Values should lie in 0 to 255, because the cast keeps only the low eight bits.
Bytes bytes_of(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// The leading length counts the type byte and the payload but not itself: a type and one u32 give
// 5, and "abc" gives 1 + 4 + 3 = 8. raw adds its bytes with no length of their own, so the u64
// packet with one raw byte has length 10.
TEST(SftpWriterTest, GoldenBytes) {
    EXPECT_EQ(Writer(packet::init).u32(3).finish(), bytes_of({0, 0, 0, 5, 1, 0, 0, 0, 3}));
    EXPECT_EQ(Writer(7).string("abc").finish(), bytes_of({0, 0, 0, 8, 7, 0, 0, 0, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(Writer(7).string("").finish(), bytes_of({0, 0, 0, 5, 7, 0, 0, 0, 0}));
    EXPECT_EQ(Writer(9).u64(0x0102030405060708ULL).raw(bytes_of({0xAA})).finish(),
              bytes_of({0, 0, 0, 10, 9, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA}));
    // Attributes with nothing set still take four bytes on the wire, a flags word of zero.
    Attrs none;
    Writer w(1);
    put_attrs(w, none);
    // finish is called on an rvalue, so the named writer has to be moved; it is not used again
    // afterwards.
    EXPECT_EQ(std::move(w).finish(), bytes_of({0, 0, 0, 5, 1, 0, 0, 0, 0}));
}

// One read step of a reader-bounds case.
enum class Op { U8, U32, U64, Bytes, String, Rest };

// The position after a failure is part of what is tested. A fixed-width read that lacks bytes does
// not move, a length-prefixed read stays behind its four length bytes at 4, and a string that is
// complete but not UTF-8 is passed over entirely, to 4 + 2 = 6.
TEST(SftpReaderTest, BoundsTable) {
    struct Case {
        std::string_view name;
        Bytes data;
        Op op;
        const char* error;  // nullptr: succeeds
        std::size_t pos_after;
    };
    const Case cases[] = {
        {"u8", bytes_of({7}), Op::U8, nullptr, 1},
        {"u8 on empty", {}, Op::U8, "truncated field", 0},
        {"u32 with 3 bytes left stays put", bytes_of({1, 2, 3}), Op::U32, "truncated field", 0},
        {"u64 with 7 bytes left", bytes_of({1, 2, 3, 4, 5, 6, 7}), Op::U64, "truncated field", 0},
        {"string length 10, 9 left", bytes_of({0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9}), Op::String,
         "truncated field", 4},
        {"length 0xFFFFFFFF is truncated", bytes_of({0xFF, 0xFF, 0xFF, 0xFF, 1}), Op::Bytes, "truncated field", 4},
        {"string FF FE is not UTF-8, moves past", bytes_of({0, 0, 0, 2, 0xFF, 0xFE}), Op::String,
         "string field is not valid UTF-8", 6},
        {"bytes FF FE reads", bytes_of({0, 0, 0, 2, 0xFF, 0xFE}), Op::Bytes, nullptr, 6},
        {"empty string", bytes_of({0, 0, 0, 0}), Op::String, nullptr, 4},
        {"rest on empty", {}, Op::Rest, nullptr, 0},
        {"rest takes all", bytes_of({1, 2, 3}), Op::Rest, nullptr, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(c.data);
        const char* err = nullptr;
        switch (c.op) {
            case Op::U8: { auto v = r.u8(); if (!v) err = v.error().message; break; }
            case Op::U32: { auto v = r.u32(); if (!v) err = v.error().message; break; }
            case Op::U64: { auto v = r.u64(); if (!v) err = v.error().message; break; }
            case Op::Bytes: { auto v = r.bytes(); if (!v) err = v.error().message; break; }
            case Op::String: { auto v = r.string(); if (!v) err = v.error().message; break; }
            // rest cannot fail, so its size is checked here; the error stays null and compares as
            // "ok" below.
            case Op::Rest: { auto v = r.rest(); EXPECT_EQ(v.size(), c.data.size()); break; }
        }
        // Turning both into strings compares the text, where two const char pointers would compare
        // addresses. It also gives a null pointer, meaning success, a printable form.
        EXPECT_EQ(std::string(err ? err : "ok"), std::string(c.error ? c.error : "ok"));
        EXPECT_EQ(r.position(), c.pos_after);
    }
}

TEST(SftpReaderTest, ValuesAreBigEndian) {
    auto data = bytes_of({0x12, 0x34, 0x56, 0x78, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 'h', 'i', 9});
    Reader r(data);
    EXPECT_EQ(*r.u32(), 0x12345678u);
    EXPECT_EQ(*r.u64(), 0x0000000100000002ULL);
    EXPECT_EQ(*r.string(), "hi");
    // rest consumes what it returns: the first call takes the one byte left, so the second finds
    // nothing.
    EXPECT_EQ(r.rest().size(), 1u);
    EXPECT_TRUE(r.rest().empty());
}

TEST(SftpMalformedTest, DisplayAndError) {
    EXPECT_EQ(Malformed::truncated.display(), "malformed SFTP packet: truncated field");
    EXPECT_EQ(Malformed::overflow.display(), "malformed SFTP packet: length overflow");
    EXPECT_EQ(Malformed::bad_utf8.display(), "malformed SFTP packet: string field is not valid UTF-8");
    // The conversion keeps the full displayed text and files the fault under the Protocol kind.
    auto e = Malformed::truncated.to_error();
    EXPECT_EQ(e.kind, ErrorKind::Protocol);
    EXPECT_EQ(e.message, "malformed SFTP packet: truncated field");
}

// A flags word says which fields follow. With all four groups present the body is 4 + 8 + 4 + 4 +
// 4 + 4 + 4 = 32 bytes. An extended pair is read past and not kept: 4 for flags, 4 for the count,
// 5 for "a" and 4 for an empty value make 17, so the 0xEE behind it stays unread. A huge pair
// count must end in a truncation error once the bytes run out.
TEST(SftpAttrsTest, DecodeTable) {
    struct Case {
        std::string_view name;
        Bytes data;
        std::optional<Attrs> want;  // nullopt: truncated field
        // Compared only when decoding succeeds; the 0 in the failing rows is a filler and says
        // nothing about the position.
        std::size_t consumed;
    };
    Attrs all{1ULL << 40, 1000, 1001, 0100644, 11, 22};
    const Case cases[] = {
        {"empty", bytes_of({0, 0, 0, 0}), Attrs{}, 4},
        {"all fields",
         bytes_of({0, 0, 0, 0xF, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0xE8, 0, 0, 3, 0xE9, 0, 0, 0x81, 0xA4, 0, 0, 0, 11,
                   0, 0, 0, 22}),
         all, 32},
        {"extended pair skipped", bytes_of({0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0xEE}), Attrs{},
         17},
        {"unknown flag bits ignored", bytes_of({0x40, 0, 0, 0x10}), Attrs{}, 4},
        {"times with atime only", bytes_of({0, 0, 0, 8, 0, 0, 0, 1}), std::nullopt, 0},
        {"extended count beyond body", bytes_of({0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt, 0},
        {"size cut", bytes_of({0, 0, 0, 1, 0, 0}), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(c.data);
        auto a = decode_attrs(r);
        if (c.want) {
            ASSERT_TRUE(a) << a.error().message;
            EXPECT_EQ(*a, *c.want);
            EXPECT_EQ(r.position(), c.consumed);
        } else {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error(), Malformed::truncated);
        }
    }
}

// Each mask bit stands for one flag. uid and gid are set together, as are atime and mtime, because
// each pair shares a flag and cannot be sent by halves.
TEST(SftpAttrsTest, RoundTripEveryCombination) {
    for (int mask = 0; mask < 16; ++mask) {
        SCOPED_TRACE(mask);
        Attrs a;
        if (mask & 1) a.size = 0xFFFFFFFFFFULL;
        if (mask & 2) { a.uid = 7; a.gid = 8; }
        if (mask & 4) a.permissions = 040755;
        if (mask & 8) { a.atime = 100; a.mtime = 0xFFFFFFFFu; }
        Writer w(packet::attrs);
        put_attrs(w, a);
        auto framed = std::move(w).finish();
        // Skips the four length bytes and the type byte, since attributes begin after them. The
        // reader works on a view, so framed has to outlive it.
        Reader r(ByteView(framed).subspan(5));
        auto back = decode_attrs(r);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, a);
        // Nothing may be left over, which shows that the decoder took exactly what the encoder
        // wrote.
        EXPECT_EQ(r.remaining(), 0u);
    }
}

// Feeds `stream` to a framer in the pieces given by `cuts` and collects the bodies, through
// feed and next, or through feed_each when `each`.
std::vector<Bytes> frame(const Bytes& stream, const std::vector<std::size_t>& cuts, bool* bad = nullptr,
                         bool each = false) {
    Framer f;
    std::vector<Bytes> out;
    std::size_t from = 0;
    auto piece = [&](ByteView bytes) {
        if (each) {
            // A body can point into the piece just fed, so it is copied out to be compared after
            // all pieces are done.
            f.feed_each(bytes, [&](ByteView p) { out.emplace_back(p.begin(), p.end()); });
            return;
        }
        f.feed(bytes);
        while (auto p = f.next()) out.emplace_back(p->begin(), p->end());
    };
    // Cuts are absolute offsets and must not decrease or pass the end of the stream. Two equal
    // cuts feed an empty piece, which the framer has to accept.
    for (std::size_t cut : cuts) {
        piece(ByteView(stream).subspan(from, cut - from));
        from = cut;
    }
    piece(ByteView(stream).subspan(from));
    if (bad) *bad = f.bad();
    return out;
}

TEST(SftpFramerTest, EverySplitOfEveryInput) {
    struct Case {
        std::string_view name;
        Bytes stream;
        std::vector<Bytes> want;
        bool bad;
    };
    Bytes two = Writer(packet::status).u32(1).u32(0).finish();
    auto second = Writer(packet::handle).u32(2).string("h").finish();
    two.insert(two.end(), second.begin(), second.end());
    const Case cases[] = {
        {"one packet", Writer(packet::version).u32(3).finish(), {bytes_of({2, 0, 0, 0, 3})}, false},
        {"two packets", two,
         {bytes_of({101, 0, 0, 0, 1, 0, 0, 0, 0}), bytes_of({102, 0, 0, 0, 2, 0, 0, 0, 1, 'h'})}, false},
        {"zero length", bytes_of({0, 0, 0, 0, 1}), {}, true},
        {"oversized after a good one", [&] {
             // The second header announces 0x041001 = 266,241 bytes and no body follows, so the
             // framer must go bad on the length alone, yet still hand over the good packet before
             // it.
             auto s = Writer(packet::version).u32(3).finish();
             auto b = bytes_of({0, 4, 0x10, 1});
             s.insert(s.end(), b.begin(), b.end());
             return s;
         }(), {bytes_of({2, 0, 0, 0, 3})}, true},
        {"incomplete", bytes_of({0, 0, 0, 9, 1, 2}), {}, false},
    };
    for (const auto& c : cases) {
        for (bool each : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (each ? ", feed_each" : ", feed and next"));
            for (std::size_t i = 0; i <= c.stream.size(); ++i) {
                // Letting j start at i covers every way to cut the stream into three pieces, empty
                // ones included. For the nine-byte packet that makes 55 splits, some of them
                // inside the length field.
                for (std::size_t j = i; j <= c.stream.size(); ++j) {
                    bool bad = false;
                    auto got = frame(c.stream, {i, j}, &bad, each);
                    ASSERT_EQ(got, c.want) << "cuts " << i << "," << j;
                    ASSERT_EQ(bad, c.bad) << "cuts " << i << "," << j;
                }
            }
            // Cuts after every byte, so each piece is a single byte.
            std::vector<std::size_t> every;
            for (std::size_t i = 1; i < c.stream.size(); ++i) every.push_back(i);
            EXPECT_EQ(frame(c.stream, every, nullptr, each), c.want);
        }
    }
}

TEST(SftpFramerTest, FeedEachHandsOverWholePacketsInPlace) {
    // Three packets in two pieces: the first whole in piece one, the second split across both,
    // the third whole in piece two. Only the split one may be a copy.
    Bytes stream;
    for (std::uint32_t id = 1; id <= 3; ++id) {
        auto p = Writer(packet::data).u32(id).bytes(Bytes(100, static_cast<std::uint8_t>(id))).finish();
        stream.insert(stream.end(), p.begin(), p.end());
    }
    const std::size_t cut = 113 + 50;  // a packet is 4 + 1 + 4 + 4 + 100 = 113 bytes
    Framer f;
    std::vector<bool> in_place;
    auto collect = [&](ByteView piece) {
        f.feed_each(piece, [&](ByteView body) {
            // The body was handed over without copying if its memory lies wholly within the piece
            // being fed.
            in_place.push_back(body.data() >= piece.data() && body.data() + body.size() <= piece.data() + piece.size());
        });
    };
    collect(ByteView(stream).subspan(0, cut));
    collect(ByteView(stream).subspan(cut));
    EXPECT_EQ(in_place, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(f.buffered(), 0u);
}

TEST(SftpFramerTest, LimitIsInclusive) {
    // The body includes its type byte, so the limit covers type and payload together but not the
    // four length bytes.
    Bytes body(max_packet, 0x42);
    body[0] = packet::data;
    // Writer puts the type byte in itself, so the first byte of body is left out here to reach
    // exactly the limit.
    auto ok = Writer(packet::data).raw(ByteView(body).subspan(1)).finish();
    // Starts as true, so the later check passes only if frame really writes the result.
    bool bad = true;
    auto got = frame(ok, {1, 70000, 200000}, &bad);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], body);
    EXPECT_FALSE(bad);

    // The whole body goes behind the writer's own type byte this time, which makes the length
    // max_packet + 1.
    auto over = Writer(packet::data).raw(ByteView(body)).finish();  // one byte longer
    got = frame(over, {2}, &bad);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(bad);
}

TEST(SftpFramerTest, LongStreamKeepsTheBufferSmall) {
    Framer f;
    auto pkt = Writer(packet::data).u32(1).bytes(Bytes(32768, 1)).finish();
    std::size_t seen = 0;
    for (int i = 0; i < 100; ++i) {
        // Feed each packet in two halves that straddle packet boundaries.
        f.feed(ByteView(pkt).subspan(0, 1000));
        while (f.next()) ++seen;
        f.feed(ByteView(pkt).subspan(1000));
        while (f.next()) ++seen;
        // Consumed packets must leave the buffer: at most one packet's worth may remain, however
        // many have passed through.
        EXPECT_LE(f.buffered(), pkt.size());
    }
    EXPECT_EQ(seen, 100u);
    EXPECT_EQ(f.buffered(), 0u);
}

}  // namespace
}  // namespace olvex::proto
