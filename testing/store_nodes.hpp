#pragma once
// The nodes of a plan's store as one list, for fixtures that edit nodes
// (damage, embedded messages, replaced property lists) before the NDB
// writer takes them: the streaming builder's nodes, drained in ascending
// NID order. Only tests and benchmark generators hold a store's nodes
// whole.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/output_node.hpp"
#include "kelvane/pst-writer/store/store_node_stream.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane::testing {

// Every node of a store and the plan's crypt method.
struct StoreNodes {
    std::vector<OutputNode> nodes;
    uint8_t crypt_method = 0;
};

// The plan's store as a node list (`workers` threads encode the messages),
// or the builder's first failure.
[[nodiscard]] inline WriterResult<StoreNodes> store_node_list(const StorePlan& plan, Workers workers = 0u) {
    KV_TRY_ASSIGN(auto stream, stream_store_nodes(plan, workers));
    StoreNodes built;
    built.crypt_method = stream.crypt_method();
    for (;;) {
        KV_TRY_ASSIGN(std::optional<OutputNode> node, stream.next_node());
        if (!node) break;
        built.nodes.push_back(std::move(*node));
    }
    return built;
}

}  // namespace kelvane::testing
