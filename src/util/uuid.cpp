/*
 * Draws 16 random bytes, overwrites the version and variant bits, then prints them as hex.
 */
#include "util/uuid.hpp"

#include <fmt/format.h>

#include <random>

namespace korvalen::util {

std::string new_uuid_v4() {
    std::random_device rd;
    unsigned char b[16];
    for (auto& x : b) x = static_cast<unsigned char>(rd());
    // The high nibble becomes 4, so 0xa7 turns into 0x47; byte 8 lands in 0x80-0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += fmt::format("{:02x}", b[i]);
    }
    return s;
}

}  // namespace korvalen::util
