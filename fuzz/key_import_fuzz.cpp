// Feeds arbitrary bytes to the private key importer as a pasted key text, without a passphrase or
// with a fixed one (the first byte picks). Must never crash, hang or leak; every key the importer
// opens gives a public line of one line; no error text ever shows the passphrase.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/ssh/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // One import per input: a key may rightly cost seconds of key derivation.
    static const std::string secret = "fuzz-Passphrase-7f3e";
    std::optional<std::string> passphrase;
    if (data[0] & 1) passphrase = secret;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto line = olvex::keys::public_line(text, passphrase);
    if (line) {
        if (line->find_first_of("\r\n") != std::string::npos) std::abort();
    } else if (line.error().message.find(secret) != std::string::npos &&
               text.find(secret) == std::string_view::npos) {
        std::abort();
    }
    return 0;
}
