#include "kelvane/pst-import/import_sources.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace kelvane {
namespace {

constexpr size_t kRehashBufferSize = 0x10000;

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
        if (*got == 0) break;
        sha.update(std::span<const uint8_t>(buffer.data(), *got));
    }
    return sha.end();
}

std::vector<const ImportSource*> changed_import_sources(ImportFileSystem& fs, std::span<const ImportSource> sources) {
    std::vector<const ImportSource*> changed;
    for (const ImportSource& s : sources) {
        const auto now = hash_import_file(fs, s.path);
        if (!now || *now != s.sha256) changed.push_back(&s);
    }
    return changed;
}

}  // namespace kelvane
