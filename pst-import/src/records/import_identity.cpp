/*
 * Derives a 16-byte store identity from the output path and the input paths. Each path is first
 * turned into a canonical text, then the texts are hashed with SHA-256, output first, and the
 * digest is cut to its first 16 bytes. File contents play no part, but the order of the inputs
 * does.
 */
#include "kelvane/pst-import/import_identity.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "kelvane/pst-import/import_file_system.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"

namespace kelvane {

std::array<uint8_t, 16> digest_import_paths(std::string_view first, const std::vector<std::string>& rest) {
    Sha256 sha;
    sha.begin();
    sha.update(std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
    // A path cannot contain a zero byte, so the separator keeps "ab", "c" apart from "a", "bc".
    static constexpr uint8_t kSeparator = 0;
    for (const std::string& text : rest) {
        sha.update(std::span(&kSeparator, 1));
        sha.update(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    const Sha256Digest digest = sha.end();
    std::array<uint8_t, 16> out{};
    std::copy_n(digest.begin(), out.size(), out.begin());
    return out;
}

// Only the directory part is resolved, so the file itself need not exist yet, and a link as the
// last component keeps its own name.
std::string canonical_path_text(const std::filesystem::path& path) {
    std::string_view s = path.native();
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    const size_t slash = s.rfind('/');
    std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(s.substr(0, slash));
    std::string name = slash == std::string_view::npos ? std::string(s) : std::string(s.substr(slash + 1));
    if (name == "." || name == "..") {
        // No file name: the whole path is the directory.
        dir.assign(s);
        name.clear();
    }
    if (dir.empty()) dir = ".";
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(dir.c_str(), nullptr), &std::free);
    // A directory that cannot be resolved leaves the path as it was given.
    if (!resolved) return import_path_text(path);
    std::filesystem::path out(resolved.get());
    // Appending an empty name would add a trailing slash.
    if (!name.empty()) out /= name;
    return import_path_text(out);
}

std::array<uint8_t, 16> derive_import_store_identity(const std::filesystem::path& output,
                                                     const std::vector<std::filesystem::path>& inputs) {
    std::vector<std::string> texts;
    texts.reserve(inputs.size());
    for (const auto& input : inputs) texts.push_back(canonical_path_text(input));
    return digest_import_paths(canonical_path_text(output), texts);
}

}  // namespace kelvane
