// What both sides of the file interface share: the names of temporary files.
#include "files.hpp"

#include <sodium.h>

#include <cstring>

namespace platform {
namespace {

// Makes the names of temporary files and recognises them again; both functions build on these two
// constants, so a suffix made by one keeps passing the other's test.
constexpr std::size_t hex_digits = 16;
constexpr char tmp_extension[] = ".tmp";

}  // namespace

std::string temporary_suffix() {
    // Each byte gives two digits, 8 bytes for 16, so `hex_digits` must stay even.
    unsigned char raw[hex_digits / 2];
    randombytes_buf(raw, sizeof raw);
    static const char digits[] = "0123456789abcdef";
    std::string out = ".";
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + tmp_extension;
}

bool is_temporary_of(const char* entry, const std::string& base) {
    const std::size_t extension_size = sizeof(tmp_extension) - 1;
    // For "secret.json" this is 11 + 1 + 16 + 4 = 32; the exact length also keeps the fixed
    // offsets below inside `entry`.
    if (std::strlen(entry) != base.size() + 1 + hex_digits + extension_size) return false;
    if (base.compare(0, base.size(), entry, base.size()) != 0 || entry[base.size()] != '.') return false;
    const char* digits = entry + base.size() + 1;
    // Lower case only, as `temporary_suffix` writes them.
    for (std::size_t i = 0; i < hex_digits; ++i)
        if (!((digits[i] >= '0' && digits[i] <= '9') || (digits[i] >= 'a' && digits[i] <= 'f'))) return false;
    return std::strcmp(digits + hex_digits, tmp_extension) == 0;
}

}  // namespace platform
