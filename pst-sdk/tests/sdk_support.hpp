#pragma once
// What the exported functions' tests share: answers captured and freed, the
// store every table case runs on, and faults armed at a named point.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kelvane.h"
#include "kelvane/pst-sdk/fault_point.hpp"
#include "samples.hpp"
#include "viewer_store.hpp"

namespace kelvane::testing {

struct Answer {
    int32_t status = -1;
    std::optional<std::string> json;  // nullopt: out_json received NULL

    friend bool operator==(const Answer&, const Answer&) = default;
};

inline Answer take(int32_t status, char* json) {
    Answer a{status, json ? std::optional<std::string>(json) : std::nullopt};
    kv_free(json);
    return a;
}

inline Answer call(uint64_t handle, const char* request) {
    char* json = nullptr;
    const int32_t status = kv_call(handle, request, &json);
    return take(status, json);
}

inline Answer open(const std::string& path, uint64_t* handle = nullptr) {
    char* json = nullptr;
    uint64_t h = 12345;
    const int32_t status = kv_open(path.c_str(), &h, &json);
    if (handle) *handle = h;
    return take(status, json);
}

inline std::string error_json(std::string_view code, std::string_view message) {
    return "{\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}}";
}

// Arms a fault at one point for the life of the guard: the point throws
// std::runtime_error, or std::bad_alloc.
enum class FaultKind : uint8_t { Exception, OutOfMemory };

inline std::atomic<const char*>& armed_point() {
    static std::atomic<const char*> point{nullptr};
    return point;
}
inline std::atomic<FaultKind>& armed_kind() {
    static std::atomic<FaultKind> kind{FaultKind::Exception};
    return kind;
}

class ArmedFault {
public:
    ArmedFault(const char* point, FaultKind kind = FaultKind::Exception) {
        armed_kind() = kind;
        armed_point() = point;
        previous_ = set_fault_hook(&hook);
    }
    ~ArmedFault() {
        set_fault_hook(previous_);
        armed_point() = nullptr;
    }
    ArmedFault(const ArmedFault&) = delete;
    ArmedFault& operator=(const ArmedFault&) = delete;

private:
    static void hook(std::string_view point) {
        const char* armed = armed_point();
        if (armed == nullptr || point != armed) return;
        if (armed_kind() == FaultKind::OutOfMemory) throw std::bad_alloc();
        throw std::runtime_error("a fault made on purpose");
    }
    FaultHook previous_ = nullptr;
};

// The store the exported functions' tests open: two folders, one nested, a
// few messages with dates, one message whose node is missing.
struct SdkStore {
    SdkStore()
        : file(build_store(plan(), [this](std::vector<OutputNode>& nodes) {
              nids = message_nids(nodes);
              remove_node(nodes, nids.back());
          })) {}

    static StorePlan plan() {
        auto dated = [](std::string subject, int64_t t, bool read) {
            PlanMessage m = plan_message(std::move(subject), "Sender", read);
            m.delivery_time = filetime_of_unix(t);
            return m;
        };
        PlanFolder inbox{"Inbox", "IPF.Note", {dated("Quarterly report", 1'600'000'000, true),
                                               dated("Lunch", 1'600'000'100, false)}, {}};
        inbox.children.push_back(PlanFolder{"Sub", "IPF.Note", {dated("Nested note", 1'500'000'000, true)}, {}});
        PlanFolder lost{"Lost", "IPF.Note", {dated("will be missing", 1'400'000'000, false)}, {}};
        return viewer_plan({inbox, lost});
    }

    std::vector<NodeId> nids;  // messages in plan order; the last one's node is removed
    TempFile file;
};

}  // namespace kelvane::testing
