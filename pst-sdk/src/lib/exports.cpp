// The exported C functions. Each one runs its worker under a catch-all: any
// fault that escapes (an exception of any kind, std::bad_alloc included) is
// answered with status 9 and the PST-E999 reply, whose text is fixed and
// carries nothing of the fault; then the out-pointers are written as for any
// other failure. Nothing escapes into the host.
#include <cstdlib>
#include <cstring>

#include "kelvane.h"
#include "kelvane/pst-cli/run_request.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"
#include "kelvane/pst-sdk/c_result.hpp"
#include "kelvane/pst-sdk/fault_point.hpp"
#include "kelvane/pst-sdk/handle_table.hpp"
#include "kelvane/pst-sdk/viewer_call.hpp"
#include "kelvane/version.hpp"

namespace {

using kelvane::CallResult;

static_assert(std::string_view(KV_VERSION) == kelvane::kLibraryVersion);

// Either a worker's result or the fact that a fault was caught; the reply of
// a fault is the prepared one, so reporting it cannot fault again.
struct Outcome {
    CallResult result;
    bool faulted = false;

    int32_t deliver(char** out_json) noexcept {
        if (faulted) return kelvane::deliver_c_text(kelvane::kStatusInternal, kelvane::internal_error_reply(), out_json);
        return kelvane::deliver_c_result(result, out_json);
    }
};

}  // namespace

extern "C" {

KV_API int32_t kv_open(const char* path, uint64_t* out_handle, char** out_json) {
    Outcome outcome;
    uint64_t handle = 0;
    try {
        auto text = kelvane::read_c_string_arg(path, "path");
        if (!text) {
            outcome.result = std::move(text).error();
        } else if (auto opened = kelvane::open_file_handle(*text); !opened) {
            outcome.result = std::move(opened).error();
        } else {
            handle = opened->handle;
            outcome.result = CallResult{kelvane::kStatusOk, std::move(opened->overview_json)};
        }
    } catch (...) {
        outcome.faulted = true;
    }
    const int32_t status = outcome.deliver(out_json);
    if (status != kelvane::kStatusOk && handle != 0) {
        // Opened, but the overview could not be handed over: the host never
        // learns the handle, so it is dropped again.
        kv_close(handle);
        handle = 0;
    }
    if (out_handle != nullptr) *out_handle = status == kelvane::kStatusOk ? handle : 0;
    return status;
}

KV_API int32_t kv_call(uint64_t handle, const char* request, char** out_json) {
    Outcome outcome;
    try {
        auto text = kelvane::read_c_string_arg(request, "request");
        outcome.result = text ? kelvane::call_viewer_op(handle, *text) : std::move(text).error();
    } catch (...) {
        outcome.faulted = true;
    }
    return outcome.deliver(out_json);
}

KV_API int32_t kv_attachment(uint64_t handle, uint32_t message_nid, uint32_t index, char** out_json,
                             uint8_t** out_bytes, size_t* out_len) {
    std::expected<kelvane::AttachmentData, CallResult> attachment = std::unexpected(CallResult{});
    std::string name;
    bool faulted = false;
    try {
        attachment = kelvane::fetch_attachment(handle, message_nid, index);
        if (attachment) kelvane::append_json_string(name, attachment->file_name);
    } catch (...) {
        faulted = true;
    }
    if (faulted) {
        return kelvane::deliver_attachment(kelvane::kStatusInternal, kelvane::internal_error_reply(),
                                           std::span<const uint8_t>(), out_json, out_bytes, out_len);
    }
    if (!attachment) {
        return kelvane::deliver_attachment(attachment.error().status, attachment.error().text,
                                           std::span<const uint8_t>(), out_json, out_bytes, out_len);
    }
    return kelvane::deliver_attachment(kelvane::kStatusOk, name, std::move(attachment->bytes), out_json, out_bytes,
                                       out_len);
}

KV_API int32_t kv_run(const char* request, char** out_json) {
    Outcome outcome;
    try {
        auto text = kelvane::read_c_string_arg(request, "request");
        if (!text) {
            outcome.result = std::move(text).error();
        } else {
            kelvane::fault_point("run");
            outcome.result = kelvane::run_request(*text, kelvane::kRequestParsePoint);
        }
    } catch (...) {
        outcome.faulted = true;
    }
    return outcome.deliver(out_json);
}

KV_API void kv_close(uint64_t handle) {
    try {
        kelvane::close_file_handle(handle);
    } catch (...) {
        // A fault while closing is caught and ignored: the handle is gone.
    }
}

KV_API void kv_free(char* text) { std::free(text); }

KV_API void kv_free_bytes(uint8_t* bytes, size_t len) {
    if (bytes == nullptr || len == 0) return;
    kelvane::release_attachment_bytes(bytes);
}

KV_API const char* kv_version(void) { return kelvane::kLibraryVersion; }

}  // extern "C"
