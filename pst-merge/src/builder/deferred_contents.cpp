// A rebuilt contents table made when the writer pulls it: the base's rows or
// the template's columns, then each copied message's row from its re-encoded
// properties and its row in the input's own contents table.
#include <algorithm>
#include <utility>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-merge/merge_builder.hpp"
#include "kelvane/pst-writer/logical/encode_logical_node.hpp"
#include "kelvane/pst-writer/logical/logical_object.hpp"
#include "kelvane/pst-writer/logical/property_map.hpp"
#include "store_content.hpp"

namespace kelvane {

using namespace merge_plan;

namespace {

// The attached-message NIDs the copy of `output_nid` takes, or none.
std::shared_ptr<const AttachedMessageNids> attached_of(const MergedStore& store, NodeId output_nid) {
    const auto found = std::lower_bound(store.messages.begin(), store.messages.end(), output_nid,
                                        [](const CopyMessagePlan& m, NodeId nid) { return m.output_nid < nid; });
    if (found == store.messages.end() || found->output_nid != output_nid) return nullptr;
    return found->attached;
}

}  // namespace

MergeResult<EncodedNode> encode_deferred_contents_table(const MergedStore& store, const DeferredContentsTable& plan) {
    const NodeId table_nid = nid::contents_table(plan.folder_nid);
    std::optional<LogicalTable> own;
    if (plan.from_base) own = load_table(store.inputs.front().file, table_nid, store.limits);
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
            if (auto loaded = load_table(store.inputs[input].file, nid::contents_table(folder), store.limits)) {
                sources.add(input, std::move(*loaded), store.remaps[input]);
            }
        }
        table.rows.reserve(table.rows.size() + plan.rows.size());
        for (const ContentsRowPlan& row : plan.rows) {
            auto copy = copy_input_message(store.inputs[row.input], store.remaps[row.input], row.source_nid,
                                           store.limits, attached_message_choice(attached_of(store, row.output_nid)));
            if (!copy) return std::unexpected(std::move(copy).error());
            auto properties = read_property_map(copy->data, copy->subnodes);
            if (!properties) return std::unexpected(MergeError(std::move(properties).error()));
            const RowValues values = RowValues::from(*properties, store.contents_ids);
            table.rows.push_back(
                build_table_row(table.columns, row.output_nid, values, sources.find(row.input, row.source_nid)));
        }
    }

    LogicalObject object;
    object.node.content = std::move(table);
    auto encoded = encode_logical_node(std::move(object));
    if (!encoded) return std::unexpected(MergeError(std::move(encoded).error()));
    return std::move(*encoded);
}

}  // namespace kelvane
