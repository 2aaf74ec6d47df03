/*
 * Fills the import options from the arguments, then passes the same options and inputs to either
 * the dry run or the real import. A refused import time returns before either starts.
 */
#include <filesystem>

#include "commands/command_branches.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-import/import_identity.hpp"
#include "kelvane/pst-import/import_records.hpp"
#include "kelvane/pst-import/import_run.hpp"

namespace kelvane::commands {

CommandResult run_import(const CommandContext& context) {
    const ParsedArgs& args = context.args;
    ImportOptions options;
    if (auto text = get_option_value(args, "import-time")) {
        KV_TRY_ASSIGN(options.import_time, parse_import_time(*text));
    } else {
        options.import_time = current_import_time();
    }
    const std::string output = context.output.value_or(std::string());
    const auto name = get_option_value(args, "name");
    // The test is for presence, not content: "--name=" gives an empty store name instead of the
    // default.
    options.store_name = name ? std::string(*name) : default_import_store_name(output);
    std::vector<std::filesystem::path> inputs(args.positionals.begin(), args.positionals.end());
    // The identity is derived from the output path and the input paths as given, and a dry run
    // gets the same one.
    options.store_identity = derive_import_store_identity(output, inputs);
    options.crypt_method = 1;
    const Envelope envelope = has_flag(args, "dry-run")
                                  ? run_import_dry_run(args.positionals, output, options, context.limits)
                                  : kelvane::run_import(args.positionals, output, options, context.limits);
    return finish_command_output(envelope);
}

}  // namespace kelvane::commands
