#include "kelvane/pst-writer/output_node.hpp"

#include <utility>

#include "ndb_writer.hpp"

namespace kelvane {
namespace {

// Moves every descendant of `children` into one work list, emptying each
// node's own list on the way, so that every destructor below sees a flat node.
void flatten_with_work_list(std::vector<SubnodeSpec>& children) {
    std::vector<SubnodeSpec> pending;
    for (auto& child : children) {
        if (!child.children.empty()) pending.push_back(std::move(child));
    }
    children.clear();
    while (!pending.empty()) {
        SubnodeSpec node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node.children) {
            if (!child.children.empty()) pending.push_back(std::move(child));
        }
        node.children.clear();
    }
}

void flatten_for_teardown(std::vector<SubnodeSpec>& children) noexcept {
    if (children.empty()) return;
    // Without memory for the work list, what is left is torn down by the
    // ordinary destructors.
    try {
        flatten_with_work_list(children);
    } catch (...) {
    }
}

}  // namespace

const DataChunks& SharedDataChunks::empty_chunks() {
    static const DataChunks none;
    return none;
}

DataChunks& SharedDataChunks::own() {
    if (!chunks_ || !mine_ || chunks_.use_count() > 1) {
        auto copy = chunks_ ? std::make_shared<DataChunks>(*chunks_) : std::make_shared<DataChunks>();
        chunks_ = std::move(copy);
        mine_ = true;
    }
    // Made here as a changeable list and held by this stream alone: changing
    // it is seen by no other holder.
    return const_cast<DataChunks&>(*chunks_);
}

DataChunks SharedDataChunks::take() && {
    std::shared_ptr<const DataChunks> held = std::move(chunks_);
    const bool mine = std::exchange(mine_, false);
    if (!held) return {};
    if (mine && held.use_count() == 1) return std::move(const_cast<DataChunks&>(*held));
    return *held;
}

SubnodeSpec& SubnodeSpec::operator=(SubnodeSpec&& other) noexcept {
    if (this != &other) {
        flatten_for_teardown(children);
        data = std::move(other.data);
        children = std::move(other.children);
        nid = other.nid;
    }
    return *this;
}

SubnodeSpec::~SubnodeSpec() { flatten_for_teardown(children); }

void take_stream_digests(OutputNode& node) {
    Sha256 sha;
    node.stream_digests.clear();
    const auto take = [&](const DataChunks& chunks) {
        if (chunks.empty()) return;
        for (const StreamDigest& known : node.stream_digests) {
            if (known.chunks == chunks.data()) return;  // a stream shared by subnodes
        }
        node.stream_digests.push_back(StreamDigest{chunks.data(), hash_data_chunks(sha, chunks)});
    };
    take(node.data);
    std::vector<const SubnodeSpec*> work;
    for (const SubnodeSpec& s : node.subnodes) work.push_back(&s);
    while (!work.empty()) {
        const SubnodeSpec* s = work.back();
        work.pop_back();
        take(s->data.chunks());
        for (const SubnodeSpec& c : s->children) work.push_back(&c);
    }
}

}  // namespace kelvane
