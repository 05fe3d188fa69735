/*
 * Hashes bytes with OpenSSL's one-shot digest call and applies that to whole folder trees, giving
 * sorted maps that can be compared directly.
 */
#include "tests/support/digest.hpp"

#include <openssl/evp.h>

#include "tests/support/temp_dir.hpp"

namespace olvex::test {

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High four bits first: the byte 0xA3 becomes "a3".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::map<std::string, std::string> tree_digests(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    // Links to folders are not followed, but a link to a regular file is hashed by its target's
    // content under the link's own path.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[std::filesystem::relative(e.path(), root).string()] = sha256_hex(read_file(e.path()));
    return out;
}

}  // namespace olvex::test
