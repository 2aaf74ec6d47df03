#pragma once
// The C boundary's side of CallResult: the status values, the error results
// of the viewer, the argument check of C strings and the hand-over of texts
// to the host.
#include <cstdint>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-cli/call_result.hpp"
#include "kelvane/pst-export/view/view_error.hpp"

namespace kelvane {

inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusFailed = 1;
inline constexpr int32_t kStatusUsage = 2;
inline constexpr int32_t kStatusNoHandle = 6;
inline constexpr int32_t kStatusInternal = 9;

inline constexpr std::string_view kInternalErrorMessage = "internal error in the Kelvane library";

// Status 1 with the error's code and text.
[[nodiscard]] CallResult make_view_error_result(const ViewError& error);
// Status 9, PST-E999, with the JSON writer's own description of its failure.
[[nodiscard]] CallResult make_serialize_error_result(std::string_view writer_text);
// Status 6, PST-U002.
[[nodiscard]] CallResult make_no_handle_result();

// The reply of an internal fault (PST-E999), made once when the library is
// loaded, so that answering a fault needs no allocation beyond the copy
// handed to the host.
[[nodiscard]] std::string_view internal_error_reply() noexcept;

// A C string argument: NULL is "{} is missing (null)", bytes that are not
// UTF-8 "{} is not UTF-8", both status 2 with PST-U001. Borrowed for the call.
[[nodiscard]] std::expected<std::string_view, CallResult> read_c_string_arg(const char* text, const char* name);

// Hands a text to the host: a malloc'ed NUL-terminated copy into *out_json
// (nothing when out_json is NULL; NULL when the text holds a NUL byte).
// Returns `status`, or 9 with the internal error's reply (when that can be
// allocated) when the copy cannot be. Never throws.
int32_t deliver_c_text(int32_t status, std::string_view text, char** out_json) noexcept;
inline int32_t deliver_c_result(const CallResult& result, char** out_json) noexcept {
    return deliver_c_text(result.status, result.text, out_json);
}

// What out_bytes receives for an attachment of no bytes: not NULL, never
// read, and ignored by kv_free_bytes.
[[nodiscard]] uint8_t* empty_attachment_bytes() noexcept;

// Hands a result of kv_attachment to the host: on success the file name as
// one JSON string, the bytes in a malloc'ed buffer of exactly their length
// (the empty-attachment pointer for none) and their count; on any other
// status, or when a copy cannot be allocated (status 9), NULL and 0. Any
// out-pointer may be NULL. out_json is written last. Never throws.
int32_t deliver_attachment(int32_t status, std::string_view name_json, std::span<const uint8_t> bytes,
                           char** out_json, uint8_t** out_bytes, size_t* out_len) noexcept;

// The same, but the host receives the vector's own storage instead of a
// copy, so an attachment is held once: the vector is kept in a registry of
// handed-out buffers until release_attachment_bytes. Never throws.
int32_t deliver_attachment(int32_t status, std::string_view name_json, std::vector<uint8_t>&& bytes,
                           char** out_json, uint8_t** out_bytes, size_t* out_len) noexcept;

// Frees bytes that deliver_attachment handed out (either form); the empty
// attachment's pointer and NULL are ignored. Never throws.
void release_attachment_bytes(uint8_t* bytes) noexcept;

}  // namespace kelvane
