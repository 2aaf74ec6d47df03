#include "kelvane/pst-cli/request_json.hpp"

namespace kelvane {

std::expected<nlohmann::json, std::string> read_request_json(std::string_view text, RequestReadHook hook) {
    try {
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end());
        if (hook != nullptr) hook();
        return value;
    } catch (const nlohmann::json::exception& error) {
        // parse_error for bad syntax, out_of_range for a number beyond a
        // double (1e400); the other kinds are caught the same way.
        return std::unexpected(describe_json_error(error));
    }
}

std::string describe_json_error(const nlohmann::json::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        if (const size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace kelvane
