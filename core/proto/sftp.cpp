/*
 * Turns SFTP version 3 fields into big-endian bytes and back, and cuts a received stream into
 * packet bodies. Outgoing fields collect in a Writer until finish frames them. Incoming bytes pass
 * through Framer, and a Reader then walks a body field by field, with take checking the bounds
 * before a sized field is touched. Errors come back as Malformed values, which callers pass up
 * unchanged. The attribute functions sit on top of Writer and Reader and must agree on field
 * order.
 */
#include "core/proto/sftp.hpp"

#include <cstring>
#include <limits>

#include "core/base/utf8.hpp"

namespace olvex::proto {

const Malformed Malformed::truncated{"truncated field"};
const Malformed Malformed::overflow{"length overflow"};
const Malformed Malformed::bad_utf8{"string field is not valid UTF-8"};

std::string Malformed::display() const { return std::string("malformed SFTP packet: ") + message; }

Error Malformed::to_error() const { return Error(ErrorKind::Protocol, display()); }

namespace {

// Clamps instead of wrapping: a plain cast would turn a size of 2^32 + 5 into 5, a believable but
// wrong length.
std::uint32_t saturate(std::size_t n) {
    return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(n);
}

// Most significant byte first: 0x0102 with width 4 goes out as 00 00 01 02.
void put_be(Bytes& out, std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller must have made sure that `width` bytes are readable at `p`.
std::uint64_t get_be(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

Writer& Writer::raw(ByteView bytes) {
    body_.insert(body_.end(), bytes.begin(), bytes.end());
    return *this;
}

Writer& Writer::u8(std::uint8_t v) {
    body_.push_back(v);
    return *this;
}

Writer& Writer::u32(std::uint32_t v) {
    put_be(body_, v, 4);
    return *this;
}

Writer& Writer::u64(std::uint64_t v) {
    put_be(body_, v, 8);
    return *this;
}

Writer& Writer::bytes(ByteView bytes) {
    u32(saturate(bytes.size()));
    return raw(bytes);
}

Writer& Writer::string(std::string_view text) {
    return bytes(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes Writer::finish() {
    Bytes out;
    out.reserve(4 + body_.size());
    put_be(out, saturate(body_.size()), 4);
    out.insert(out.end(), body_.begin(), body_.end());
    // The swap also releases the memory, which clear() would not. The constructor's type byte goes
    // too, so later writes would start a body without one.
    Bytes().swap(body_);
    return out;
}

// On failure the position stays where it was.
Decoded<std::size_t> Reader::take(std::size_t n) {
    // Tested before the addition below, which could otherwise wrap to a small number and pass the
    // bounds check.
    if (pos_ > std::numeric_limits<std::size_t>::max() - n) return tl::unexpected(Malformed::overflow);
    if (pos_ + n > data_.size()) return tl::unexpected(Malformed::truncated);
    std::size_t at = pos_;
    pos_ += n;
    return at;
}

Decoded<std::uint8_t> Reader::u8() {
    auto at = take(1);
    if (!at) return tl::unexpected(at.error());
    return data_[*at];
}

Decoded<std::uint32_t> Reader::u32() {
    auto at = take(4);
    if (!at) return tl::unexpected(at.error());
    return static_cast<std::uint32_t>(get_be(data_.data() + *at, 4));
}

Decoded<std::uint64_t> Reader::u64() {
    auto at = take(8);
    if (!at) return tl::unexpected(at.error());
    return get_be(data_.data() + *at, 8);
}

// The view borrows the reader's data. If the length reads but the body is cut, the position stays
// behind the length: 00 00 00 05 followed by three bytes fails with `pos_` advanced by 4.
Decoded<ByteView> Reader::bytes() {
    auto len = u32();
    if (!len) return tl::unexpected(len.error());
    auto at = take(*len);
    if (!at) return tl::unexpected(at.error());
    return data_.subspan(*at, *len);
}

Decoded<std::string> Reader::string() {
    auto b = bytes();
    if (!b) return tl::unexpected(b.error());
    std::string text(reinterpret_cast<const char*>(b->data()), b->size());
    if (!utf8::is_valid(text)) return tl::unexpected(Malformed::bad_utf8);
    return text;
}

ByteView Reader::rest() {
    auto r = data_.subspan(pos_);
    pos_ = data_.size();
    return r;
}

// The flags must announce exactly the fields that follow, in this order, since nothing else marks
// them. With a size and a uid but no gid, flags is 1 and 12 bytes are written.
void put_attrs(Writer& w, const Attrs& a) {
    const bool ids = a.uid && a.gid;
    const bool times = a.atime && a.mtime;
    std::uint32_t flags = 0;
    if (a.size) flags |= attr_flag::size;
    if (ids) flags |= attr_flag::uidgid;
    if (a.permissions) flags |= attr_flag::permissions;
    if (times) flags |= attr_flag::acmodtime;
    w.u32(flags);
    if (a.size) w.u64(*a.size);
    if (ids) w.u32(*a.uid).u32(*a.gid);
    if (a.permissions) w.u32(*a.permissions);
    if (times) w.u32(*a.atime).u32(*a.mtime);
}

Decoded<Attrs> decode_attrs(Reader& r) {
    Attrs a;
    auto flags = r.u32();
    if (!flags) return tl::unexpected(flags.error());
// Leaves the enclosing function at the first failed read; the do/while (0) makes it one statement,
// so it can follow an unbraced if.
#define OLVEX_READ(field, call)                             \
    do {                                                    \
        auto v = r.call();                                  \
        if (!v) return tl::unexpected(v.error());           \
        field = *v;                                         \
    } while (0)
    if (*flags & attr_flag::size) OLVEX_READ(a.size, u64);
    if (*flags & attr_flag::uidgid) {
        OLVEX_READ(a.uid, u32);
        OLVEX_READ(a.gid, u32);
    }
    if (*flags & attr_flag::permissions) OLVEX_READ(a.permissions, u32);
    if (*flags & attr_flag::acmodtime) {
        OLVEX_READ(a.atime, u32);
        OLVEX_READ(a.mtime, u32);
    }
#undef OLVEX_READ
    // The pairs are dropped but must still be read, because in a name list the next entry starts
    // right behind them.
    if (*flags & attr_flag::extended) {
        auto count = r.u32();
        if (!count) return tl::unexpected(count.error());
        // Bounded by the body: every pair takes at least 8 bytes, so a huge count fails fast.
        for (std::uint32_t i = 0; i < *count; ++i) {
            auto type = r.bytes();
            if (!type) return tl::unexpected(type.error());
            auto data = r.bytes();
            if (!data) return tl::unexpected(data.error());
        }
    }
    return a;
}

void Framer::feed(ByteView bytes) {
    if (bad_ || bytes.empty()) return;
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Needs four readable bytes at `p`. A bad length frees `buf_`, so a `p` into it is dangling
// afterwards.
std::optional<std::size_t> Framer::length_at(const std::uint8_t* p) {
    const auto n = static_cast<std::size_t>(get_be(p, 4));
    if (n == 0 || n > max_packet) {
        bad_ = true;
        Bytes().swap(buf_);
        start_ = 0;
        return std::nullopt;
    }
    return n;
}

std::optional<ByteView> Framer::next() {
    if (bad_) return std::nullopt;
    const std::size_t avail = buf_.size() - start_;
    if (avail >= 4) {
        const auto n = static_cast<std::size_t>(get_be(buf_.data() + start_, 4));
        // Checked before waiting for the body, so an absurd length never makes the framer buffer
        // that much.
        if (n == 0 || n > max_packet) {
            bad_ = true;
            Bytes().swap(buf_);
            start_ = 0;
            return std::nullopt;
        }
        // `avail` is at least 4 here, so the subtraction cannot wrap.
        if (avail - 4 >= n) {
            ByteView body(buf_.data() + start_ + 4, n);
            start_ += 4 + n;
            // Returns before the cleanup below, which would invalidate this view; consumed bytes
            // stay in front of `start_` until a later call finds nothing complete.
            return body;
        }
    }
    // Nothing complete: drop what was consumed so a long stream does not grow the buffer.
    if (start_ == buf_.size()) {
        buf_.clear();
        start_ = 0;
    } else if (start_ > max_packet) {
        // Moves the incomplete tail to the front only after more than `max_packet` consumed bytes,
        // so small packets do not each cost a shift.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    return std::nullopt;
}

}  // namespace olvex::proto
