#pragma once
// What the tests of the write-prove-commit procedure write: a small store,
// built once, and a write step that puts given bytes into the output.
#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"

namespace kelvane::testing {

inline const std::vector<uint8_t>& store_bytes() {
    static const std::vector<uint8_t> bytes = [] {
        StorePlan plan;
        plan.name = "Proven";
        auto image = build_store_image(plan);
        if (!image) throw std::runtime_error(image.error().to_string());
        return std::move(*image);
    }();
    return bytes;
}

// Writes `bytes` at offset 0, or fails with the text when one is given.
inline auto write_bytes(std::vector<uint8_t> bytes, std::optional<std::string> failure = std::nullopt) {
    return [bytes = std::move(bytes), failure](OutputFile file) -> std::expected<PartialWritten, std::string> {
        if (failure) return std::unexpected(*failure);
        if (!write_output_at(file, 0, bytes)) return std::unexpected(std::string("write"));
        return PartialWritten{std::move(file), bytes.size()};
    };
}

}  // namespace kelvane::testing
