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
#include <string>
#include <vector>

#include "kelvane/pst-format/le/display_escape.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"
#include "plan_fixtures.hpp"
#include "tool_args.hpp"

using namespace kelvane;

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "make_sample_store: %s\n", escape_display_text(text).c_str());
    return 1;
}

// Writes, syncs, reads back and inspects the partial file; on failure the
// partial file is removed when it holds nothing proven, and the reason given.
std::string store_image(const OutputLocation& at, const std::string& shown, const std::vector<uint8_t>& image) {
    auto writer = create_partial_file(at.directory, at.name);
    if (!writer) {
        if (writer.error() == std::errc::file_exists) return NdbWriteError::target_exists(shown).to_string();
        return NdbWriteError::io(shown, display_io_error(writer.error())).to_string();
    }
    if (auto written = write_output_at(*writer, 0, image); !written) {
        remove_partial_file(at.directory, at.name);
        return NdbWriteError::io(shown, display_io_error(written.error())).to_string();
    }
    if (auto synced = sync_output_file(std::move(*writer)); !synced) {
        remove_partial_file(at.directory, at.name);
        return NdbWriteError::io(shown, display_io_error(synced.error())).to_string();
    }
    std::string problem;
    {
        auto input = open_partial_for_reading(at.directory, at.name);
        if (!input) {
            problem = "cannot reopen the written file: " + display_io_error(input.error());
        } else {
            std::vector<uint8_t> back(input->size());
            if (back.size() != image.size() || !read_file_exact_at(*input, 0, back) || back != image) {
                problem = "the written file does not read back as written";
            } else if (const InspectReport report = inspect_pst(shown, *input, standard_reader_limits());
                       report.status != InspectStatus::passed) {
                problem = "the written file does not pass inspection: " +
                          (report.errors.empty() ? report.warnings.front().message : report.errors.front().message);
            }
        }
    }
    if (!problem.empty()) {
        remove_partial_file(at.directory, at.name);
        return shown + ": " + problem;
    }
    if (auto committed = commit_partial_file(at.directory, at.name); !committed) {
        // The data stays under the .partial name for the user to look at.
        return NdbWriteError::io(shown, display_io_error(committed.error())).to_string();
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const tools::PathArgument argument = tools::take_path_argument(argc, argv, "make_sample_store PATH");
    if (!argument.path) return argument.exit_code;
    const std::string path = *argument.path;
    try {
        const OutputLocation at = split_output_path(path);
        const std::string shown = display_joined_path(at.directory, at.name);
        if (at.name.empty()) return fail(shown + ": not a file name");
        if (check_output_exists(at.directory, at.name)) {
            return fail(shown + " already exists (or " + shown + ".partial does); nothing was written");
        }
        auto image = build_store_image(kelvane::testing::sample_plan());
        if (!image) return fail(image.error().to_string());
        if (const std::string failure = store_image(at, shown, *image); !failure.empty()) return fail(failure);
        std::printf("wrote %s (%zu bytes)\n", escape_display_text(shown).c_str(), image->size());
        return 0;
    } catch (const std::exception& e) {
        return fail(std::string("internal fault: ") + e.what());
    }
}
