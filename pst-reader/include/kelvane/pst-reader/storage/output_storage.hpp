#pragma once
// Output storage: the one place where the kit creates, finishes, reopens,
// commits and removes the files its operations write.
//
// An output is built under its name followed by ".partial" in the output
// directory, forced to disk and closed, reopened read-only for the
// operation's verification, and only then given its final name, by a hard
// link (or renameat2(RENAME_NOREPLACE) where the file system has no hard
// links) that never replaces a file. The name counts as committed only once
// the directory holding it has been forced to disk; when that, or removing
// the ".partial" name, fails, the commit is undone (the data stays under the
// ".partial" name) and the failure returned. An existing file is never
// replaced, and no half-written or unproven file ever stands under a final
// name.
//
// Working files that must not survive are scratch files in the temporary
// directory, whose names are removed as soon as they are created. Small
// whole files (a manifest) are rewritten through a temporary name of their
// own, replacing the previous version.
//
// A directory path and a file name (UTF-8) give the location; an empty
// directory is the current one, and no directory is ever created for it.
// Errors are the platform's I/O errors (display them with display_io_error);
// the one kind callers tell apart is already-exists (errc::file_exists).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/output_file.hpp"

namespace kelvane {

template <class T>
using IoResult = std::expected<T, std::error_code>;

// An output path cut into its directory ("" for none) and its last component.
struct OutputLocation {
    std::string directory;
    std::string name;
};
[[nodiscard]] OutputLocation split_output_path(std::string_view path);

// An output path as the location of a new file, the one rule of every
// writing operation: the last component, trailing separators and "."
// components at the end not counting ("dir/new.pst/" and "dir/new.pst/."
// name new.pst in dir), and the directory before it ("" for none), in the
// path's own bytes. Nothing when the path names no file: empty, a root, or a
// last component "." (the path "." itself) or "..".
[[nodiscard]] std::optional<OutputLocation> split_new_file_path(std::string_view path);

// The path's canonical absolute form (links resolved), or the platform's error.
[[nodiscard]] IoResult<std::string> canonical_path(const std::string& path);

// The final path (directory "/" name) and the partial path (final ".partial").
[[nodiscard]] std::string output_final_path(std::string_view directory, std::string_view name);
[[nodiscard]] std::string output_partial_path(std::string_view directory, std::string_view name);

// The up-front check of every writing operation, for each name it will
// write: the display text of the final path when anything stands there, else
// of the partial path when anything stands there, else nothing. Names are
// looked at without following links, so a link counts as there whether or
// not it leads anywhere (any other failure to look counts as free). Creates
// nothing.
[[nodiscard]] std::optional<std::string> find_existing_output(std::string_view directory, std::string_view name);
// find_existing_output found something.
[[nodiscard]] bool check_output_exists(std::string_view directory, std::string_view name);
// Anything stands at `path` itself, looked at the same way (a dry run that
// only asks about the final name).
[[nodiscard]] bool output_path_taken(const std::string& path);

// Refuses with already-exists ("entity already exists") when anything stands
// at the final path (a link included); creates the directory and its missing parents; creates the partial
// file exclusively, not following a link (a partial file already there gives
// the OS error EEXIST). Returns a writer over it.
[[nodiscard]] IoResult<OutputFile> create_partial_file(std::string_view directory, std::string_view name);

// Writes the buffered bytes, forces the file to disk and closes it. The file
// is closed in every case; the first failure of the three is returned (a
// failed close included). The caller then removes the partial file.
[[nodiscard]] IoResult<void> sync_output_file(OutputFile writer);

// The partial file opened read-only, with its size, for verification.
[[nodiscard]] IoResult<InputFile> open_partial_for_reading(std::string_view directory, std::string_view name);

// Gives the finished partial file its final name without replacing a file
// (see above). Failures: already-exists from the link when the final name is
// taken (the file there and the partial file untouched); already-exists
// "target appeared" when, without hard links, the final name is found taken;
// the OS error otherwise. After any failure the data stands under the
// partial name and nothing under the final name is ours.
[[nodiscard]] IoResult<void> commit_partial_file(std::string_view directory, std::string_view name);

// Deletes the partial name; every failure, a missing file included, is ignored.
void remove_partial_file(std::string_view directory, std::string_view name);

// A writer over a new scratch file ".pst-scratch.{pid}.{n}.tmp" in the
// temporary directory, already without a name: it vanishes when closed.
[[nodiscard]] IoResult<OutputFile> open_scratch_file();

// Writes the buffered bytes and turns the writer into an input file over the
// same open file with its size. Nothing is forced to disk.
[[nodiscard]] IoResult<InputFile> close_output_writer(OutputFile writer);

// Writes `bytes` under ".{name}.{pid}.{n}.tmp" in the directory (n from the
// scratch counter, so no two calls share a name; created exclusively), forces
// it to disk, closes it, moves it onto the final path replacing the file
// there, and forces the directory to disk. Only a regular file is replaced:
// a link (dangling or not) or any other entry at the final path fails the
// call with WriteIoError::not_a_file and stays as it is. A failure before the
// move deletes the temporary file this call created and nothing else; the
// file under the final name is then unchanged.
[[nodiscard]] IoResult<void> write_file_via_temp(std::string_view directory, std::string_view name,
                                                 std::span<const uint8_t> bytes);

// The final path as text for reports and messages: invalid UTF-8 as U+FFFD.
[[nodiscard]] std::string display_joined_path(std::string_view directory, std::string_view name);

}  // namespace kelvane
