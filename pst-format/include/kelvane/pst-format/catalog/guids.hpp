#pragma once
// Property set GUIDs, in the stored byte order (first three groups
// little-endian).
#include <array>
#include <cstdint>

namespace kelvane {

using PropertySetGuid = std::array<uint8_t, 16>;

// PS_MAPI {00020328-0000-0000-C000-000000000046}.
inline constexpr PropertySetGuid kPsMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// PS_PUBLIC_STRINGS {00020329-0000-0000-C000-000000000046}.
inline constexpr PropertySetGuid kPsPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

}  // namespace kelvane
