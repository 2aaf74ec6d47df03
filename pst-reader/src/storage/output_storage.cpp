/*
 * Creates output files under a ".partial" name and gives them their final name only when they are
 * finished, never replacing a file that is already there. The usual order is create_partial_file,
 * writing, sync_output_file, an optional reading back through open_partial_for_reading, and then
 * commit_partial_file, or remove_partial_file to give up. The calls share no state in memory: each
 * derives both names again from the same directory and name. write_file_via_temp is the separate
 * route for small files that may replace their earlier version.
 */
#include "kelvane/pst-reader/storage/output_storage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/owned_file.hpp"

namespace kelvane {
namespace {

// Anything standing at the name counts, a link included, whether or not it
// leads anywhere: the link itself is looked at, never followed.
bool name_taken(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Device and inode together identify a file whatever name it is reached by, which tells our own
// file from one that someone else put at the same name.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

IoResult<void> create_directory_chain(std::string_view directory) {
    // An empty directory stands for the current one, so there is nothing to create.
    if (directory.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(std::string(directory)), ec);
    if (ec) return std::unexpected(ec);
    return {};
}

// Takes the final name back after a commit that could not be finished: the
// data ends up under the partial name only. Nothing is done unless the final
// name still holds our file, and the final name is only removed once the
// partial name holds it too, so the data is never lost.
void undo_commit(const std::string& partial, const std::string& final_path, const FileIdentity& ours) {
    const auto at_final = identity_of(final_path);
    if (!at_final || at_final->dev != ours.dev || at_final->ino != ours.ino) return;
    const auto at_partial = identity_of(partial);
    if (!at_partial) {
        // Back under the partial name, never replacing a file there.
        (void)rename_without_replace(final_path, partial);
        return;
    }
    // Both names lead to our file, as after a hard link whose source name could not be removed, so
    // dropping the final name loses nothing. If a foreign file holds the partial name, both names
    // are left as they are.
    if (at_partial->dev == ours.dev && at_partial->ino == ours.ino) {
        if (::unlink(final_path.c_str()) == 0) (void)sync_parent_directory(final_path);
    }
}

}  // namespace

// Splits at the last slash without cleaning up: "a/b" gives "a" and "b", "/b" gives "/" and "b", a
// bare "b" has an empty directory, and "a/" has an empty name.
OutputLocation split_output_path(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {"", std::string(path)};
    return {std::string(path.substr(0, slash == 0 ? 1 : slash)), std::string(path.substr(slash + 1))};
}

std::optional<OutputLocation> split_new_file_path(std::string_view path) {
    // Trailing separators and "." components at the end do not count.
    for (;;) {
        while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        // Goes round again because removing "/." can uncover another slash: "out/x/./" shrinks to
        // "out/x/.", then to "out/x", which splits into "out" and "x".
        if (path.size() >= 2 && path.ends_with("/.")) {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Paths such as "/" or "a/.." name no file that could be created, so they yield nullopt.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    std::string_view directory;
    if (slash != std::string_view::npos) {
        directory = path.substr(0, slash);
        while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
        // For "/x" the part before the slash is empty. It must become "/", since an empty
        // directory means that none was given.
        if (directory.empty()) directory = "/";
    }
    return OutputLocation{std::string(directory), std::string(name)};
}

// Works only for a path that exists, because realpath resolves every component. The buffer it
// allocates is released by the unique_ptr.
IoResult<std::string> canonical_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(std::error_code(errno, std::generic_category()));
    return std::string(resolved.get());
}

std::string output_final_path(std::string_view directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    if (directory.back() == '/') return fmt::format("{}{}", directory, name);
    return fmt::format("{}/{}", directory, name);
}

// The partial file sits next to the final one, so the later move stays within one directory.
std::string output_partial_path(std::string_view directory, std::string_view name) {
    return output_final_path(directory, name) + ".partial";
}

// Looks at the final name before the partial one. The result is meant for messages: invalid UTF-8
// in it has been replaced, so it may not open the file.
std::optional<std::string> find_existing_output(std::string_view directory, std::string_view name) {
    if (name_taken(output_final_path(directory, name))) return display_joined_path(directory, name);
    if (name_taken(output_partial_path(directory, name))) return display_joined_path(directory, fmt::format("{}.partial", name));
    return std::nullopt;
}

bool check_output_exists(std::string_view directory, std::string_view name) {
    return find_existing_output(directory, name).has_value();
}

bool output_path_taken(const std::string& path) { return name_taken(path); }

IoResult<OutputFile> create_partial_file(std::string_view directory, std::string_view name) {
    // Refuses early when the finished name is occupied. The partial name needs no such lookup,
    // because create_output_file itself fails on an existing name.
    if (name_taken(output_final_path(directory, name))) {
        return std::unexpected(make_error_code(WriteIoError::already_exists));
    }
    if (auto made = create_directory_chain(directory); !made) return std::unexpected(made.error());
    auto file = create_output_file(output_partial_path(directory, name));
    if (!file) return std::unexpected(file.error());
    OutputFile output = new_output_file(std::move(*file));
    output.write_back_early();  // it is synced before it is read back
    return output;
}

IoResult<void> sync_output_file(OutputFile writer) {
    auto file = finish_output_file(std::move(writer));
    if (!file) return std::unexpected(file.error());
    // The file is closed even when the sync failed, and the sync error is then the one reported.
    const auto synced = file->sync();
    const auto closed = file->close();
    if (!synced) return synced;
    return closed;
}

IoResult<InputFile> open_partial_for_reading(std::string_view directory, std::string_view name) {
    return open_input_file(output_partial_path(directory, name));
}

IoResult<void> commit_partial_file(std::string_view directory, std::string_view name) {
    const std::string partial = output_partial_path(directory, name);
    const std::string final_path = output_final_path(directory, name);
    // Has to be read before the move, as the partial name is normally gone afterwards.
    const auto ours = identity_of(partial);
    auto moved = rename_without_replace(partial, final_path);
    if (!moved) return std::unexpected(moved.error());
    // The move itself has worked at this point, but removing the old name or syncing the directory
    // may have failed. Either one counts as a failed commit and the final name is taken back,
    // provided the file's identity is known.
    const std::error_code failure =
        moved->source_unlink_error ? moved->source_unlink_error : moved->directory_sync_error;
    if (!failure) return {};
    if (ours) undo_commit(partial, final_path, *ours);
    return std::unexpected(failure);
}

void remove_partial_file(std::string_view directory, std::string_view name) {
    (void)::unlink(output_partial_path(directory, name).c_str());
}

IoResult<OutputFile> open_scratch_file() {
    auto file = create_scratch_file();
    if (!file) return std::unexpected(file.error());
    return new_output_file(std::move(*file));
}

// Turns a finished writer into a reader on the same open file, so it also works for a scratch file
// that has no name to open again.
IoResult<InputFile> close_output_writer(OutputFile writer) {
    auto file = finish_output_file(std::move(writer));
    if (!file) return std::unexpected(file.error());
    const auto size = file->size();
    if (!size) return std::unexpected(size.error());
    return adopt_input_file(std::move(*file), *size);
}

IoResult<void> write_file_via_temp(std::string_view directory, std::string_view name,
                                   std::span<const uint8_t> bytes) {
    if (auto made = create_directory_chain(directory); !made) return std::unexpected(made.error());
    // The process id and a running number keep parallel writers apart: "a.json" in process 4242
    // with number 7 gives ".a.json.4242.7.tmp". The same directory is used so that the rename can
    // replace the target in one step.
    const std::string temp = output_final_path(
        directory, fmt::format(".{}.{}.{}.tmp", name, static_cast<uint32_t>(::getpid()), next_scratch_number()));
    auto file = create_output_file(temp);
    if (!file) return std::unexpected(file.error());  // nothing of ours to delete
    // Defined only once the temporary file is ours, so an error never deletes a file that another
    // writer created.
    auto fail = [&temp](std::error_code error) -> IoResult<void> {
        (void)::unlink(temp.c_str());
        return std::unexpected(error);
    };
    if (auto written = write_all_at(file->fd(), 0, bytes.data(), bytes.size()); !written) return fail(written.error());
    // Synced before the rename, so the final name does not come to point at content that has not
    // reached the disk.
    if (auto synced = file->sync(); !synced) return fail(synced.error());
    if (auto closed = file->close(); !closed) return fail(closed.error());
    const std::string final_path = output_final_path(directory, name);
    // Replacing the previous version, a file, is what this call is for; a
    // link (dangling or not) or anything else at the name is left alone.
    if (struct stat st {}; ::lstat(final_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return fail(make_error_code(WriteIoError::not_a_file));
    }
    // The error is read as an argument, before fail() runs its unlink, which could otherwise
    // overwrite errno.
    if (std::rename(temp.c_str(), final_path.c_str()) != 0) return fail(last_os_error());
    // If this fails the caller gets an error although the new content already stands at the final
    // name.
    return sync_parent_directory(final_path);
}

std::string display_joined_path(std::string_view directory, std::string_view name) {
    std::string out;
    append_utf8_lossy(out, output_final_path(directory, name));
    return out;
}

}  // namespace kelvane
