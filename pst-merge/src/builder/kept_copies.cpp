/*
 * Turns a copied message into one record, its row values followed by its encoded node, and reads
 * either part back from a scratch file. A record is encoded, then put; after finish, the place
 * that put returned leads back to it. A failure on the way shows as an empty optional or as a
 * KeptCopy that is not kept.
 */
#include "kept_copies.hpp"

#include <limits>
#include <utility>

namespace kelvane {

using merge_plan::RowValues;

std::optional<KeptRecord> encode_kept_copy(const EncodedNode& node, const RowValues& row) {
    if (!node.spilled.empty()) return std::nullopt;
    KeptRecord record;
    row.append_to(record.bytes);
    // The length goes into a 32-bit field, so a longer row is refused here instead of being cut by
    // the cast below.
    if (record.bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    record.row_bytes = static_cast<uint32_t>(record.bytes.size());
    append_node_record(record.bytes, node.data, node.subnodes);
    if (record.bytes.size() - record.row_bytes > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return record;
}

std::optional<RowValues> decode_kept_row(std::span<const uint8_t> bytes) { return RowValues::read(bytes); }

std::optional<OutputNode> decode_kept_node(std::span<const uint8_t> bytes) {
    auto streams = read_node_record(bytes);
    if (!streams) return std::nullopt;
    OutputNode node;
    node.data = std::move(streams->data);
    node.subnodes = std::move(streams->subnodes);
    return node;
}

KeptCopy KeptCopies::put(const KeptRecord& record) {
    const auto at = records_.append(record.bytes);
    if (!at) return {};
    return KeptCopy{at->offset, record.row_bytes, static_cast<uint32_t>(record.bytes.size() - record.row_bytes)};
}

void KeptCopies::finish() { records_.finish(); }

template <class Decode>
auto KeptCopies::decode_at(uint64_t offset, uint32_t length, Decode decode) const {
    using Decoded = decltype(decode(std::span<const uint8_t>()));
    Decoded decoded;
    if (!records_.read(ScratchRecords::Place{offset, length},
                       [&](std::span<const uint8_t> bytes) { decoded = decode(bytes); })) {
        return Decoded();
    }
    // A failed decode leaves this optional empty, so callers see the same result as for a failed
    // read.
    return decoded;
}

std::optional<OutputNode> KeptCopies::node(const KeptCopy& at) const {
    if (!at.kept()) return std::nullopt;
    // The node part starts where the row part ends: a record at offset 1000 with row_bytes 40 has
    // its node at 1040.
    return decode_at(at.offset + at.row_bytes, at.node_bytes, decode_kept_node);
}

std::optional<RowValues> KeptCopies::row(const KeptCopy& at) const {
    if (!at.kept()) return std::nullopt;
    return decode_at(at.offset, at.row_bytes, decode_kept_row);
}

}  // namespace kelvane
