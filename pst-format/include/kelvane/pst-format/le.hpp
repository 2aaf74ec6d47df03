#pragma once
// Little-endian readers and writers.
//
// The checked forms work over byte ranges whose size the caller has already
// proven: an offset that reaches past the range is a programming fault
// (InternalFault), never a statement about the file. The load_/store_ forms
// take a raw pointer and check nothing; they are for inner loops whose bounds
// were proven once for the whole loop. append_ grows a vector.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace kelvane {

namespace detail {
[[noreturn]] void le_read_out_of_range(std::size_t offset, std::size_t width, std::size_t size);

inline void le_check(std::size_t size, std::size_t offset, std::size_t width) {
    if (offset > size || width > size - offset) le_read_out_of_range(offset, width, size);
}
}  // namespace detail

// Unchecked loads and stores.
[[nodiscard]] inline uint16_t load_u16_le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
[[nodiscard]] inline uint32_t load_u32_le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
[[nodiscard]] inline uint64_t load_u64_le(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline void store_u16_le(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32_le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_u64_le(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Checked reads.
[[nodiscard]] inline uint8_t read_u8(std::span<const uint8_t> bytes, std::size_t offset) {
    detail::le_check(bytes.size(), offset, 1);
    return bytes[offset];
}
[[nodiscard]] inline uint16_t read_u16_le(std::span<const uint8_t> bytes, std::size_t offset) {
    detail::le_check(bytes.size(), offset, 2);
    return load_u16_le(bytes.data() + offset);
}
[[nodiscard]] inline uint32_t read_u32_le(std::span<const uint8_t> bytes, std::size_t offset) {
    detail::le_check(bytes.size(), offset, 4);
    return load_u32_le(bytes.data() + offset);
}
[[nodiscard]] inline uint64_t read_u64_le(std::span<const uint8_t> bytes, std::size_t offset) {
    detail::le_check(bytes.size(), offset, 8);
    return load_u64_le(bytes.data() + offset);
}

// Checked writes into a range of fixed size.
inline void write_u8(std::span<uint8_t> bytes, std::size_t offset, uint8_t v) {
    detail::le_check(bytes.size(), offset, 1);
    bytes[offset] = v;
}
inline void write_u16_le(std::span<uint8_t> bytes, std::size_t offset, uint16_t v) {
    detail::le_check(bytes.size(), offset, 2);
    store_u16_le(bytes.data() + offset, v);
}
inline void write_u32_le(std::span<uint8_t> bytes, std::size_t offset, uint32_t v) {
    detail::le_check(bytes.size(), offset, 4);
    store_u32_le(bytes.data() + offset, v);
}
inline void write_u64_le(std::span<uint8_t> bytes, std::size_t offset, uint64_t v) {
    detail::le_check(bytes.size(), offset, 8);
    store_u64_le(bytes.data() + offset, v);
}

// Appends to a growing buffer.
inline void append_u16_le(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void append_u32_le(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void append_u64_le(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A value as its own little-endian bytes.
[[nodiscard]] inline std::vector<uint8_t> u32_le_bytes(uint32_t v) {
    std::vector<uint8_t> out;
    append_u32_le(out, v);
    return out;
}
[[nodiscard]] inline std::vector<uint8_t> u64_le_bytes(uint64_t v) {
    std::vector<uint8_t> out;
    append_u64_le(out, v);
    return out;
}

}  // namespace kelvane
