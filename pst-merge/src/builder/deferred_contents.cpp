// A rebuilt contents table made when the writer pulls it: the base's rows or
// the template's columns, then each copied message's row from its re-encoded
// properties and its row in the input's own contents table.
#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-writer/logical/encode_logical_node.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/logical/property_map.hpp"
#include "kept_copies.hpp"
#include "store_content.hpp"

namespace kelvane {

using namespace merge_plan;

namespace {

// The copy plan of `output_nid`, or none.
const CopyMessagePlan* plan_of(const MergedStore& store, NodeId output_nid) {
    const auto found = std::lower_bound(store.messages.begin(), store.messages.end(), output_nid,
                                        [](const CopyMessagePlan& m, NodeId nid) { return m.output_nid < nid; });
    if (found == store.messages.end() || found->output_nid != output_nid) return nullptr;
    return &*found;
}

// A copied message's values for its row: as the builder kept them from the
// message re-encoded as the writer copies it, else from that copy made again.
MergeResult<RowValues> copied_row_values(const MergedStore& store, const ContentsRowPlan& row) {
    const CopyMessagePlan* plan = plan_of(store, row.output_nid);
    if (plan && store.kept) {
        if (auto kept = store.kept->row(plan->kept)) return std::move(*kept);
    }
    KV_TRY_ASSIGN(const auto copy,
                  copy_input_message(store.inputs[row.input], store.remaps[row.input], row.source_nid, store.limits,
                                     attached_message_choice(plan ? plan->attached : nullptr)));
    auto properties = read_property_map(copy.data, copy.subnodes);

    if (!properties) return std::unexpected(MergeError(std::move(properties).error()));
    return RowValues::from(*properties, store.contents_ids);
}

}  // namespace

MergeResult<EncodedNode> encode_deferred_contents_table(const MergedStore& store, const DeferredContentsTable& plan,
                                                        OrderedPool* pool) {
    const NodeId table_nid = nid::contents_table(plan.folder_nid);
    std::optional<LogicalTable> own;
    if (plan.from_base) own = load_table(ReadContext(store.inputs.front().file, store.limits), table_nid);
    LogicalTable table = own ? std::move(*own) : LogicalTable{store.contents_template, {}};
    own.reset();

    {
        // The contents-table rows of the later inputs' folders merged here,
        // by (input, row ID), their named columns under the output's IDs; a
        // table that does not load is passed over. They are let go before
        // the table is encoded.
        SourceRows sources;
        for (const auto& [input, folder] : plan.sources) {
            if (input == 0) continue;
            if (auto loaded =
                    load_table(ReadContext(store.inputs[input].file, store.limits), nid::contents_table(folder))) {
                sources.add(input, std::move(*loaded), store.remaps[input]);
            }
        }
        table.rows.reserve(table.rows.size() + plan.rows.size());
        std::optional<MergeError> failure;
        const auto add_row = [&](size_t, MergeResult<LogicalRow>& row) {
            if (!row) {
                failure = std::move(row).error();
                return false;
            }
            table.rows.push_back(std::move(*row));
            return true;
        };
        // Each row is built where its values are taken (on the pool's
        // workers): the columns and the source rows stay as they are
        // until the table is encoded.
        const std::span<const uint32_t> columns = table.columns;
        const auto row_of = [&](size_t r) -> MergeResult<LogicalRow> {
            const ContentsRowPlan& row = plan.rows[r];
            KV_TRY_ASSIGN(const RowValues values, copied_row_values(store, row));
            return build_table_row(columns, row.output_nid, values, sources.find(row.input, row.source_nid));
        };
        bool done = true;
        if (pool) {
            done = pool->run<MergeResult<LogicalRow>>(plan.rows.size(), row_of, add_row);
        } else {
            for (size_t r = 0; r < plan.rows.size() && done; ++r) {
                MergeResult<LogicalRow> row = row_of(r);
                done = add_row(r, row);
            }
        }
        if (!done) return std::unexpected(std::move(*failure));
    }

    LogicalObject object;
    object.node.content = std::move(table);
    auto encoded = encode_logical_node(std::move(object));
    if (!encoded) return std::unexpected(MergeError(std::move(encoded).error()));
    return std::move(*encoded);
}

}  // namespace kelvane
