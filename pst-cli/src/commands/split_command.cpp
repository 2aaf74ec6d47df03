/*
 * Checks the split options one by one, gathers them into a policy and runs the split on the
 * source. The first bad value returns its refusal before the split starts, and the report is built
 * from the same options as the run.
 */
#include "commands/command_branches.hpp"
#include "kelvane/pst-cli/option_values.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-split/split_report.hpp"
#include "kelvane/pst-split/split_run.hpp"

namespace kelvane::commands {

CommandResult run_split(const CommandContext& context) {
    const ParsedArgs& args = context.args;
    KV_TRY_ASSIGN(const auto grouping, parse_choice_option(args, "by", kByWords, 0));
    // Left empty when the option is absent, which is how the policy tells no given size from a
    // size of 0.
    std::optional<uint64_t> max_bytes;
    if (auto text = get_option_value(args, "max-size")) {
        max_bytes = parse_size_option(*text);
        // Text that is present but unreadable is refused here; passed on, the empty value would
        // look like an absent option.
        if (!max_bytes) return std::unexpected(size_refusal(*text));
    }
    std::optional<uint64_t> max_items;
    if (auto text = get_option_value(args, "max-items")) {
        max_items = parse_unsigned_decimal(*text);
        if (!max_items) return std::unexpected(count_refusal(*text));
    }
    // Minutes, so "+02:00" gives 120; without the option the offset is 0.
    int32_t utc_offset_minutes = 0;
    if (auto text = get_option_value(args, "utc-offset")) {
        auto minutes = parse_utc_offset_option(*text);
        if (!minutes) return std::unexpected(utc_offset_refusal(*text));
        utc_offset_minutes = *minutes;
    }

    SplitOptions options;
    options.policy = SplitPolicy{max_bytes, max_items, utc_offset_minutes, static_cast<Grouping>(grouping)};
    options.out_dir = context.output.value_or(std::string());
    if (auto name = get_option_value(args, "name")) options.name = std::string(*name);
    options.limits = context.limits;
    options.dry_run = has_flag(args, "dry-run");
    const SplitOutcome outcome = kelvane::run_split(context.source, options);
    return finish_command_output(report_split(context.source, options, outcome));
}

}  // namespace kelvane::commands
