#pragma once
// The result of every worker behind a status-returning exported function: the
// status the export returns and one text, the result JSON or an error reply.
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvane/pst-cli/call_error.hpp"

namespace kelvane {

struct CallResult {
    int32_t status = 0;
    std::string text;  // UTF-8 JSON

    friend bool operator==(const CallResult&, const CallResult&) = default;
};

// The compact error reply {"error":{"code":...,"message":...}}.
[[nodiscard]] std::string make_error_reply(std::string_view code, std::string_view message);

// A CallResult with `status` and the error reply of `code` and `message`.
[[nodiscard]] CallResult make_error_result(int32_t status, std::string_view code, std::string_view message);

// The error reply and the CallResult of a call error: its code and its text.
[[nodiscard]] std::string make_error_reply(const CallError& error);
[[nodiscard]] CallResult make_error_result(int32_t status, const CallError& error);

}  // namespace kelvane
