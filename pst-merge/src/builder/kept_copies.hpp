#pragma once
// The copied messages as the builder's prepare step encoded them, kept in a
// scratch file for the write: the writer takes each message's encoding and
// each contents-table row its values from there, instead of reading and
// re-encoding the message from its input twice more. A copy that could not
// be kept (no scratch file, a failed write or read) is made again from the
// input, which gives the same bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-writer/ltp/encoded_node.hpp"
#include "kelvane/pst-writer/node_record.hpp"
#include "kelvane/pst-writer/output_node.hpp"
#include "store_content.hpp"

namespace kelvane {

// A copied message as it is kept: its row values (the first `row_bytes`),
// then its encoding (the node's data stream, then its subnodes in preorder,
// each stream once: a stream the encoding shares between subnodes is stored
// at its first holder and named by its index after that).
struct KeptRecord {
    std::vector<uint8_t> bytes;
    uint32_t row_bytes = 0;
};

// Nothing when the node is not one the writer takes as it is (chunks left in
// a spill) or does not fit a record.
[[nodiscard]] std::optional<KeptRecord> encode_kept_copy(const EncodedNode& node, const merge_plan::RowValues& row);

// The parts of a record, or nothing when they do not decode.
[[nodiscard]] std::optional<OutputNode> decode_kept_node(std::span<const uint8_t> bytes);
[[nodiscard]] std::optional<merge_plan::RowValues> decode_kept_row(std::span<const uint8_t> bytes);

class KeptCopies {
public:
    // Over a new scratch file (mode 0600, its name removed at once); without
    // one, nothing is kept.
    KeptCopies() = default;
    KeptCopies(const KeptCopies&) = delete;
    KeptCopies& operator=(const KeptCopies&) = delete;

    // Appends a record (from any thread); where it goes, or not kept
    // (node_bytes 0). Each thread fills a region of the scratch file of its
    // own, so that the workers meet neither in the lock nor in the file
    // system on every record.
    [[nodiscard]] KeptCopy put(const KeptRecord& record);
    // Writes what the threads' regions still hold: after it, and once every put is
    // done, the records may be read. A failed write leaves nothing kept.
    void finish();
    // Whether a put can still keep a record: false without a scratch file or
    // after a failed write, when every put gives back nothing kept.
    [[nodiscard]] bool keeping() const { return records_.keeping(); }

    // A record put before finish, from any thread; nothing when it cannot be
    // read back or decoded.
    [[nodiscard]] std::optional<OutputNode> node(const KeptCopy& at) const;
    [[nodiscard]] std::optional<merge_plan::RowValues> row(const KeptCopy& at) const;

private:
    // The record's `length` bytes at `offset` given to `decode`, which gives
    // back an optional: nothing when they cannot be read.
    template <class Decode>
    [[nodiscard]] auto decode_at(uint64_t offset, uint32_t length, Decode decode) const;

    ScratchRecords records_;
};

}  // namespace kelvane
