// The FTP reply reader on arbitrary server bytes: line decoding, reply assembly, the refusal
// mapping and the readers of 227, 229 and 257 texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/utf8.hpp"
#include "core/proto/ftp_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    olvex::ftp::ReplyAssembler assembler;
    while (!input.empty()) {
        auto lf = input.find('\n');
        auto raw = input.substr(0, lf == std::string_view::npos ? input.size() : lf + 1);
        input.remove_prefix(raw.size());
        std::string line = olvex::ftp::decode_line(raw);
        // Whatever the bytes, the text is valid UTF-8 without a line end.
        if (!olvex::utf8::is_valid(line) || (!line.empty() && (line.back() == '\n' || line.back() == '\r')))
            std::abort();
        auto step = assembler.feed(std::move(line));
        if (!step) {
            assembler = olvex::ftp::ReplyAssembler();
            continue;
        }
        if (*step != olvex::ftp::ReplyAssembler::Step::Done) continue;
        olvex::ftp::Reply reply = assembler.take();
        if (reply.lines.empty() || reply.code > 999) std::abort();
        std::string text = reply.text();
        (void)olvex::ftp::reply_error(reply);
        (void)olvex::ftp::parse_epsv(text);
        (void)olvex::ftp::parse_pasv(text);
        (void)olvex::ftp::parse_quoted(text);
        (void)olvex::ftp::first_mlst_entry(reply.lines);
    }
    return 0;
}
