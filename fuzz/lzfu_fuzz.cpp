// libFuzzer target: the input as a PidTagRtfCompressed value. The decoder is
// run with the standard output limit and with a tight one. A result may never
// exceed RAWSIZE, the limit, or eight bytes per data byte (the most a control
// byte and eight 17-byte references can give); a stored ("MELA") result is a
// prefix of the data; the tight limit either gives the same result or
// refuses one longer than itself. Any input may be refused; none may crash,
// hang or take memory beyond that.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "kelvane/pst-export/lzfu/lzfu.hpp"

namespace {

uint32_t u32_at(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> value(data, size);
    const auto full = kelvane::decompress_lzfu(value);
    if (size < 16) {
        if (full) __builtin_trap();
        return 0;
    }
    const uint64_t comp_size = u32_at(data);
    const uint32_t raw_size = u32_at(data + 4);
    const uint32_t comp_type = u32_at(data + 8);
    const uint64_t end = std::min<uint64_t>(size, comp_size + 4);
    const uint64_t data_bytes = end >= 16 ? end - 16 : 0;
    if (full) {
        if (comp_size < 12) __builtin_trap();
        if (full->size() > raw_size || full->size() > 8 * data_bytes) __builtin_trap();
        if (comp_type == 0x414C454D && (full->size() > data_bytes ||
                                        (!full->empty() && std::memcmp(full->data(), data + 16, full->size()) != 0))) {
            __builtin_trap();
        }
    }

    const uint64_t tight = 64;
    const auto limited = kelvane::decompress_lzfu(value, tight);
    if (limited) {
        if (!full || *limited != *full || limited->size() > tight) __builtin_trap();
    } else if (full && full->size() <= tight) {
        __builtin_trap();
    }
    return 0;
}
