/*
 * Renders a usage refusal as one line of JSON, its keys in the order they are set.
 */
#include "kelvane/pst-cli/usage_reply.hpp"

#include <nlohmann/json.hpp>

#include "kelvane/pst-cli/call_error.hpp"

namespace kelvane {

std::string render_usage_json(std::string_view message) {
    nlohmann::ordered_json reply;
    reply["status"] = "usage";
    reply["code"] = CallError::usage({}).code();
    reply["message"] = message;
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw on a message
    // that quotes such an argument.
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace kelvane
