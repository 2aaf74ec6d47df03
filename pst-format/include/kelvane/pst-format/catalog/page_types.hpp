#pragma once
// Page types of the page trailer ([MS-PST] 2.2.2.7.1) and heap signatures.
#include <cstdint>

namespace kelvane {

inline constexpr uint8_t kPageTypeBlockBTree = 0x80;
inline constexpr uint8_t kPageTypeNodeBTree = 0x81;
inline constexpr uint8_t kPageTypeFMap = 0x82;
inline constexpr uint8_t kPageTypePMap = 0x83;
inline constexpr uint8_t kPageTypeAMap = 0x84;
inline constexpr uint8_t kPageTypeFPMap = 0x85;
inline constexpr uint8_t kPageTypeDList = 0x86;

// The heap-on-node signature and the client signatures of its three kinds
// ([MS-PST] 2.3.1.2).
inline constexpr uint8_t kHeapSignature = 0xEC;
inline constexpr uint8_t kHeapClientBth = 0xB5;
inline constexpr uint8_t kHeapClientPropertyContext = 0xBC;
inline constexpr uint8_t kHeapClientTableContext = 0x7C;

}  // namespace kelvane
