#pragma once
// Time stamps of compound-file directory entries: FILETIME values (100 ns
// units since 1601-01-01 UTC); zero means "not set".
#include <cstdint>

namespace kelvane {

// 1970-01-01 00:00:00 UTC as a FILETIME.
inline constexpr uint64_t kFiletimeUnixEpoch = 0x019DB1DED53E8000ull;

}  // namespace kelvane
