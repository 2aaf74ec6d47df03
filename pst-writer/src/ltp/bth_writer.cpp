#include "kelvane/pst-writer/ltp/bth_writer.hpp"

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

[[nodiscard]] WriterStatus write_bth(HeapBuilder& heap, uint32_t header_hid, uint8_t cb_key, uint8_t cb_ent,
                       std::span<const uint8_t> packed_records) {
    internal_check(cb_key > 0 && cb_key + cb_ent <= kMaxHeapItemSize && cb_key + 4u <= kMaxHeapItemSize,
                   "BTH record size out of range");
    internal_check(packed_records.size() % (cb_key + cb_ent) == 0, "BTH records not whole");
    uint8_t levels = 0;
    uint32_t root = 0;
    std::span<const uint8_t> current = packed_records;
    std::vector<uint8_t> index;  // the index records of the level being built
    std::vector<uint8_t> next;
    std::size_t data_size = cb_ent;
    while (!current.empty()) {
        const std::size_t record = cb_key + data_size;
        const std::size_t per_item = kMaxHeapItemSize / record;
        const std::size_t count = current.size() / record;
        const std::size_t groups = (count + per_item - 1) / per_item;
        next.clear();
        next.reserve(groups * (cb_key + 4u));
        uint32_t last_hid = 0;
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t first = g * per_item;
            const std::size_t n = std::min(per_item, count - first);
            const auto item = current.subspan(first * record, n * record);
            KV_TRY_ASSIGN(last_hid, add_heap_item(heap, item));
            next.insert(next.end(), item.begin(), item.begin() + cb_key);
            for (int i = 0; i < 4; ++i) next.push_back(static_cast<uint8_t>(last_hid >> (8 * i)));
        }
        if (groups == 1) {
            root = last_hid;
            break;
        }
        index.swap(next);
        current = index;
        data_size = 4;
        ++levels;
    }
    uint8_t header[8] = {0xB5, cb_key, cb_ent, levels};
    store_u32_le(header + 4, root);
    replace_heap_item(heap, header_hid, header);
    return {};
}

[[nodiscard]] WriterStatus write_bth(HeapBuilder& heap, uint32_t header_hid, uint8_t cb_key, uint8_t cb_ent,
                       std::span<const BthRecord> records) {
    std::vector<uint8_t> packed;
    packed.reserve(records.size() * (cb_key + cb_ent));
    for (const BthRecord& r : records) {
        internal_check(r.key.size() == cb_key && r.data.size() == cb_ent, "BTH record size differs");
        packed.insert(packed.end(), r.key.begin(), r.key.end());
        packed.insert(packed.end(), r.data.begin(), r.data.end());
    }
    return write_bth(heap, header_hid, cb_key, cb_ent, std::span<const uint8_t>(packed));
}

}  // namespace kelvane
