#pragma once
// The one reading of request texts, for run requests (kv_run) and viewer
// requests (kv_call). Whatever the JSON reader throws while it reads the text
// (a syntax error, a number too large for a double, any other of its
// exceptions) is a fault of the request: the caller answers it as a usage
// error "invalid request: {}" with the description, never as an internal
// fault.
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvane {

// Called inside the reading, where the reader's exceptions are caught: the
// library's test build makes faults happen there (nullptr: none).
using RequestReadHook = void (*)();

// The text as one JSON value, or the reader's description of its fault.
[[nodiscard]] std::expected<nlohmann::json, std::string> read_request_json(std::string_view text,
                                                                           RequestReadHook hook = nullptr);

// The reader's description of one of its exceptions, without the
// "[json.exception.KIND.ID] " tag in front.
[[nodiscard]] std::string describe_json_error(const nlohmann::json::exception& error);

}  // namespace kelvane
