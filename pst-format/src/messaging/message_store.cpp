#include "kelvane/pst-format/messaging/message_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/messaging/ipm_lookup.hpp"
#include "kelvane/pst-format/messaging/node_access.hpp"
#include "kelvane/pst-format/messaging/property_getters.hpp"
#include "kelvane/pst-format/messaging/entry_id.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

[[nodiscard]] FormatResult<MessageStore> open_message_store(const ReadContext& ctx, KeptRowIds* kept_row_ids) {
    KV_TRY_ASSIGN(const NodePropertyContext store,
                  open_node_property_context(ctx.file, nid::kMessageStore, node_label::kMessageStore));

    // The password first: a protected PST is refused before anything else.
    KV_TRY_ASSIGN(const auto password, get_property_value(store, kPidTagPstPassword, kPtLong));
    if (!ctx.file.header.is_ost && password &&
        std::any_of(password->begin(), password->end(), [](uint8_t b) { return b != 0; })) {
        return std::unexpected(FormatError::password_protected());
    }

    KV_TRY_ASSIGN(const auto record_key, get_property_value(store, kPidTagRecordKey, kPtBinary));
    if (!record_key) return std::unexpected(FormatError::missing_property(nid::kMessageStore, kPidTagRecordKey));
    if (record_key->size() != 16) {
        return std::unexpected(FormatError::bad_property(nid::kMessageStore, kPidTagRecordKey,
                                                         fmt::format("{} bytes, expected 16", record_key->size())));
    }

    MessageStore result;
    KV_TRY_ASSIGN(result.display_name, get_display_name(store));

    KV_TRY_ASSIGN(const auto subtree_entry_id, get_property_value(store, kPidTagIpmSubTreeEntryId, kPtBinary));
    if (!subtree_entry_id && ctx.file.header.is_ost) {
        KV_TRY_ASSIGN(result.ipm_subtree_nid, find_ipm_subtree_by_name(ctx));
        result.wastebasket_nid = 0;
    } else {
        uint32_t nids[3] = {};
        const uint16_t props[3] = {kPidTagIpmSubTreeEntryId, kPidTagIpmWastebasketEntryId, kPidTagFinderEntryId};
        for (int i = 0; i < 3; ++i) {
            KV_TRY_ASSIGN(const auto entry_id, get_required_binary(store, props[i]));
            KV_TRY_ASSIGN(nids[i], parse_entry_id(props[i], entry_id, *record_key));
        }
        result.ipm_subtree_nid = nids[0];
        result.wastebasket_nid = nids[1];
    }

    // Without a pool of the caller's, the folder check reads on one of its
    // own where the file allows concurrent reads.
    std::optional<OrderedPool> own_pool;
    OrderedPool* pool = ctx.pool;
    if (const unsigned workers = pool ? 0 : pool_workers_for(ctx.file); workers > 0) pool = &own_pool.emplace(workers);
    FolderCheckState state(ctx.with_pool(pool));
    state.kept_row_ids = kept_row_ids;
    KV_TRY_ASSIGN(CheckedFolder subtree, check_folder_tree(state, result.ipm_subtree_nid, std::nullopt, 0));
    result.folders = std::move(subtree.children);
    subtree.children.clear();
    result.ipm_subtree = std::move(subtree);
    result.problems = std::move(state.problems);
    result.crypt_method = ctx.file.header.crypt_method;
    return result;
}

}  // namespace kelvane
