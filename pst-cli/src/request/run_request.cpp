#include "kelvane/pst-cli/run_request.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kelvane/pst-cli/command_runner.hpp"
#include "kelvane/pst-cli/request_json.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-reader/report/json_writer.hpp"

namespace kelvane {
namespace {

using Json = nlohmann::json;

// Status 2, the status of every refusal of a request.
CallResult usage_error(std::string_view message) { return make_error_result(2, CallError::usage(std::string(message))); }

CallResult command_usage_error(const CommandSpec& command, std::string_view message) {
    return usage_error(fmt::format("{}: {}", command.name, message));
}

// JSON can carry a NUL character ("\u0000"); no path or argument can.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::string command_names() {
    std::string names;
    for (const CommandSpec& command : command_table()) {
        if (!names.empty()) names += ", ";
        names += command.name;
    }
    return names;
}

// The text of a number as the JSON writer lays it out. A whole number that
// fits 64 bits is plain decimal; the JSON number -0 is the negative zero.
std::string number_text(const Json& value) {
    if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        // The reader gives non-negative whole numbers as unsigned, so a signed
        // zero can only come from "-0".
        if (v == 0) return format_json_number(-0.0);
        return std::to_string(v);
    }
    return format_json_number(value.get<double>());
}

// Adds the elements of one option key and its value, or gives the message.
std::expected<void, std::string> add_option(const CommandSpec& command, const std::string& key, const Json& value,
                                            std::vector<std::string>& args) {
    std::string name = key;
    std::ranges::replace(name, '_', '-');
    // Only the command's own options can be named: the global ones belong to
    // the command line, and an empty name, one holding "=", or one naming no
    // option would change how the argument vector reads.
    const OptionSpec* option = find_command_option(command, name);
    if (option == nullptr) return std::unexpected(fmt::format("unknown option {}", key));
    if (value.is_array() || value.is_object()) {
        return std::unexpected(fmt::format("{}: expected a string, number or true/false", key));
    }
    if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return {};
    const std::string element = fmt::format("--{}", option->name);
    if (!option->takes_value()) {
        if (!value.is_boolean()) {
            return std::unexpected(fmt::format("{}: expected true, false or null (--{} is a flag)", key, option->name));
        }
        args.push_back(element);
        return {};
    }
    if (value.is_boolean()) {
        return std::unexpected(
            fmt::format("{}: expected a string or a number (--{} {})", key, option->name, *option->placeholder));
    }
    std::string text = value.is_string() ? value.get<std::string>() : number_text(value);
    if (holds_nul(text)) return std::unexpected(CallError::nul_in_text(key).to_string());
    args.push_back(element);
    args.push_back(std::move(text));
    return {};
}

}  // namespace

std::expected<RequestArgs, CallResult> build_request_args(std::string_view request, RequestReadHook hook) {
    auto read = read_request_json(request, hook);
    if (!read) return std::unexpected(usage_error(fmt::format("invalid request: {}", read.error())));
    const Json root = std::move(*read);
    if (!root.is_object()) return std::unexpected(usage_error("the request must be a JSON object"));

    const auto op = root.find("op");
    const CommandSpec* command = nullptr;
    if (op != root.end() && op->is_string()) command = find_command(op->get_ref<const std::string&>());
    if (command == nullptr) return std::unexpected(usage_error(fmt::format("op must be one of: {}", command_names())));

    RequestArgs out{command, {}};
    // The object's keys iterate in ascending byte order, as written.
    for (const auto& [key, value] : root.items()) {
        if (key == "op" || key == "input" || key == "inputs") continue;
        if (auto added = add_option(*command, key, value, out.args); !added) {
            return std::unexpected(command_usage_error(*command, added.error()));
        }
    }
    out.args.emplace_back("--");

    constexpr std::string_view kPositionals = "give input (one path) or inputs (a list of paths)";
    const auto input = root.find("input");
    const auto inputs = root.find("inputs");
    if (input != root.end()) {
        if (inputs != root.end() || !input->is_string()) {
            return std::unexpected(command_usage_error(*command, kPositionals));
        }
        if (holds_nul(input->get_ref<const std::string&>())) {
            return std::unexpected(command_usage_error(*command, CallError::nul_in_text("input").to_string()));
        }
        out.args.push_back(input->get<std::string>());
    } else if (inputs != root.end()) {
        if (!inputs->is_array()) return std::unexpected(command_usage_error(*command, kPositionals));
        for (const Json& path : *inputs) {
            if (!path.is_string()) return std::unexpected(command_usage_error(*command, "inputs: expected file paths"));
            if (holds_nul(path.get_ref<const std::string&>())) {
                return std::unexpected(command_usage_error(*command, CallError::nul_in_text("inputs").to_string()));
            }
            out.args.push_back(path.get<std::string>());
        }
    }
    return out;
}

std::expected<RunRequest, CallResult> parse_run_request(std::string_view request, RequestReadHook hook) {
    KV_TRY_ASSIGN(const auto built, build_request_args(request, hook));
    auto parsed = parse_command_args(*built.command, built.args);
    if (!parsed) return std::unexpected(command_usage_error(*built.command, parsed.error()));
    return RunRequest{built.command, std::move(*parsed)};
}

CallResult run_request(std::string_view request, RequestReadHook hook) {
    auto parsed = parse_run_request(request, hook);
    if (!parsed) return std::move(parsed).error();
    auto output = run_command(parsed->command->name, parsed->args);
    if (!output) return command_usage_error(*parsed->command, output.error());
    return CallResult{output->exit_code, std::move(output->json)};
}

}  // namespace kelvane
