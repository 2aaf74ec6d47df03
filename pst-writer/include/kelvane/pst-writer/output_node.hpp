#pragma once
// The nodes handed to the node-database writer and the stream they come from.
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kelvane/pst-format/ids.hpp"

namespace kelvane {

// A data stream as the writer stores it: chunk i becomes data block i of the
// stream's data tree (at most 8176 bytes each). Empty: no data (bidData 0).
using DataChunks = std::vector<std::vector<uint8_t>>;

// A subnode's data stream, whose chunks may be shared with other subnodes (a
// copied node whose attachments all name one stored stream holds its bytes
// once). Reading never copies; changing a stream that others share gives it
// chunks of its own first, so no holder sees another one's change.
class SharedDataChunks {
public:
    using value_type = std::vector<uint8_t>;
    using const_iterator = DataChunks::const_iterator;
    using iterator = DataChunks::iterator;
    using size_type = DataChunks::size_type;

    SharedDataChunks() = default;
    SharedDataChunks(DataChunks chunks)  // NOLINT(google-explicit-constructor): a stream of its own
        : chunks_(chunks.empty() ? nullptr : std::make_shared<DataChunks>(std::move(chunks))), mine_(chunks_ != nullptr) {}
    SharedDataChunks(std::initializer_list<std::vector<uint8_t>> chunks) : SharedDataChunks(DataChunks(chunks)) {}
    SharedDataChunks(std::shared_ptr<const DataChunks> shared)  // NOLINT(google-explicit-constructor)
        : chunks_(shared && !shared->empty() ? std::move(shared) : nullptr) {}

    const DataChunks& chunks() const { return chunks_ ? *chunks_ : empty_chunks(); }
    operator const DataChunks&() const { return chunks(); }  // NOLINT(google-explicit-constructor)
    // The chunks as a list of their own: moved out when nothing else holds
    // them, copied otherwise; this stream is empty afterwards.
    DataChunks take() &&;

    size_type size() const { return chunks().size(); }
    bool empty() const { return chunks().empty(); }
    const_iterator begin() const { return chunks().begin(); }
    const_iterator end() const { return chunks().end(); }
    const std::vector<uint8_t>* data() const { return chunks().data(); }
    const std::vector<uint8_t>& operator[](size_type i) const { return chunks()[i]; }
    const std::vector<uint8_t>& front() const { return chunks().front(); }
    const std::vector<uint8_t>& back() const { return chunks().back(); }

    iterator begin() { return own().begin(); }
    iterator end() { return own().end(); }
    std::vector<uint8_t>& operator[](size_type i) { return own()[i]; }
    void push_back(std::vector<uint8_t> chunk) { own().push_back(std::move(chunk)); }
    template <class... A>
    std::vector<uint8_t>& emplace_back(A&&... args) {
        return own().emplace_back(std::forward<A>(args)...);
    }
    void reserve(size_type n) { own().reserve(n); }
    void clear() { chunks_.reset(), mine_ = false; }

    // True when both hold the same chunks (an empty stream holds none).
    bool shares_chunks_with(const SharedDataChunks& other) const {
        return chunks_ != nullptr && chunks_ == other.chunks_;
    }

    friend bool operator==(const SharedDataChunks& a, const SharedDataChunks& b) { return a.chunks() == b.chunks(); }
    friend bool operator==(const SharedDataChunks& a, const DataChunks& b) { return a.chunks() == b; }

private:
    static const DataChunks& empty_chunks();
    DataChunks& own();
    std::shared_ptr<const DataChunks> chunks_;
    bool mine_ = false;  // the chunks were made here (not const), so may change once held alone
};

// One subnode with its own subnodes. Nesting is torn down without recursion,
// so a deeply nested input cannot exhaust the stack when it is dropped.
struct SubnodeSpec {
    SharedDataChunks data;
    std::vector<SubnodeSpec> children;
    NodeId nid = 0;

    SubnodeSpec() = default;
    SubnodeSpec(NodeId nid_, SharedDataChunks data_, std::vector<SubnodeSpec> children_ = {})
        : data(std::move(data_)), children(std::move(children_)), nid(nid_) {}
    SubnodeSpec(SubnodeSpec&&) noexcept = default;
    SubnodeSpec& operator=(SubnodeSpec&& other) noexcept;
    SubnodeSpec(const SubnodeSpec&) = default;
    SubnodeSpec& operator=(const SubnodeSpec&) = default;
    ~SubnodeSpec();
};

// The de-duplication key of one of a node's data streams, taken before the
// node reaches the writer (on a worker): the stream by the address of its
// chunk list's storage, which stays where it is while the node is moved.
struct StreamDigest {
    const std::vector<uint8_t>* chunks = nullptr;
    std::array<uint8_t, 32> digest{};
};

// One node: its data stream, its subnodes (NIDs unique within each list), its
// NID (not 0, above the previous node's) and the parent NID stored as is.
// `stream_digests` may hold the keys of some of its streams (see
// take_stream_digests); the writer takes any other key itself. A stream
// must not change once its key is taken.
struct OutputNode {
    DataChunks data;
    std::vector<SubnodeSpec> subnodes;
    NodeId nid = 0;
    NodeId parent_nid = 0;
    std::vector<StreamDigest> stream_digests;
};

// Takes the key of every non-empty data stream of the node (its own and its
// subnodes', every level) into stream_digests, as the writer would take
// them: the work moves off the writer's thread.
void take_stream_digests(OutputNode& node);

// What a node source yields: a node, the end (nullopt), or the caller's error.
template <class E>
using NodeItem = std::expected<std::optional<OutputNode>, E>;

// The stream of nodes the writer pulls, one at a time, in ascending NID order.
// The writer calls next_node until it yields the end or an error, or until the
// writer itself fails, and never after that.
template <class E>
class NodeSource {
public:
    virtual ~NodeSource() = default;
    [[nodiscard]] virtual NodeItem<E> next_node() = 0;
    // Whether the source reports the write's progress itself, in items of
    // its own (a store built from a plan: its messages); the writer then
    // reports none of its nodes.
    [[nodiscard]] virtual bool reports_progress() const { return false; }
};

// A whole list of nodes (a test fixture's): ordered by NID, ascending and
// stable, before the first node is yielded; it never yields an error. Two
// nodes with the same NID end up next to each other, and the writer refuses
// the second.
template <class E>
class NodeListSource final : public NodeSource<E> {
public:
    explicit NodeListSource(std::vector<OutputNode> nodes) : nodes_(std::move(nodes)) {
        std::stable_sort(nodes_.begin(), nodes_.end(),
                         [](const OutputNode& a, const OutputNode& b) { return a.nid < b.nid; });
    }
    [[nodiscard]] NodeItem<E> next_node() override {
        if (next_ == nodes_.size()) return std::optional<OutputNode>{};
        return std::optional<OutputNode>{std::move(nodes_[next_++])};
    }

private:
    std::vector<OutputNode> nodes_;
    size_t next_ = 0;
};

// A source over any callable returning NodeItem<E>.
template <class E, class F>
class CallbackNodeSource final : public NodeSource<E> {
public:
    explicit CallbackNodeSource(F f) : f_(std::move(f)) {}
    [[nodiscard]] NodeItem<E> next_node() override { return f_(); }

private:
    F f_;
};

template <class E, class F>
CallbackNodeSource<E, F> make_node_source(F f) {
    return CallbackNodeSource<E, F>(std::move(f));
}

}  // namespace kelvane
