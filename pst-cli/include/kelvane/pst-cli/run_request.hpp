#pragma once
// Run requests: one whole operation described as a JSON object
//   {"op": COMMAND, "input": PATH | "inputs": [PATHS], OPTION: VALUE, ...}
// is turned into the command line's argument form, checked by the argument
// parser against the command's table entry, and run by the command runner.
// Option keys name the command's options with "_" or "-" between words. A
// flag takes true (given), false or null (not given); a value option takes a
// string or a number (its text), or false or null (not given). A string that
// holds a NUL character ("\u0000": a path would end there when the file is
// opened) is refused, naming its key, before anything runs.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-cli/args.hpp"
#include "kelvane/pst-cli/call_result.hpp"
#include "kelvane/pst-cli/command_table.hpp"
#include "kelvane/pst-cli/request_json.hpp"

namespace kelvane {

// A request turned into arguments: the command's entry and the argument
// vector (options in ascending byte order of their keys as written, then
// "--", then the paths).
struct RequestArgs {
    const CommandSpec* command = nullptr;
    std::vector<std::string> args;
};

struct RunRequest {
    const CommandSpec* command = nullptr;
    ParsedArgs args;
};

// Every refusal is status 2 with code PST-U001; a text the JSON reader
// refuses, whatever it throws, is "invalid request: {}" (request_json.hpp,
// where `hook` is run).
[[nodiscard]] std::expected<RequestArgs, CallResult> build_request_args(std::string_view request,
                                                                       RequestReadHook hook = nullptr);
[[nodiscard]] std::expected<RunRequest, CallResult> parse_run_request(std::string_view request,
                                                                     RequestReadHook hook = nullptr);

// The worker of kv_run: the command's report JSON with its exit code as the
// status, or the usage error reply with status 2.
[[nodiscard]] CallResult run_request(std::string_view request, RequestReadHook hook = nullptr);

}  // namespace kelvane
