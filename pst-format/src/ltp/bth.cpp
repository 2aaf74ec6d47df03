#include "kelvane/pst-format/ltp/bth.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/result.hpp"

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"

namespace kelvane {
namespace {

constexpr uint32_t kMaxIndexLevels = 8;

FormatError bth_error(std::string detail) { return FormatError::bad_heap_btree(std::move(detail)); }

}  // namespace

int compare_bth_keys(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    internal_check(a.size() == b.size(), "BTH keys of different sizes");
    for (size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

namespace {

template <class Resolve>
[[nodiscard]] FormatStatus read_records_with(const Resolve& resolve, uint32_t node_hid, uint32_t level,
                                             std::optional<std::span<const uint8_t>> lo,
                                             std::optional<std::span<const uint8_t>> hi, BthVisitedSet& visited,
                                             Bth& bth, uint64_t record_limit) {
    // A root that is a leaf is the only node of its tree: nothing can name it
    // again, so it need not be remembered.
    const bool root_leaf = level == 0 && visited.empty() && !lo && !hi;
    if (!root_leaf && !visited.insert(node_hid).second) {
        return std::unexpected(bth_error(fmt::format("heap item 0x{:X} referenced twice", node_hid)));
    }
    KV_TRY_ASSIGN(const std::span<const uint8_t> item, resolve(node_hid));
    const uint64_t key_size = bth.key_size();
    const uint64_t record_size = level > 0 ? key_size + 4 : key_size + bth.entry_size();
    if (item.empty() || item.size() % record_size != 0) {
        return std::unexpected(bth_error(
            fmt::format("{} bytes is not a whole number of {}-byte records", item.size(), record_size)));
    }
    const size_t count = item.size() / record_size;
    auto key_at = [&](size_t i) { return item.subspan(i * record_size, key_size); };
    if (key_size <= 8) {
        // Keys of up to eight bytes compare as the little-endian numbers they
        // are (compare_bth_keys compares from the last byte).
        const auto number = [key_size](const uint8_t* p) -> uint64_t {
            switch (key_size) {
                case 2: return load_u16_le(p);
                case 4: return load_u32_le(p);
                default: return load_u64_le(p);
            }
        };
        const uint64_t low = lo ? number(lo->data()) : 0;
        const bool bounded = hi.has_value();
        const uint64_t high = bounded ? number(hi->data()) : 0;
        uint64_t previous = 0;
        for (size_t i = 0; i < count; ++i) {
            const uint64_t key = number(item.data() + i * record_size);
            if (i > 0 && key <= previous) return std::unexpected(bth_error("keys not strictly ascending"));
            if (key < low || (bounded && key >= high)) {
                return std::unexpected(bth_error("key outside parent index range"));
            }
            previous = key;
        }
    } else {
        for (size_t i = 0; i < count; ++i) {
            const auto key = key_at(i);
            if (i > 0 && compare_bth_keys(key, key_at(i - 1)) <= 0) {
                return std::unexpected(bth_error("keys not strictly ascending"));
            }
            if ((lo && compare_bth_keys(key, *lo) < 0) || (hi && compare_bth_keys(key, *hi) >= 0)) {
                return std::unexpected(bth_error("key outside parent index range"));
            }
        }
    }
    if (level == 0) {
        // The leaf's records are already laid out as key then entry.
        if (bth.size() + count > record_limit) {
            return std::unexpected(FormatError::too_many(record_limit, "heap B-tree records"));
        }
        bth.append_records(item);
        return {};
    }
    for (size_t i = 0; i < count; ++i) {
        const uint32_t child = read_u32_le(item, i * record_size + key_size);
        const std::optional<std::span<const uint8_t>> child_hi = i + 1 < count ? std::optional(key_at(i + 1)) : hi;
        KV_TRY(read_records_with(resolve, child, level - 1, key_at(i), child_hi, visited, bth, record_limit));
    }
    return {};
}

template <class Resolve>
[[nodiscard]] FormatResult<Bth> open_bth_with(const Resolve& resolve, uint32_t header_hid, uint64_t record_limit) {
    KV_TRY_ASSIGN(const std::span<const uint8_t> header, resolve(header_hid));
    if (header.size() != 8) return std::unexpected(bth_error(fmt::format("header is {} bytes, expected 8", header.size())));
    if (header[0] != 0xB5) return std::unexpected(bth_error(fmt::format("type 0x{:02X}, expected 0xB5", header[0])));
    const uint8_t cb_key = header[1];
    const uint8_t cb_ent = header[2];
    const bool key_ok = cb_key == 2 || cb_key == 4 || cb_key == 8 || cb_key == 16;
    if (!key_ok || cb_ent < 1 || cb_ent > 32) {
        return std::unexpected(bth_error(fmt::format("key size {} / entry size {} not allowed", cb_key, cb_ent)));
    }
    const uint8_t levels = header[3];
    if (levels > kMaxIndexLevels) {
        return std::unexpected(bth_error(fmt::format("{} index levels exceed {}", levels, kMaxIndexLevels)));
    }
    Bth bth(cb_key, cb_ent);
    const uint32_t root = read_u32_le(header, 4);
    if (root == 0) return bth;
    BthVisitedSet visited;
    KV_TRY(read_records_with(resolve, root, levels, std::nullopt, std::nullopt, visited, bth, record_limit));
    return bth;
}

}  // namespace

[[nodiscard]] FormatResult<Bth> open_bth(const HeapOnNode& heap, uint32_t header_hid, uint64_t record_limit) {
    return open_bth_with([&heap](uint32_t hid) { return resolve_heap_id(heap, hid); }, header_hid, record_limit);
}

[[nodiscard]] FormatResult<Bth> open_bth(const HeapItemResolver& resolve, uint32_t header_hid, uint64_t record_limit) {
    return open_bth_with(resolve, header_hid, record_limit);
}

}  // namespace kelvane
