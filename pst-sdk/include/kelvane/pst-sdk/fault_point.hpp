#pragma once
// Fault points: named places inside the workers of the exports where a test
// build can make an internal fault happen on purpose (by installing a hook
// that throws), to prove that the exports answer it with status 9 and that
// locks and state survive it. The hook is process-wide. Without
// KELVANE_FAULT_POINTS (builds without tests) the points compile to nothing.
#include <string_view>

namespace kelvane {

// Called with the point's name: "open" (a store opened, its handle not yet
// taken), "call" and "attachment" (with the file's lock held), "run",
// "close" (the handle removed), "parse" (inside the reading of a kv_call or
// kv_run request's JSON, where the JSON reader's exceptions are caught).
using FaultHook = void (*)(std::string_view point);

#ifdef KELVANE_FAULT_POINTS
// Installs `hook` (nullptr removes it) and returns the previous one.
FaultHook set_fault_hook(FaultHook hook);
void fault_point(std::string_view point);
// The point "parse", as the request reader's hook.
inline void request_parse_point() { fault_point("parse"); }
inline constexpr void (*kRequestParsePoint)() = &request_parse_point;
#else
inline void fault_point(std::string_view) {}
inline constexpr void (*kRequestParsePoint)() = nullptr;
#endif

}  // namespace kelvane
