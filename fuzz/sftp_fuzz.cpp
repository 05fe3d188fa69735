// Feeds arbitrary bytes to the SFTP framer (cut at a point taken from the input) and decodes every
// packet it yields the way the client reads replies. Must never crash, hang or read out of bounds.

#include <cstddef>
#include <cstdint>

#include "core/proto/sftp.hpp"

using namespace olvex::proto;

namespace {

void decode(ByteView body) {
    Reader r(body);
    auto type = r.u8();
    if (!type) return;
    if (*type != packet::version && !r.u32()) return;
    switch (*type) {
        case packet::version:
            if (!r.u32()) return;
            while (r.remaining() > 0) {
                if (!r.string() || !r.bytes()) return;
            }
            break;
        case packet::status:
            if (r.u32()) (void)r.string();
            break;
        case packet::handle:
        case packet::data:
            (void)r.bytes();
            break;
        case packet::attrs:
            (void)decode_attrs(r);
            break;
        case packet::name: {
            auto count = r.u32();
            if (!count) return;
            for (std::uint32_t i = 0; i < *count; ++i) {
                if (!r.string() || !r.bytes() || !decode_attrs(r)) return;
            }
            break;
        }
        default:
            (void)r.rest();
    }
    // Whatever decoded must encode again without trouble.
    Writer w(packet::attrs);
    Reader again(body);
    if (auto a = decode_attrs(again)) put_attrs(w, *a);
    (void)w.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ByteView in(data + 1, size - 1);
    const std::size_t cut = in.empty() ? 0 : data[0] % (in.size() + 1);
    Framer f;
    f.feed(in.subspan(0, cut));
    while (auto p = f.next()) decode(*p);
    f.feed(in.subspan(cut));
    while (auto p = f.next()) decode(*p);
    // Every input is also a candidate packet body on its own.
    decode(in);
    return 0;
}
