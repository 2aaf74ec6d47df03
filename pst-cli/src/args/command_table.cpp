/*
 * Constant option arrays, one for each command that has options of its own, feed the rows of
 * kCommands through spans, and the lookups at the end scan these arrays. The entries returned
 * point into the arrays, so they stay valid for the whole run. Row order matters beyond the help
 * screens: the parser walks a command's options in this order and names the first required one
 * that is missing.
 */
#include "kelvane/pst-cli/command_table.hpp"

#include <array>

namespace kelvane {
namespace {

// Split and repair spell the same codes out again because their footers begin with a line of their
// own, and inspect leaves out 4, which its branch never returns. A change to the codes has to
// reach all four texts.
constexpr std::string_view kExitCodesAll = "exit codes: 0 passed, 3 passed with warnings, 4 incomplete, 1 failed, 2 usage";

// The array length must equal the number of rows. Too small a length does not compile; too large a
// one leaves an entry with an empty name, which the argument "--=x" would match.
constexpr std::array<OptionSpec, 4> kImportOptions{{
    {"out", "the PST to create (must not exist)", "NEW.pst", true},
    {"name", "store display name (default: file name)", "NAME", false},
    {"import-time", "creation time stamped on messages (default: now)", "UNIX-SECONDS", false},
    {"dry-run", "import and verify in memory; write nothing", std::nullopt, false},
}};

// None of by, max-size and max-items is marked required, so the parser accepts a split without
// them; the rule that one is needed stands here only as footer text. The words in the placeholder
// for by are a separate copy of kByWords.
constexpr std::array<OptionSpec, 7> kSplitOptions{{
    {"out", "directory for the parts and the manifest", "DIR", true},
    {"name", "part file prefix (default: source name)", "PREFIX", false},
    {"by", "grouping", "year|month|folder", false},
    {"max-size", "bytes per part file (1024-based units)", "N[K|M|G]", false},
    {"max-items", "messages per part", "N", false},
    {"utc-offset", "offset for year/month boundaries", "+HH:MM", false},
    {"dry-run", "plan only (--max-size measures parts in temporary scratch files); nothing in DIR", std::nullopt, false},
}};

// With both out and folders missing, the refusal is "--out is required", since out comes first.
constexpr std::array<OptionSpec, 5> kMergeOptions{{
    {"out", "the PST to create (must not exist)", "NEW.pst", true},
    {"folders", "same paths become one folder, or one top folder per later input", "merge|separate", true},
    {"on-error", "an unusable input stops the merge (default) or is skipped", "stop|skip", false},
    {"name", "store display name (default: the first input's)", "NAME", false},
    {"dry-run", "write the store into a temporary scratch file (gone when closed) and reconcile it; nothing at --out", std::nullopt, false},
}};

// Only mode is required; leaving out the value of out is a valid request for a report alone.
constexpr std::array<OptionSpec, 4> kDedupOptions{{
    {"mode", "what counts as a duplicate", "exact|content", true},
    {"scope", "within one folder (default) or across the store", "folder|store", false},
    {"out", "write a deduplicated copy (without it: report only)", "NEW.pst", false},
    {"dry-run", "report only, even with --out", std::nullopt, false},
}};

constexpr std::array<OptionSpec, 2> kRepairOptions{{
    {"out", "write the recovered copy (without it: scan only)", "NEW.pst", false},
    {"dry-run", "scan only, even with --out", std::nullopt, false},
}};

// There is no dry-run row, so the parser refuses "export --dry-run" as an unknown option.
constexpr std::array<OptionSpec, 2> kExportOptions{{
    {"format", "one .eml per message, one .mbox per folder, or one Outlook .msg per message", "eml|mbox|msg", true},
    {"out", "the new archive", "ARCHIVE.zip", true},
}};

// The parser checks required options without looking at flags, so out must be given even for a dry
// run.
constexpr std::array<OptionSpec, 2> kConvertOptions{{
    {"out", "the new PST", "NEW.pst", true},
    {"dry-run", "write the store into a temporary scratch file (gone when closed) and reconcile it; nothing at --out", std::nullopt, false},
}};

// These names must differ from every command's own options, because the parser looks there first
// and an equal name would hide the global one.
constexpr std::array<OptionSpec, 3> kGlobalOptions{{
    {"json", "print the report as JSON on stdout (nothing else goes to stdout)", std::nullopt, false},
    {"progress", "print progress lines on stderr", std::nullopt, false},
    {"help", "show this help", std::nullopt, false},
}};

// The empty braces in the inspect row mean no options of its own, so it takes just the global
// flags. The two numbers bound the positionals inclusively: merge with one input has 1 < 2 and is
// refused with "missing INPUT.pst".
constexpr std::array<CommandSpec, 8> kCommands{{
    {"inspect", "Verify a PST read-only and summarize it (report schema 1).", "FILE.pst", 1, 1, {},
     "Nothing is written. exit codes: 0 passed, 3 passed with warnings, 1 failed, 2 usage", commands::run_inspect},
    {"import", "Convert EML files, MBOX files, Outlook .msg files and directories into a new PST "
     "(docs/IMPORT_MAPPING.md).", "INPUT", 1,
     kNoPositionalBound, kImportOptions, kExitCodesAll, commands::run_import},
    {"split", "Split a PST into verified parts (docs/SPLIT.md).", "SOURCE.pst", 1, 1, kSplitOptions,
     "At least one of --by, --max-size, --max-items.\n"
     "exit codes: 0 passed, 3 passed with warnings, 4 incomplete, 1 failed, 2 usage",
     commands::run_split},
    {"merge", "Merge PSTs into one verified PST; the first is the base (docs/MERGE.md).", "INPUT.pst", 2,
     kNoPositionalBound, kMergeOptions, kExitCodesAll, commands::run_merge},
    {"dedup", "Find duplicate messages; with --out write a verified copy without them (docs/DEDUP.md).",
     "SOURCE.pst", 1, 1, kDedupOptions, kExitCodesAll, commands::run_dedup},
    {"repair", "Scan a damaged PST; with --out recover verified items into a new PST (docs/REPAIR.md).",
     "DAMAGED.pst", 1, 1, kRepairOptions,
     "Damage found is reported as warnings.\n"
     "exit codes: 0 passed, 3 passed with warnings, 4 incomplete, 1 failed, 2 usage",
     commands::run_repair},
    {"export",
     "Export a PST to EML, MBOX or MSG files in a ZIP archive, every message verified (docs/EXPORT_MAPPING.md, "
     "docs/MSG.md).",
     "SOURCE.pst", 1, 1, kExportOptions, kExitCodesAll, commands::run_export},
    {"convert", "Convert an OST (or a PST) into a new PST, every message reconciled (docs/MERGE.md, Conversion).",
     "SOURCE.ost", 1, 1, kConvertOptions, kExitCodesAll, commands::run_convert},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

std::span<const OptionSpec> global_options() { return kGlobalOptions; }

const CommandSpec* find_command(std::string_view name) {
    for (const CommandSpec& command : kCommands) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// Global options are not searched here; the parser asks find_global_option when this gives null.
const OptionSpec* find_command_option(const CommandSpec& command, std::string_view name) {
    for (const OptionSpec& option : command.options) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

const OptionSpec* find_global_option(std::string_view name) {
    for (const OptionSpec& option : kGlobalOptions) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

}  // namespace kelvane
