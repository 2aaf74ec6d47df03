#pragma once
// The identity of an import's new store: 16 bytes derived from the output
// path and the input paths, written as the store's record key, so that the
// same import on one machine gives the same store.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The first 16 bytes of SHA-256 over the first text's UTF-8 bytes followed,
// for each text of the list in order, by a 0x00 byte and that text's bytes.
[[nodiscard]] std::array<uint8_t, 16> digest_import_paths(std::string_view first, const std::vector<std::string>& rest);

// The path with its directory made canonical (absolute, links resolved, by
// realpath) and its last component kept as written; the path unchanged when
// the directory cannot be resolved (it does not exist, say). As lossy text.
[[nodiscard]] std::string canonical_path_text(const std::filesystem::path& path);

// digest_import_paths of the canonical texts of the output and of the inputs
// in request order.
[[nodiscard]] std::array<uint8_t, 16> derive_import_store_identity(const std::filesystem::path& output,
                                                                   const std::vector<std::filesystem::path>& inputs);

}  // namespace kelvane
