/*
 * Draws sixteen random bytes from libsodium, sets the version and variant bits and writes them as
 * hyphenated hex.
 */
#include "base/uuid.hpp"

#include <sodium.h>

namespace velmont_core::uuid {

std::string new_v4() {
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // Four bits become version 4 and two the variant: 0xFF turns into 0x4F here and 0xBF below.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 15]);
    }
    return out;
}

}  // namespace velmont_core::uuid
