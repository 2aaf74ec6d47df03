#pragma once
// Nodes kept in a scratch file between two steps of one run, so that a node
// read once is not read and decoded from its input again: a node's streams
// as a record, and the scratch file records are appended to from any thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "kelvane/pst-reader/file/owned_file.hpp"
#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane {

// Appends a node's streams: its data stream, then its subnodes in preorder,
// each stream once (a stream several subnodes share is stored at its first
// holder and named by its index after that).
void append_node_record(std::vector<uint8_t>& out, const DataChunks& data, const std::vector<SubnodeSpec>& subnodes);

// The streams of a record, its sharing kept; nothing when the bytes do not
// decode or hold more than the record.
struct NodeRecordStreams {
    DataChunks data;
    std::vector<SubnodeSpec> subnodes;
};
[[nodiscard]] std::optional<NodeRecordStreams> read_node_record(std::span<const uint8_t> bytes);

// Records appended to a scratch file (mode 0600, its name removed at once).
// Each thread fills a region of the file of its own (256 KiB, taken under the
// lock when the one before is full) in a buffer of its own, written out when
// the region is full: threads meet neither in the lock nor in the file system
// on every record. A record of a region's size or more is written at once, at
// a place of its own. Without a scratch file, or after a failed write,
// nothing is kept.
class ScratchRecords {
public:
    struct Place {
        uint64_t offset = 0;
        uint64_t bytes = 0;
    };

    ScratchRecords();
    ScratchRecords(const ScratchRecords&) = delete;
    ScratchRecords& operator=(const ScratchRecords&) = delete;

    // Appends a record (from any thread): where it goes, or none.
    [[nodiscard]] std::optional<Place> append(std::span<const uint8_t> record);
    // Writes what every thread's region still holds: after it, and once every
    // append is done, the records may be read.
    void finish();
    // Whether an append can still keep a record.
    [[nodiscard]] bool keeping() const { return !failed_; }
    // The record at `at` handed to `decode` (the bytes stay valid during the
    // call only), from any thread; false when it cannot be read. Records are
    // read into the thread's own buffer, which keeps its storage from one
    // record to the next; a record past a MiB gets storage of its own, so
    // that one huge record leaves no large buffer behind.
    template <class Decode>
    bool read(const Place& at, Decode&& decode) const {
        std::span<const uint8_t> bytes;
        std::unique_ptr<uint8_t[]> own;
        if (!read_bytes(at, bytes, own)) return false;
        decode(bytes);
        return true;
    }

private:
    bool read_bytes(const Place& at, std::span<const uint8_t>& bytes, std::unique_ptr<uint8_t[]>& own) const;
    void write_out(uint64_t offset, std::span<const uint8_t> bytes);

    // The region one thread fills: its place in the file and the records
    // put there, not written yet.
    struct Lane {
        std::thread::id thread;
        uint64_t start = 0;
        std::vector<uint8_t> bytes;
        bool placed = false;
    };
    // The calling thread's lane, made on its first append.
    Lane& own_lane();

    OwnedFile file_;
    const uint64_t id_;  // this instance among all, for the threads' lanes
    std::mutex mutex_;
    uint64_t placed_ = 0;     // bytes of the file given to regions and large records
    std::deque<Lane> lanes_;  // under the lock; each used by its own thread
    std::atomic<bool> failed_{false};
};

}  // namespace kelvane
