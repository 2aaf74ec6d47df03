#pragma once
// The file-system interface of the import walk, so that another
// implementation can stand in for the real one, and the real one over POSIX.
//
// The real file system reads regular files only and never follows a link in
// the last component of a path: attributes are taken without following links,
// files are opened O_NOFOLLOW and directories O_DIRECTORY|O_NOFOLLOW relative
// to their parent directory, and the type of the opened descriptor is checked
// again, so that a path swapped for a link or a FIFO between the check and the
// open is refused rather than followed or read. FIFOs, devices and sockets are
// never opened.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include "kelvane/pst-format/error_category.hpp"
#include "kelvane/pst-reader/file/owned_file.hpp"

namespace kelvane {

enum class InputKind : uint8_t { file, directory, symbolic_link };

// What a path is, and for a file its size when that is known (a size taken
// before the file is read: the read still finds what is there then).
struct InputStat {
    InputKind kind = InputKind::file;
    std::optional<uint64_t> size;
};

// The kit's own I/O error kinds of the import (error_category.hpp; their
// texts are the error's message).
#define KELVANE_IMPORT_IO_ERRORS(X)                      \
    X(not_regular_file, {}, "not a regular file")        \
    X(too_large, {}, "file too large to import")

enum class ImportIoError : int { KELVANE_IMPORT_IO_ERRORS(KELVANE_CATEGORY_KIND) };

inline constexpr ErrorCategorySpec kImportIoErrorTable[] = {KELVANE_IMPORT_IO_ERRORS(KELVANE_CATEGORY_SPEC)};
[[nodiscard]] const std::error_category& import_io_category();
[[nodiscard]] std::error_code make_import_io_error(ImportIoError e);

// A sequential reader over one file.
class InputReader {
public:
    virtual ~InputReader() = default;
    // Up to into.size() bytes; 0 at the end of the file. A read that the
    // operating system interrupts is repeated.
    [[nodiscard]] virtual std::expected<size_t, std::error_code> read(std::span<uint8_t> into) = 0;
};

class ImportFileSystem {
public:
    virtual ~ImportFileSystem() = default;
    // What the path itself is, links not followed. Anything that is neither
    // a directory nor a link counts as a file (reading it may still fail).
    [[nodiscard]] virtual std::expected<InputKind, std::error_code> stat_input_path(const std::filesystem::path& path) = 0;
    // The same, with the size of a file where it is known; the default knows
    // none.
    [[nodiscard]] virtual std::expected<InputStat, std::error_code> stat_input_entry(const std::filesystem::path& path);
    // The directory's entries, each the directory path joined with the entry
    // name, in no particular order; "." and ".." are not entries.
    [[nodiscard]] virtual std::expected<std::vector<std::filesystem::path>, std::error_code> list_input_directory(
        const std::filesystem::path& path) = 0;
    // The whole file. A file larger than `limit` bytes is refused before
    // anything is read (too_large), and at most limit + 1 bytes are ever read,
    // so a file that grows while it is read is refused too.
    [[nodiscard]] virtual std::expected<std::vector<uint8_t>, std::error_code> read_input_file(
        const std::filesystem::path& path, uint64_t limit) = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<InputReader>, std::error_code> open_input_reader(
        const std::filesystem::path& path) = 0;
    // Bytes [offset, offset + length) of a file read before, read again; a
    // file now shorter than that is an error (unexpected end of file). The
    // default reads through open_input_reader from the start.
    [[nodiscard]] virtual std::expected<std::vector<uint8_t>, std::error_code> reread_input_range(
        const std::filesystem::path& path, uint64_t offset, uint64_t length);
    // Whether reread_input_range may be called from several threads at once.
    [[nodiscard]] virtual bool rereads_concurrently() const { return false; }
    // Whether read_input_file may be called from several threads at once,
    // while no directory is listed.
    [[nodiscard]] virtual bool reads_files_concurrently() const { return false; }
};

// A directory the real file system has listed: its path text (without
// trailing slashes) and a descriptor of it.
struct ListedDirectory {
    std::string path;
    OwnedFile fd;
};

// The real file system. Its only state is the chain of directories it listed
// last (the directory and its ancestors): a path inside one of them is
// opened relative to the descriptor it was listed through, so a directory
// of the walk swapped for a link after its listing is not followed either.
class PosixImportFileSystem final : public ImportFileSystem {
public:
    [[nodiscard]] std::expected<InputKind, std::error_code> stat_input_path(
        const std::filesystem::path& path) override;
    [[nodiscard]] std::expected<InputStat, std::error_code> stat_input_entry(
        const std::filesystem::path& path) override;
    [[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::error_code> list_input_directory(
        const std::filesystem::path& path) override;
    [[nodiscard]] std::expected<std::vector<uint8_t>, std::error_code> read_input_file(
        const std::filesystem::path& path, uint64_t limit) override;
    [[nodiscard]] std::expected<std::unique_ptr<InputReader>, std::error_code> open_input_reader(
        const std::filesystem::path& path) override;
    // Opens the path again (a regular file, the last component not followed)
    // and reads the range with pread. Files read in pieces (MBOX files) stay
    // open for the next piece, a few at a time.
    [[nodiscard]] std::expected<std::vector<uint8_t>, std::error_code> reread_input_range(
        const std::filesystem::path& path, uint64_t offset, uint64_t length) override;
    [[nodiscard]] bool rereads_concurrently() const override { return true; }
    // Reading a file only looks up the directories listed so far.
    [[nodiscard]] bool reads_files_concurrently() const override { return true; }

private:
    std::vector<ListedDirectory> listed_;
    std::mutex reread_mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<OwnedFile>>> reread_open_;
};

// A path as report text: its bytes as UTF-8, ill-formed runs replaced.
[[nodiscard]] std::string import_path_text(const std::filesystem::path& path);

}  // namespace kelvane
