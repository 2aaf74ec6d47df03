#pragma once
// Worker of kv_call: one JSON viewer request on an open file.
//
// The request is parsed before the handle is looked up, so a request that is
// not JSON is status 2 on any handle. Keys are read only from an object; any
// other JSON value has none, and fails at "op".
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kelvane/pst-sdk/c_result.hpp"

namespace kelvane {

[[nodiscard]] CallResult call_viewer_op(uint64_t handle, std::string_view request);

// "offset" and "limit": absent or null is `fallback`; a JSON number written
// as a non-negative integer that fits 64 bits is its value; anything else is
// status 2 "{}: expected a whole number".
[[nodiscard]] std::expected<uint64_t, CallResult> read_whole_number_key(const nlohmann::json& request,
                                                                        const char* key, uint64_t fallback);
// "folder" and "nid": present and a whole number below 2^32, else status 2
// "{}: expected a whole number".
[[nodiscard]] std::expected<uint32_t, CallResult> read_nid_key(const nlohmann::json& request, const char* key);
// "query": the string, or the empty text for anything else.
[[nodiscard]] std::string read_query_key(const nlohmann::json& request);

}  // namespace kelvane
