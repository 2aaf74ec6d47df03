// make_sample_store PATH: builds a small sample store (a few folders, one of
// them nested and one with a non-ASCII name, messages with plain and HTML
// bodies, To/Cc/Bcc recipients, an attachment of a few hundred kilobytes, an
// inline image, Internet headers, read and unread messages, non-ASCII
// subjects) and stores it at PATH through the output storage: written under
// PATH.partial, forced to disk, read back and inspected, then committed
// without replacing. An existing file is never replaced, and a run that fails
// or is killed leaves nothing under PATH.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-format/le/display_escape.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"
#include "kelvane/pst-writer/pst_output.hpp"
#include "kelvane/pst-writer/store/store_node_stream.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"
#include "plan_fixtures.hpp"
#include "tool_args.hpp"

using namespace kelvane;

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "make_sample_store: %s\n", escape_display_text(text).c_str());
    return 1;
}

// Writes the store into the partial file as it is built, syncs, reads back
// and inspects it, then commits it; on a failure before the commit the
// partial file is removed (it holds nothing proven), and the reason given.
// Nothing but the partial file holds the whole store.
std::string store_plan(const OutputLocation& at, const std::string& shown, const StorePlan& plan, uint64_t& length) {
    const auto write = [&](OutputFile file) -> std::expected<PartialWritten, std::string> {
        auto written = write_store_file(plan, std::move(file), default_pool_workers());
        if (!written) return std::unexpected(written.error().to_string());
        length = written->length;
        return PartialWritten{std::move(written->file), written->length};
    };
    const auto read_back = [&](const InputFile& input) -> std::expected<void, std::string> {
        if (input.size() != length) {
            return std::unexpected(shown + ": the written file does not read back as written");
        }
        return {};
    };
    OutputProof proof;
    proof.hash = false;
    proof.inspected_as = shown;
    auto stored = write_prove_commit<std::string>(at.directory, at.name, proof, write, read_back,
                                                  NoOutputCheck<std::string>{});
    if (stored) return {};
    OutputFailure<std::string> failure = std::move(stored).error();
    switch (failure.step) {
        case OutputStep::create:
        case OutputStep::sync: return io_error_to_writer_error(shown, *failure.io_error()).to_string();
        case OutputStep::write: return *failure.own_error();
        case OutputStep::commit:
            // The data stays under the .partial name for the user to look at.
            return NdbWriteError::io(shown, display_io_error(*failure.io_error())).to_string();
        default: break;
    }
    remove_partial_file(at.directory, at.name);
    if (const std::string* own = failure.own_error()) return *own;
    if (const InspectReport* report = failure.inspection()) {
        return shown + ": the written file does not pass inspection: " +
               (!report->errors.empty()     ? report->errors.front().message
                : !report->warnings.empty() ? report->warnings.front().message
                                            : std::string("unknown"));
    }
    return shown + ": cannot reopen the written file: " + display_io_error(*failure.io_error());
}

}  // namespace

int main(int argc, char** argv) {
    const tools::PathArgument argument = tools::take_path_argument(argc, argv, "make_sample_store PATH");
    if (!argument.path) return argument.exit_code;
    const std::string path = *argument.path;
    try {
        const std::optional<OutputLocation> location = split_new_file_path(path);
        if (!location) return fail(display_joined_path("", path) + ": not a file name");
        const OutputLocation& at = *location;
        const std::string shown = display_joined_path(at.directory, at.name);
        if (check_output_exists(at.directory, at.name)) {
            return fail(shown + " already exists (or " + shown + ".partial does); nothing was written");
        }
        const StorePlan plan = kelvane::testing::sample_plan();
        uint64_t length = 0;
        if (const std::string failure = store_plan(at, shown, plan, length); !failure.empty()) return fail(failure);
        std::printf("wrote %s (%llu bytes)\n", escape_display_text(shown).c_str(), static_cast<unsigned long long>(length));
        return 0;
    } catch (const std::exception& e) {
        return fail(std::string("internal fault: ") + e.what());
    }
}
