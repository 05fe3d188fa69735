#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/api.hpp"
#include "olvex.h"

char* olvex_call(const char* request) noexcept {
    try {
        // Only one byte past the limit is looked at: a longer request is refused all the same, and
        // its length is never measured.
        std::string_view text;
        if (request) text = std::string_view(request, ::strnlen(request, olvex::api::max_request_bytes + 1));
        std::string reply = olvex::api::call(text);
        // The JSON writer escapes every control character, so a reply never holds a NUL.
        if (reply.find('\0') != std::string::npos) return nullptr;
        char* out = static_cast<char*>(std::malloc(reply.size() + 1));
        if (out) std::memcpy(out, reply.c_str(), reply.size() + 1);
        return out;
    } catch (...) {
        return nullptr;
    }
}

void olvex_free(char* reply) noexcept { std::free(reply); }
