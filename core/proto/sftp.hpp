#pragma once

// SFTP version 3 at the byte level (draft-ietf-secsh-filexfer-02): packet builder, field reader,
// the attribute block and the framer that cuts a byte stream into packets. Pure: no I/O, no
// clock, no knowledge of request ids or sessions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/base/error.hpp"

namespace olvex::proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Packet type numbers of SFTP version 3.
namespace packet {
inline constexpr std::uint8_t init = 1;
inline constexpr std::uint8_t version = 2;
inline constexpr std::uint8_t open = 3;
inline constexpr std::uint8_t close = 4;
inline constexpr std::uint8_t read = 5;
inline constexpr std::uint8_t write = 6;
inline constexpr std::uint8_t lstat = 7;
inline constexpr std::uint8_t fstat = 8;
inline constexpr std::uint8_t setstat = 9;
inline constexpr std::uint8_t fsetstat = 10;
inline constexpr std::uint8_t opendir = 11;
inline constexpr std::uint8_t readdir = 12;
inline constexpr std::uint8_t remove = 13;
inline constexpr std::uint8_t mkdir = 14;
inline constexpr std::uint8_t rmdir = 15;
inline constexpr std::uint8_t realpath = 16;
inline constexpr std::uint8_t stat = 17;
inline constexpr std::uint8_t rename = 18;
inline constexpr std::uint8_t status = 101;
inline constexpr std::uint8_t handle = 102;
inline constexpr std::uint8_t data = 103;
inline constexpr std::uint8_t name = 104;
inline constexpr std::uint8_t attrs = 105;
inline constexpr std::uint8_t extended = 200;
}  // namespace packet

// OPEN pflags.
namespace open_flag {
inline constexpr std::uint32_t read = 0x01;
inline constexpr std::uint32_t write = 0x02;
inline constexpr std::uint32_t append = 0x04;
inline constexpr std::uint32_t creat = 0x08;
inline constexpr std::uint32_t trunc = 0x10;
inline constexpr std::uint32_t excl = 0x20;
}  // namespace open_flag

// The largest packet (length field value) accepted from a peer. OpenSSH's sftp-server caps a
// message at 256 KiB; the extra 4 KiB leaves room for its headers.
inline constexpr std::size_t max_packet = 266240;

// A decode error. The message is always one of the three static texts below.
struct Malformed {
    const char* message;

    static const Malformed truncated;
    static const Malformed overflow;
    static const Malformed bad_utf8;

    // "malformed SFTP packet: {message}"
    [[nodiscard]] std::string display() const;
    // Kind protocol with the display form as the message.
    [[nodiscard]] Error to_error() const;

    friend bool operator==(const Malformed& a, const Malformed& b) {
        return std::string_view(a.message) == std::string_view(b.message);
    }
};

template <class T>
using Decoded = tl::expected<T, Malformed>;

// Builds one packet body, type byte first; `finish` prefixes the length.
class Writer {
public:
    explicit Writer(std::uint8_t type) { body_.push_back(type); }

    Writer& raw(ByteView bytes);
    Writer& u8(std::uint8_t v);
    Writer& u32(std::uint32_t v);
    Writer& u64(std::uint64_t v);
    Writer& bytes(ByteView bytes);
    Writer& string(std::string_view text);

    // The framed packet: the body length (u32, big-endian), then the body. A length beyond 32 bits
    // is written as 0xFFFFFFFF; such a packet is far over `max_packet` and the request channel
    // refuses to send it.
    [[nodiscard]] Bytes finish();  // leaves the writer empty

    [[nodiscard]] std::size_t body_size() const { return body_.size(); }

private:
    Bytes body_;
};

// A read-only view of one packet payload with a read position.
class Reader {
public:
    explicit Reader(ByteView data) : data_(data) {}

    [[nodiscard]] Decoded<std::uint8_t> u8();
    [[nodiscard]] Decoded<std::uint32_t> u32();
    [[nodiscard]] Decoded<std::uint64_t> u64();
    // A u32 length, then a view of that many bytes.
    [[nodiscard]] Decoded<ByteView> bytes();
    // Like `bytes`, copied into text after a UTF-8 check.
    [[nodiscard]] Decoded<std::string> string();
    // Every unread byte; the position moves to the end.
    [[nodiscard]] ByteView rest();

    [[nodiscard]] std::size_t position() const { return pos_; }
    [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }

private:
    // Checks that n bytes fit at the position; on success returns the old position and advances.
    Decoded<std::size_t> take(std::size_t n);

    ByteView data_;
    std::size_t pos_ = 0;
};

// The SFTP version 3 attribute block; extended attributes are skipped and never kept.
struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime;
    std::optional<std::uint32_t> mtime;
    friend bool operator==(const Attrs&, const Attrs&) = default;
};

namespace attr_flag {
inline constexpr std::uint32_t size = 0x00000001;
inline constexpr std::uint32_t uidgid = 0x00000002;
inline constexpr std::uint32_t permissions = 0x00000004;
inline constexpr std::uint32_t acmodtime = 0x00000008;
inline constexpr std::uint32_t extended = 0x80000000;
}  // namespace attr_flag

// uid/gid and atime/mtime travel in pairs: a pair is written only when both halves are present.
void put_attrs(Writer& w, const Attrs& a);
[[nodiscard]] Decoded<Attrs> decode_attrs(Reader& r);

// Cuts a received byte stream into packets. Bytes go in split anywhere; complete packet bodies
// (type byte first, without the length) come out in order. A length of 0 or over `max_packet`
// makes the framer bad for good.
class Framer {
public:
    void feed(ByteView bytes);
    // The next complete packet body, or nothing when more bytes are needed or the framer is bad.
    // The view stays valid until the next call of `feed` or `next`.
    [[nodiscard]] std::optional<ByteView> next();
    [[nodiscard]] bool bad() const { return bad_; }
    // Bytes held for a packet not yet complete.
    [[nodiscard]] std::size_t buffered() const { return buf_.size() - start_; }

    // `feed`, then every complete body in order to `on_packet(ByteView)`. A packet that lies whole
    // in `bytes` is handed over in place, not copied: only the pieces of a packet split across
    // calls are kept here. The views are valid only during the call.
    template <class F>
    void feed_each(ByteView bytes, F&& on_packet);

private:
    // The body length a packet header at `p` announces, or nothing (and bad) when out of bounds.
    std::optional<std::size_t> length_at(const std::uint8_t* p);

    Bytes buf_;
    std::size_t start_ = 0;
    bool bad_ = false;
};

template <class F>
void Framer::feed_each(ByteView bytes, F&& on_packet) {
    while (auto body = next()) on_packet(*body);
    if (bad_) return;
    if (buffered() > 0) {
        // Complete the packet begun before, from the front of `bytes`.
        const std::size_t head = std::min<std::size_t>(bytes.size(), buffered() < 4 ? 4 - buffered() : 0);
        buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
        bytes = bytes.subspan(head);
        if (buffered() < 4) return;
        auto n = length_at(buf_.data() + start_);
        if (!n) return;
        const std::size_t take = std::min(bytes.size(), 4 + *n - buffered());
        buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (buffered() < 4 + *n) return;
        on_packet(ByteView(buf_.data() + start_ + 4, *n));
        buf_.clear();
        start_ = 0;
    }
    while (bytes.size() >= 4) {
        auto n = length_at(bytes.data());
        if (!n) return;
        if (bytes.size() - 4 < *n) break;
        on_packet(bytes.subspan(4, *n));
        bytes = bytes.subspan(4 + *n);
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

}  // namespace olvex::proto
