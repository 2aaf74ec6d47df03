/*
 * Builds the JSON reply for a failed call, an "error" object holding a code and a message, and
 * pairs it with a status for the caller. The overloads that take a CallError unpack it and end in
 * the same writer, so both forms give the same layout.
 */
#include "kelvane/pst-cli/call_result.hpp"

#include "kelvane/pst-reader/report/json_writer.hpp"

namespace kelvane {

std::string make_error_reply(std::string_view code, std::string_view message) {
    JsonWriter writer(JsonStyle::compact);
    writer.begin_object().key("error").begin_object();
    writer.member_string("code", code).member_string("message", message);
    writer.end_object().end_object();
    return writer.take();
}

// The status is passed through as given; it does not appear in the reply text.
CallResult make_error_result(int32_t status, std::string_view code, std::string_view message) {
    return CallResult{status, make_error_reply(code, message)};
}

std::string make_error_reply(const CallError& error) { return make_error_reply(error.code(), error.to_string()); }

CallResult make_error_result(int32_t status, const CallError& error) {
    return CallResult{status, make_error_reply(error)};
}

}  // namespace kelvane
