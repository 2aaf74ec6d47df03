// make_sample_store PATH: builds a small sample store (a few folders, one of
// them nested and one with a non-ASCII name, messages with plain and HTML
// bodies, To/Cc/Bcc recipients, an attachment of a few hundred kilobytes, an
// inline image, Internet headers, read and unread messages, non-ASCII
// subjects) and writes it to PATH. An existing file is never replaced.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"
#include "kelvane/pst-reader/file/owned_file.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"
#include "tool_args.hpp"
#include "sample_plan.hpp"

using namespace kelvane;

namespace {

// Removes the file just created at `path`, unless the name now points to
// another file.
void remove_if_ours(const std::string& path, OwnedFile& file) {
    struct stat ours {}, named {};
    const bool same = ::fstat(file.fd(), &ours) == 0 && ::lstat(path.c_str(), &named) == 0 &&
                      ours.st_dev == named.st_dev && ours.st_ino == named.st_ino;
    (void)file.close();
    if (same) ::unlink(path.c_str());
}

int fail(const std::string& text) {
    std::fprintf(stderr, "make_sample_store: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const tools::PathArgument argument = tools::take_path_argument(argc, argv, "make_sample_store PATH");
    if (!argument.path) return argument.exit_code;
    const std::string path = *argument.path;
    try {
        auto image = build_store_image(sample::sample_plan());
        if (!image) return fail(image.error().to_string());

        auto created = create_output_file(path);
        if (!created) {
            if (created.error() == std::errc::file_exists) return fail(NdbWriteError::target_exists(path).to_string());
            return fail(NdbWriteError::io(path, created.error().message()).to_string());
        }
        OwnedFile file = std::move(*created);
        auto written = write_all_at(file.fd(), 0, image->data(), image->size());
        std::expected<void, std::error_code> synced;
        if (written) synced = file.sync();
        if (!written || !synced) {
            const std::string why = (!written ? written.error() : synced.error()).message();
            remove_if_ours(path, file);
            return fail(NdbWriteError::io(path, why).to_string());
        }
        if (auto closed = file.close(); !closed) {
            return fail(NdbWriteError::io(path, closed.error().message()).to_string());
        }
        if (auto dir = sync_parent_directory(path); !dir) {
            return fail(NdbWriteError::io(path, dir.error().message()).to_string());
        }
        std::printf("wrote %s (%zu bytes)\n", path.c_str(), image->size());
        return 0;
    } catch (const std::exception& e) {
        return fail(std::string("internal fault: ") + e.what());
    }
}
