#pragma once
// The raw copies of messages (load_node_content) made as the grouping reads
// each message for its key, kept in a scratch file for the copy of the store:
// the copy takes each kept message from there instead of reading it from the
// source a second time. A copy that was not kept (no scratch file, a failed
// write or read back, a record too large) is read from the source, which
// gives the same node.
//
// Per message kept: its place in the scratch file, 24 bytes; the scratch file
// holds the copies' bytes, the message bytes of the store at most.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-writer/node_record.hpp"
#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane {

// A node as a record: its NID and parent, then its streams (node_record.hpp).
[[nodiscard]] std::vector<uint8_t> encode_message_copy(const OutputNode& node);
// The node of a record, or nothing when the bytes do not decode.
[[nodiscard]] std::optional<OutputNode> decode_message_copy(std::span<const uint8_t> bytes);

class MessageCopies {
public:
    using Place = ScratchRecords::Place;
    // Records larger than this are not kept: such a message is read from the
    // source again rather than held whole in memory once more.
    static constexpr uint64_t kLargestRecord = uint64_t{64} << 20;

    // Appends the copy of a node, from any thread: where it went, or none.
    [[nodiscard]] std::optional<Place> put(const OutputNode& node);
    // On one thread: the copy of `nid` is the record at `place`.
    void keep(NodeId nid, Place place);
    // Once every put and keep is done: writes what is buffered; the copies
    // can be taken after it.
    void finish();
    // The copy kept for `nid`, read back; none when none was kept or it
    // cannot be read.
    [[nodiscard]] std::optional<OutputNode> take(NodeId nid) const;
    [[nodiscard]] std::size_t kept() const { return places_.size(); }

private:
    ScratchRecords records_;
    std::vector<std::pair<NodeId, Place>> places_;  // ascending by NID once finished
    bool finished_ = false;
};

}  // namespace kelvane
