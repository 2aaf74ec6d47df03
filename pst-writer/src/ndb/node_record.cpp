/*
 * Packs a node's data chunks and subnode tree into one flat little-endian record and back, and
 * keeps such records in a scratch file that several threads fill at once. Packing and unpacking
 * walk the tree in the same preorder and number shared streams by first appearance, so the two
 * must change together. In ScratchRecords a thread gathers small records in its own lane, and
 * append returns a place before the bytes have reached the file. So finish must run after the last
 * append and before records are read back. A failed write stays in failed_ and makes later appends
 * and reads fail.
 */
#include "kelvane/pst-writer/node_record.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/read_buffer.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"

namespace kelvane {
namespace {

constexpr uint8_t kOwnStream = 0;     // the chunks follow
constexpr uint8_t kSharedStream = 1;  // the chunks follow; later holders name it
constexpr uint8_t kNamedStream = 2;   // the index of a shared stream follows
// A record read back up to this size lands in the thread's own buffer.
constexpr size_t kReusedReadBytes = size_t{1} << 20;
// The region of the scratch file a thread fills before it writes it out.
constexpr size_t kLaneBytes = size_t{256} << 10;

// The constructor takes the incremented value, so IDs start at 1 and the 0 in a thread's empty
// lane cache matches no instance.
std::atomic<uint64_t> g_instances{0};

// Writes the chunk count, then each chunk as length and bytes: chunks of 2 and 1 bytes take 4 + (4
// + 2) + (4 + 1) = 15 bytes.
void append_chunks(std::vector<uint8_t>& out, const DataChunks& chunks) {
    append_u32_le(out, static_cast<uint32_t>(chunks.size()));
    for (const std::vector<uint8_t>& chunk : chunks) {
        append_u32_le(out, static_cast<uint32_t>(chunk.size()));
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
}

// Every subnode of `top`, every level, in preorder, without recursion.
template <class Visit>
void for_each_subnode(const std::vector<SubnodeSpec>& top, Visit&& visit) {
    std::vector<std::pair<const std::vector<SubnodeSpec>*, size_t>> stack{{&top, 0}};
    while (!stack.empty()) {
        auto& [list, next] = stack.back();
        if (next == list->size()) {
            stack.pop_back();
            continue;
        }
        // The index moves on before the push below, which may move the stack's entries and leave
        // `list` and `next` dangling. `spec` lives in the caller's tree and is not affected.
        const SubnodeSpec& spec = (*list)[next++];
        visit(spec);
        if (!spec.children.empty()) stack.emplace_back(&spec.children, 0);
    }
}

// Bounds-checked reading through a record.
class RecordReader {
public:
    explicit RecordReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool u8(uint8_t& v) {
        if (left() < 1) return false;
        v = bytes_[at_++];
        return true;
    }
    bool u32(uint32_t& v) {
        if (left() < 4) return false;
        v = read_u32_le(bytes_, at_);
        at_ += 4;
        return true;
    }
    bool chunks(DataChunks& out) {
        uint32_t count = 0;
        // Each chunk needs at least its 4-byte length, so a count the rest of the record cannot
        // hold is refused before memory is reserved for it: 10 bytes left allow at most 2 chunks.
        if (!u32(count) || count > left() / 4) return false;
        out.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t length = 0;
            if (!u32(length) || length > left()) return false;
            const auto start = bytes_.begin() + static_cast<std::ptrdiff_t>(at_);
            out.emplace_back(start, start + length);
            at_ += length;
        }
        return true;
    }
    // Every step forward is checked against this first, so at_ never passes the end and the
    // subtraction cannot wrap.
    size_t left() const { return bytes_.size() - at_; }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

}  // namespace

// After the node's own chunks and the count of top-level subnodes, each subnode is written as NID,
// kind byte, stream or index, and child count, with its children following directly. The node's
// own NID is not in the record.
void append_node_record(std::vector<uint8_t>& out, const DataChunks& data, const std::vector<SubnodeSpec>& subnodes) {
    append_chunks(out, data);
    // The streams held by more than one subnode, then the index each gets.
    std::unordered_map<const DataChunks*, uint32_t> holders;
    // Streams are told apart by the address of their chunk list, not by content: equal bytes in
    // two lists are written twice. Empty streams are left out and always written as their own.
    for_each_subnode(subnodes, [&](const SubnodeSpec& spec) {
        if (!spec.data.empty()) ++holders[&spec.data.chunks()];
    });
    std::unordered_map<const DataChunks*, uint32_t> shared;
    append_u32_le(out, static_cast<uint32_t>(subnodes.size()));
    for_each_subnode(subnodes, [&](const SubnodeSpec& spec) {
        append_u32_le(out, spec.nid);
        const DataChunks* chunks = &spec.data.chunks();
        if (spec.data.empty() || holders[chunks] == 1) {
            out.push_back(kOwnStream);
            append_chunks(out, *chunks);
        } else if (const auto found = shared.find(chunks); found != shared.end()) {
            out.push_back(kNamedStream);
            append_u32_le(out, found->second);
        } else {
            // The index is the map's size before the insertion, which matches the reader's
            // push_back order. If three subnodes hold S, T and S, the first writes S as shared
            // stream 0, the second writes T as its own, and the third writes only index 0.
            shared.emplace(chunks, static_cast<uint32_t>(shared.size()));
            out.push_back(kSharedStream);
            append_chunks(out, *chunks);
        }
        append_u32_le(out, static_cast<uint32_t>(spec.children.size()));
    });
}

std::optional<NodeRecordStreams> read_node_record(std::span<const uint8_t> bytes) {
    RecordReader in(bytes);
    NodeRecordStreams node;
    uint32_t count = 0;
    // A subnode takes more than one byte, so a count above the bytes left cannot be true; refusing
    // it here bounds the reserve below.
    if (!in.chunks(node.data) || !in.u32(count) || count > in.left()) return std::nullopt;
    node.subnodes.reserve(count);
    std::vector<std::shared_ptr<const DataChunks>> shared;
    // Each list is reserved at its full count before its first subnode, so
    // the lists on the stack stay where they are.
    std::vector<std::pair<std::vector<SubnodeSpec>*, uint32_t>> stack{{&node.subnodes, count}};
    while (!stack.empty()) {
        if (stack.back().second == 0) {
            stack.pop_back();
            continue;
        }
        // Counted down before the children are pushed, while the top of the stack is still this
        // list's entry.
        --stack.back().second;
        std::vector<SubnodeSpec>& list = *stack.back().first;
        uint32_t nid = 0;
        uint8_t kind = 0;
        if (!in.u32(nid) || !in.u8(kind)) return std::nullopt;
        SharedDataChunks data;
        if (kind == kNamedStream) {
            uint32_t index = 0;
            if (!in.u32(index) || index >= shared.size()) return std::nullopt;
            // Only streams already read can be named, so an index that points forward fails the
            // check above. The holders share one chunk list again, as they did when the record was
            // written.
            data = SharedDataChunks(shared[index]);
        } else {
            DataChunks chunks;
            if ((kind != kOwnStream && kind != kSharedStream) || !in.chunks(chunks)) return std::nullopt;
            if (kind == kSharedStream) {
                shared.push_back(std::make_shared<const DataChunks>(std::move(chunks)));
                data = SharedDataChunks(shared.back());
            } else {
                data = SharedDataChunks(std::move(chunks));
            }
        }
        uint32_t children = 0;
        if (!in.u32(children) || children > in.left()) return std::nullopt;
        SubnodeSpec& spec = list.emplace_back(nid, std::move(data));
        if (children > 0) {
            spec.children.reserve(children);
            stack.emplace_back(&spec.children, children);
        }
    }
    // Bytes left over mean the record does not have the expected shape, so it is refused as a
    // whole.
    if (in.left() != 0) return std::nullopt;
    return node;
}

ScratchRecords::ScratchRecords() : id_(++g_instances) {
    if (auto scratch = create_scratch_file()) {
        file_ = std::move(*scratch);
    } else {
        failed_ = true;
    }
}

ScratchRecords::Lane& ScratchRecords::own_lane() {
    // The thread's lane of the instance it last appended to; an instance's ID
    // is never given again, so a lane of one that has gone is never taken.
    thread_local struct {
        uint64_t owner = 0;
        Lane* lane = nullptr;
    } cached;
    if (cached.owner != id_) {
        const std::thread::id self = std::this_thread::get_id();
        // The lock is needed only when a thread turns to another instance. The pointer is used
        // after the lock is released, so lanes_ must keep its elements in place while other
        // threads add theirs.
        const std::lock_guard lock(mutex_);
        const auto found = std::find_if(lanes_.begin(), lanes_.end(), [&](const Lane& l) { return l.thread == self; });
        cached.lane = found != lanes_.end() ? &*found : &lanes_.emplace_back(Lane{.thread = self, .start = 0, .bytes = {}, .placed = false});
        cached.owner = id_;
    }
    return *cached.lane;
}

std::optional<ScratchRecords::Place> ScratchRecords::append(std::span<const uint8_t> record) {
    if (failed_) return std::nullopt;
    Place at{0, record.size()};
    if (record.size() >= kLaneBytes) {
        {
            // Only the range is reserved under the lock. The ranges do not overlap, so threads can
            // write theirs at the same time.
            const std::lock_guard lock(mutex_);
            at.offset = placed_;
            placed_ += record.size();
        }
        write_out(at.offset, record);
        if (failed_) return std::nullopt;
        return at;
    }
    Lane& lane = own_lane();
    // A record never spans two regions. With 200,000 of 262,144 bytes used, one of 70,000 does not
    // fit in the 62,144 left: the region is written as it is, its tail stays unused, and the
    // record opens the next one.
    if (!lane.placed || record.size() > kLaneBytes - lane.bytes.size()) {
        // The full region is written out (outside the lock) and the thread
        // takes a fresh one.
        write_out(lane.start, lane.bytes);
        if (failed_) return std::nullopt;
        lane.bytes.clear();
        lane.bytes.reserve(kLaneBytes);
        const std::lock_guard lock(mutex_);
        lane.start = placed_;
        placed_ += kLaneBytes;
        lane.placed = true;
    }
    at.offset = lane.start + lane.bytes.size();
    lane.bytes.insert(lane.bytes.end(), record.begin(), record.end());
    return at;
}

// Lanes are filled without the lock, so no thread may be inside append while this runs.
void ScratchRecords::finish() {
    const std::lock_guard lock(mutex_);
    for (Lane& lane : lanes_) {
        write_out(lane.start, lane.bytes);
        lane.bytes.clear();
        lane.bytes.shrink_to_fit();
        // An append after this takes a fresh region.
        lane.placed = false;
    }
}

void ScratchRecords::write_out(uint64_t offset, std::span<const uint8_t> bytes) {
    if (failed_ || bytes.empty()) return;
    if (!write_all_at(file_.fd(), offset, bytes.data(), bytes.size())) failed_ = true;
}

// Up to 1 MiB, `bytes` points into a buffer the thread shares among all instances and holds only
// until its next such read. Above that `own` holds the memory and must outlive `bytes`.
bool ScratchRecords::read_bytes(const Place& at, std::span<const uint8_t>& bytes, std::unique_ptr<uint8_t[]>& own) const {
    if (failed_) return false;
    thread_local ReadBuffer reused;
    uint8_t* room = nullptr;
    if (at.bytes <= kReusedReadBytes) {
        room = reused.prepare(at.bytes).data();
    } else {
        own = std::make_unique_for_overwrite<uint8_t[]>(at.bytes);
        room = own.get();
    }
    if (!read_exact_at(file_.fd(), at.offset, room, at.bytes)) return false;
    bytes = std::span<const uint8_t>(room, at.bytes);
    return true;
}

}  // namespace kelvane
