#pragma once
// A new store from a plan, streamed: its nodes handed to the NDB writer one
// at a time in ascending NID order, without ever holding the node list.
//
// The build runs in two passes over the plan. The first walks it in
// production order with the builder's counters, encodes every message only
// to take its contents row, and keeps the finished folder and table nodes
// and the standard nodes (every one of them comes from a folder, a fixed
// node or a table, none from a message). The second hands out the kept
// nodes and the messages merged by NID, each message loaded and encoded
// again just before the writer takes it. Between the passes only the folder
// layout stays (per folder its NID and where its messages are in the
// production order); no message, row or message node. Large kept nodes
// (the contents tables of big folders) wait in a scratch file, and a
// contents table still taking rows puts its finished blocks there too.
//
// Both passes spread the message encoding over an ordered pool; the nodes
// are the same, in the same order, for any number of workers. A plan whose
// messages are held and the same plan with its messages in sources give the
// same nodes.
#include <cstdint>
#include <memory>
#include <vector>

#include "kelvane/pst-format/workers.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/output_node.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

namespace kelvane {

// What the stream holds in memory at most, besides the open folders' tables
// and the kept nodes' frames.
struct StoreStreamLimits {
    // Message nodes that one run of the second pass's pool covers (at least
    // one node).
    uint64_t batch_bytes = uint64_t{64} << 20;
    // Message nodes made and waiting for the writer (at least one node).
    uint64_t queued_bytes = uint64_t{16} << 20;
    // Kept nodes this large wait in the scratch file.
    uint64_t spill_from = uint64_t{64} << 10;
};

class StoreNodeStream final : public NodeSource<WriterError> {
public:
    struct State;
    explicit StoreNodeStream(std::unique_ptr<State> state);
    StoreNodeStream(StoreNodeStream&&) noexcept;
    StoreNodeStream& operator=(StoreNodeStream&&) noexcept;
    ~StoreNodeStream() override;

    // The plan's crypt method, for the writer.
    uint8_t crypt_method() const;
    // The next node in ascending NID order, the end, or the first failure
    // of the second pass (a message source's load, an encoding); nothing is
    // yielded after a failure.
    [[nodiscard]] NodeItem<WriterError> next_node() override;
    // The write's progress is the stream's: "write" with the message's
    // number from 1 and the store's messages, before each message is handed
    // to the writer.
    [[nodiscard]] bool reports_progress() const override { return true; }
    // The data bytes, subnodes included, of the kept folder, table and
    // standard nodes still waiting for the writer: in memory, and in the
    // scratch file (every node of at least the limit's spill_from bytes,
    // when a scratch file can be made; the node's frame stays in memory).
    uint64_t held_bytes() const;
    uint64_t spilled_bytes() const;

private:
    std::unique_ptr<State> state_;
};

// Runs the first pass (reporting "prepare" with the message's number from 1
// and the store's messages, as each message's row is taken into its
// folder's contents table) and returns the stream over the second. The plan's
// refusals come first: folders nested more than kMaxPlanFolderLevels deep
// (check_folder_nesting, so every store built opens again), then the first
// failure in production order (a message source's load, a text that is not
// UTF-8, ...). `workers`
// threads encode messages (0: all on the calling thread; unset:
// default_pool_workers()). The plan and every message source it names must
// outlive the stream.
[[nodiscard]] WriterResult<StoreNodeStream> stream_store_nodes(const StorePlan& plan, Workers workers,
                                                               StoreStreamLimits limits = {});

// The plan's store written into `file` (empty, fresh) through the stream:
// what write_pst_file returns for it. On failure the file is dropped; the
// caller removes it.
[[nodiscard]] WriterResult<WrittenFile> write_store_file(const StorePlan& plan, OutputFile file, Workers workers);

// The plan's store written into memory through the stream (at most
// 2,147,483,648 bytes): the file's bytes, the only whole image held.
[[nodiscard]] WriterResult<std::vector<uint8_t>> build_store_image(const StorePlan& plan, Workers workers);

}  // namespace kelvane
