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
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-reader/file/owned_file.hpp"
#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane {

// A node as a record: its NID and parent, its data stream, then its subnodes
// in preorder, each stream once (a stream several subnodes share is stored at
// its first holder and named by its index after that).
[[nodiscard]] std::vector<uint8_t> encode_message_copy(const OutputNode& node);
// The node of a record, or nothing when the bytes do not decode.
[[nodiscard]] std::optional<OutputNode> decode_message_copy(std::span<const uint8_t> bytes);

class MessageCopies {
public:
    // Where a record went in the scratch file.
    struct Place {
        uint64_t offset = 0;
        uint32_t bytes = 0;
    };
    // Records larger than this are not kept: such a message is read from the
    // source again rather than held whole in memory once more.
    static constexpr uint64_t kLargestRecord = uint64_t{64} << 20;

    // Over a new scratch file (its name removed at once); without one,
    // nothing is kept.
    MessageCopies();
    MessageCopies(const MessageCopies&) = delete;
    MessageCopies& operator=(const MessageCopies&) = delete;

    // Appends the copy of a node, from any thread: where it went, or none.
    // The records are written a MiB at a time, outside the lock.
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
    void write_out(uint64_t offset, std::span<const uint8_t> bytes);

    OwnedFile file_;
    std::mutex mutex_;
    uint64_t placed_ = 0;           // bytes of the file given to records before the buffer's
    std::vector<uint8_t> pending_;  // the records after them, not written yet
    std::atomic<bool> failed_{false};
    std::vector<std::pair<NodeId, Place>> places_;  // ascending by NID once finished
    bool finished_ = false;
};

}  // namespace kelvane
