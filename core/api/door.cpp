#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/api.hpp"
#include "olvex.h"

char* olvex_call(const char* request) noexcept {
    try {
        std::string reply = olvex::api::call(request ? std::string_view(request) : std::string_view());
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
