#include "kelvane/pst-dedup/group/message_copies.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/read_buffer.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"

namespace kelvane {
namespace {

constexpr uint8_t kOwnStream = 0;     // the chunks follow
constexpr uint8_t kSharedStream = 1;  // the chunks follow; later holders name it
constexpr uint8_t kNamedStream = 2;   // the index of a shared stream follows
constexpr size_t kFlushBytes = size_t{1} << 20;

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
    size_t left() const { return bytes_.size() - at_; }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

}  // namespace

std::vector<uint8_t> encode_message_copy(const OutputNode& node) {
    std::vector<uint8_t> out;
    append_u32_le(out, node.nid);
    append_u32_le(out, node.parent_nid);
    append_chunks(out, node.data);
    // The streams held by more than one subnode, then the index each gets.
    std::unordered_map<const DataChunks*, uint32_t> holders;
    for_each_subnode(node.subnodes, [&](const SubnodeSpec& spec) {
        if (!spec.data.empty()) ++holders[&spec.data.chunks()];
    });
    std::unordered_map<const DataChunks*, uint32_t> shared;
    append_u32_le(out, static_cast<uint32_t>(node.subnodes.size()));
    for_each_subnode(node.subnodes, [&](const SubnodeSpec& spec) {
        append_u32_le(out, spec.nid);
        const DataChunks* chunks = &spec.data.chunks();
        if (spec.data.empty() || holders[chunks] == 1) {
            out.push_back(kOwnStream);
            append_chunks(out, *chunks);
        } else if (const auto found = shared.find(chunks); found != shared.end()) {
            out.push_back(kNamedStream);
            append_u32_le(out, found->second);
        } else {
            shared.emplace(chunks, static_cast<uint32_t>(shared.size()));
            out.push_back(kSharedStream);
            append_chunks(out, *chunks);
        }
        append_u32_le(out, static_cast<uint32_t>(spec.children.size()));
    });
    return out;
}

std::optional<OutputNode> decode_message_copy(std::span<const uint8_t> bytes) {
    RecordReader in(bytes);
    OutputNode node;
    uint32_t count = 0;
    if (!in.u32(node.nid) || !in.u32(node.parent_nid) || !in.chunks(node.data) || !in.u32(count) ||
        count > in.left()) {
        return std::nullopt;
    }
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
        --stack.back().second;
        std::vector<SubnodeSpec>& list = *stack.back().first;
        uint32_t nid = 0;
        uint8_t kind = 0;
        if (!in.u32(nid) || !in.u8(kind)) return std::nullopt;
        SharedDataChunks data;
        if (kind == kNamedStream) {
            uint32_t index = 0;
            if (!in.u32(index) || index >= shared.size()) return std::nullopt;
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
    if (in.left() != 0) return std::nullopt;
    return node;
}

MessageCopies::MessageCopies() {
    if (auto scratch = create_scratch_file()) {
        file_ = std::move(*scratch);
    } else {
        failed_ = true;
    }
}

std::optional<MessageCopies::Place> MessageCopies::put(const OutputNode& node) {
    if (failed_) return std::nullopt;
    const std::vector<uint8_t> record = encode_message_copy(node);
    if (record.size() > kLargestRecord) return std::nullopt;
    std::vector<uint8_t> full;
    uint64_t full_at = 0;
    const bool large = record.size() >= kFlushBytes;
    Place at{0, static_cast<uint32_t>(record.size())};
    {
        const std::lock_guard lock(mutex_);
        if (failed_ || finished_) return std::nullopt;
        if (!large) {
            at.offset = placed_ + pending_.size();
            pending_.insert(pending_.end(), record.begin(), record.end());
            if (pending_.size() < kFlushBytes) return at;
        }
        // The full buffer (and a record of a buffer's size or more, after
        // it) is written outside the lock, at the place it was given; the
        // next records go to a fresh buffer.
        full_at = placed_;
        placed_ += pending_.size();
        full.swap(pending_);
        pending_.reserve(kFlushBytes);
        if (large) {
            at.offset = placed_;
            placed_ += record.size();
        }
    }
    write_out(full_at, full);
    if (large) write_out(at.offset, record);
    if (failed_) return std::nullopt;
    return at;
}

void MessageCopies::keep(NodeId nid, Place place) { places_.emplace_back(nid, place); }

void MessageCopies::finish() {
    {
        const std::lock_guard lock(mutex_);
        write_out(placed_, pending_);
        placed_ += pending_.size();
        pending_ = {};
        finished_ = true;
    }
    std::sort(places_.begin(), places_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A message kept twice keeps its first place.
    places_.erase(std::unique(places_.begin(), places_.end(),
                              [](const auto& a, const auto& b) { return a.first == b.first; }),
                  places_.end());
}

void MessageCopies::write_out(uint64_t offset, std::span<const uint8_t> bytes) {
    if (failed_ || bytes.empty()) return;
    if (!write_all_at(file_.fd(), offset, bytes.data(), bytes.size())) failed_ = true;
}

std::optional<OutputNode> MessageCopies::take(NodeId nid) const {
    if (!finished_ || failed_) return std::nullopt;
    const auto at = std::lower_bound(places_.begin(), places_.end(), nid,
                                     [](const auto& p, NodeId n) { return p.first < n; });
    if (at == places_.end() || at->first != nid) return std::nullopt;
    // Records are read into the thread's own buffer, which keeps its storage
    // from one message to the next, up to a MiB.
    thread_local ReadBuffer reused;
    std::unique_ptr<uint8_t[]> own;
    const uint32_t length = at->second.bytes;
    uint8_t* bytes = nullptr;
    if (length <= kFlushBytes) {
        bytes = reused.prepare(length).data();
    } else {
        own = std::make_unique_for_overwrite<uint8_t[]>(length);
        bytes = own.get();
    }
    if (!read_exact_at(file_.fd(), at->second.offset, bytes, length)) return std::nullopt;
    auto node = decode_message_copy(std::span<const uint8_t>(bytes, length));
    if (!node || node->nid != nid) return std::nullopt;
    return node;
}

}  // namespace kelvane
