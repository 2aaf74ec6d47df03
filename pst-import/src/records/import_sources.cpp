/*
 * Finds the input files whose content no longer matches the digest recorded for them. Each source
 * is opened through the ImportFileSystem, read to its end and hashed again, and pointers to those
 * that differ are collected. The work is spread over workers only if the file system says it can
 * read files concurrently.
 */
#include "kelvane/pst-import/import_sources.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "kelvane/pst-format/ordered_pool.hpp"

namespace kelvane {
namespace {

constexpr size_t kRehashBufferSize = 0x10000;
constexpr size_t kRehashChunk = 16;

}  // namespace

std::string source_changed_text(std::string_view path_text) {
    return fmt::format("input {} changed during the import", path_text);
}

std::expected<Sha256Digest, std::error_code> hash_import_file(ImportFileSystem& fs, const std::filesystem::path& path) {
    auto reader = fs.open_input_reader(path);
    if (!reader) return std::unexpected(reader.error());
    Sha256 sha;
    sha.begin();
    std::vector<uint8_t> buffer(kRehashBufferSize);
    for (;;) {
        auto got = (*reader)->read(buffer);
        if (!got) return std::unexpected(got.error());
        // A read of zero bytes is the end of the file.
        if (*got == 0) break;
        sha.update(std::span<const uint8_t>(buffer.data(), *got));
    }
    return sha.end();
}

std::vector<const ImportSource*> changed_import_sources(ImportFileSystem& fs, std::span<const ImportSource> sources,
                                                        Workers workers) {
    const auto unchanged = [&](size_t i) -> char {
        // A source that can no longer be opened or read counts as changed too.
        const auto now = hash_import_file(fs, sources[i].path);
        return now && *now == sources[i].sha256;
    };
    // The pointers lead into the caller's sources, which have to outlive the result.
    std::vector<const ImportSource*> changed;
    const auto take = [&](size_t i, char& same) {
        if (!same) changed.push_back(&sources[i]);
        return true;
    };
    // Many small files (a tree of .eml files) are hashed side by side, a
    // few at a time per claim.
    OrderedPool pool(fs.reads_files_concurrently() ? workers.value_or(0) : 0, kRehashChunk);
    pool.run<char>(sources.size(), unchanged, take);
    return changed;
}

}  // namespace kelvane
