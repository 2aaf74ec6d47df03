#pragma once
// The input files an import read, each with the SHA-256 of the bytes it read
// from them, and the proof before the store is committed that none changed
// since: every file is read again through the file system and must give the
// same digest. A file appended to while the import read it, or rewritten
// after, fails that proof.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kelvane/pst-format/workers.hpp"
#include "kelvane/pst-import/import_file_system.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"

namespace kelvane {

// An input file read whole. Its path is kept as its native text: a directory
// of .eml files lists one a message.
struct ImportSource {
    std::string path;
    Sha256Digest sha256{};  // of every byte read from the file, start to end
};

// The error of a run whose input changed, and its text: "input {} changed
// during the import" with the path as text.
inline constexpr std::string_view kErrorSourceChanged = "PST-E001";
[[nodiscard]] std::string source_changed_text(std::string_view path_text);

// The file's SHA-256, read start to end through open_input_reader.
[[nodiscard]] std::expected<Sha256Digest, std::error_code> hash_import_file(ImportFileSystem& fs,
                                                                           const std::filesystem::path& path);

// The sources, in order, that cannot be read again or whose digest differs
// from the one taken when they were read. Where the file system reads files
// from several threads at once, up to `workers` threads hash them (unset or
// 0: the calling thread alone; the list is the same).
[[nodiscard]] std::vector<const ImportSource*> changed_import_sources(ImportFileSystem& fs,
                                                                      std::span<const ImportSource> sources,
                                                                      Workers workers = {});

}  // namespace kelvane
