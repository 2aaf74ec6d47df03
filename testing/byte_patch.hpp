#pragma once
// Byte patches for test fixtures and damage: testing::put_u8/16/32/64 write a
// little-endian value into a byte range through le.hpp's checked writers (an
// offset outside the range is an InternalFault).
#include <cstddef>
#include <cstdint>
#include <span>

#include "kelvane/pst-format/le.hpp"

namespace kelvane::testing {

inline void put_u8(std::span<uint8_t> b, std::size_t off, uint8_t v) { write_u8(b, off, v); }
inline void put_u16(std::span<uint8_t> b, std::size_t off, uint16_t v) { write_u16_le(b, off, v); }
inline void put_u32(std::span<uint8_t> b, std::size_t off, uint32_t v) { write_u32_le(b, off, v); }
inline void put_u64(std::span<uint8_t> b, std::size_t off, uint64_t v) { write_u64_le(b, off, v); }

}  // namespace kelvane::testing
