#include <cstdlib>
#include <cstring>

#include "olvex.h"

char* olvex_call(const char*) noexcept {
    const char reply[] = "{\"ok\":null}";
    char* out = static_cast<char*>(std::malloc(sizeof reply));
    if (out) std::memcpy(out, reply, sizeof reply);
    return out;
}

void olvex_free(char* reply) noexcept { std::free(reply); }
