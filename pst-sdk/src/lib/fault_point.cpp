/*
 * Keeps the hook in one atomic, so it can be swapped while other threads reach fault points.
 */
#include "kelvane/pst-sdk/fault_point.hpp"

#ifdef KELVANE_FAULT_POINTS
#include <atomic>

namespace kelvane {
namespace {
constinit std::atomic<FaultHook> installed_hook{nullptr};
}  // namespace

FaultHook set_fault_hook(FaultHook hook) { return installed_hook.exchange(hook); }

void fault_point(std::string_view point) {
    // Loaded once, so a removal after the check cannot make this call null.
    if (const FaultHook hook = installed_hook.load()) hook(point);
}

}  // namespace kelvane
#endif
