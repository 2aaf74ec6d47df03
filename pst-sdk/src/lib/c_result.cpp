/*
 * Builds failure replies and hands worker results to the C host. Text leaves as a malloc copy.
 * Attachment bytes leave in one of three forms: a malloc copy, the address of one static byte when
 * there are none, or a vector's own buffer, kept in a registry until it is released. Bytes and
 * length are written before the name, and are taken back if handing over the name changes the
 * status.
 */
#include "kelvane/pst-sdk/c_result.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "kelvane/pst-format/le/utf8.hpp"

namespace kelvane {
namespace {

// Built once and then only read, so reporting a fault needs no allocation for the reply itself.
const std::string& internal_reply() {
    static const std::string reply = make_error_reply(CallError::internal(std::string(kInternalErrorMessage)));
    return reply;
}
// Forces the reply to be built while the library loads; built on first use, it could fail just
// when memory has run out.
[[maybe_unused]] const std::string& internal_reply_at_load = internal_reply();

// A non-null address that stands for an empty attachment. It is recognised by address and must
// never reach free().
uint8_t empty_bytes[1] = {0};

// Attachment buffers handed to the host without a copy, by their address.
struct HandedOutBytes {
    std::mutex mutex;
    // Keyed by the vector's data(). Moving a vector keeps its buffer in place, so the key still
    // matches after the move into the map.
    std::unordered_map<const uint8_t*, std::vector<uint8_t>> buffers;
};

HandedOutBytes& handed_out_bytes() {
    // Destroyed when the library is unloaded; buffers the host never freed
    // go then.
    static HandedOutBytes registry;
    return registry;
}

}  // namespace

CallResult make_view_error_result(const ViewError& error) {
    return make_error_result(kStatusFailed, error.code(), error.to_string());
}

CallResult make_serialize_error_result(std::string_view writer_text) {
    return make_error_result(kStatusInternal, CallError::internal(std::string(writer_text)));
}

CallResult make_no_handle_result() { return make_error_result(kStatusNoHandle, CallError::no_handle()); }

std::string_view internal_error_reply() noexcept { return internal_reply_at_load; }

// The null check must come first, because building the view reads up to the terminator. The
// returned view borrows the host's memory and holds only as long as that text does.
std::expected<std::string_view, CallResult> read_c_string_arg(const char* text, const char* name) {
    if (text == nullptr) {
        return std::unexpected(make_error_result(kStatusUsage, CallError::usage(std::string(name) + " is missing (null)")));
    }
    const std::string_view view(text);
    if (!is_valid_utf8(view)) {
        return std::unexpected(make_error_result(kStatusUsage, CallError::usage(std::string(name) + " is not UTF-8")));
    }
    return view;
}

int32_t deliver_c_text(int32_t status, std::string_view text, char** out_json) noexcept {
    if (out_json == nullptr) return status;
    // A C string ends at its first NUL, so the host would read "ab\0c" as "ab". No text is handed
    // over instead, and the status stays as it was.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        *out_json = nullptr;
        return status;
    }
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
        *out_json = nullptr;
        // Ends the recursion: a failed copy is retried once with the internal reply, and if that
        // fails too the host gets the status with a null text.
        if (status == kStatusInternal) return status;
        return deliver_c_text(kStatusInternal, internal_error_reply(), out_json);
    }
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    *out_json = copy;
    return status;
}

}  // namespace kelvane

namespace kelvane {

uint8_t* empty_attachment_bytes() noexcept { return empty_bytes; }

int32_t deliver_attachment(int32_t status, std::string_view name_json, std::span<const uint8_t> bytes,
                           char** out_json, uint8_t** out_bytes, size_t* out_len) noexcept {
    uint8_t* copy = nullptr;
    if (status == kStatusOk && out_bytes != nullptr) {
        // malloc(0) may return null, which would look like running out of memory, so empty data
        // takes the static byte.
        if (bytes.empty()) {
            copy = empty_bytes;
        } else if ((copy = static_cast<uint8_t*>(std::malloc(bytes.size()))) != nullptr) {
            std::memcpy(copy, bytes.data(), bytes.size());
        } else {
            status = kStatusInternal;
            name_json = internal_error_reply();
        }
    }
    const bool ok = status == kStatusOk;
    // The length is reported even when out_bytes is null: 5 bytes with no out_bytes still give a
    // length of 5.
    if (out_len != nullptr) *out_len = ok ? bytes.size() : 0;
    if (out_bytes != nullptr) *out_bytes = ok ? copy : nullptr;
    const int32_t delivered = deliver_c_text(status, name_json, out_json);
    if (delivered != status) {
        // The name could not be handed over: nothing else is either.
        if (out_len != nullptr) *out_len = 0;
        if (out_bytes != nullptr) *out_bytes = nullptr;
        // The copy may be null here, which free() accepts, but the static byte must be spared.
        if (copy != empty_bytes) std::free(copy);
    }
    return delivered;
}

int32_t deliver_attachment(int32_t status, std::string_view name_json, std::vector<uint8_t>&& bytes,
                           char** out_json, uint8_t** out_bytes, size_t* out_len) noexcept {
    // Failures, empty data and a null out_bytes leave nothing to register, so the copying overload
    // handles them.
    if (status != kStatusOk || out_bytes == nullptr || bytes.empty()) {
        return deliver_attachment(status, name_json, std::span<const uint8_t>(bytes), out_json, out_bytes, out_len);
    }
    // Address and size are read before the move, which leaves the vector without them.
    uint8_t* const data = bytes.data();
    const size_t size = bytes.size();
    HandedOutBytes& registry = handed_out_bytes();
    try {
        std::lock_guard lock(registry.mutex);
        // Registered before the host sees the address, so a release always finds it. Locking or
        // inserting may throw, and this function is noexcept, hence the catch.
        registry.buffers.emplace(data, std::move(bytes));
    } catch (...) {
        return deliver_attachment(kStatusInternal, internal_error_reply(), std::span<const uint8_t>(), out_json,
                                  out_bytes, out_len);
    }
    if (out_len != nullptr) *out_len = size;
    *out_bytes = data;
    const int32_t delivered = deliver_c_text(status, name_json, out_json);
    if (delivered != status) {
        // The name could not be handed over: nothing else is either.
        if (out_len != nullptr) *out_len = 0;
        *out_bytes = nullptr;
        release_attachment_bytes(data);
    }
    return delivered;
}

void release_attachment_bytes(uint8_t* bytes) noexcept {
    if (bytes == nullptr || bytes == empty_bytes) return;
    std::vector<uint8_t> released;
    {
        HandedOutBytes& registry = handed_out_bytes();
        std::lock_guard lock(registry.mutex);
        const auto found = registry.buffers.find(bytes);
        if (found == registry.buffers.end()) {
            // An address that is not registered came from the copying overload's malloc.
            std::free(bytes);
            return;
        }
        released = std::move(found->second);
        registry.buffers.erase(found);
    }
    // `released` goes here, outside the registry's lock.
}

}  // namespace kelvane
