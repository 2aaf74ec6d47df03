#pragma once
// A message read on a worker thread without touching the opened file's
// state, then proven on the calling thread. The worker reads what changes
// nothing in the file: the node's data tree and heap, the maps of its subnode
// trees read ahead, the message opened over those maps, and the subnode
// tree's proof worked out over them (SubnodeProofAhead). Charging the file's
// budgets and remembering the proof's outcome is the calling thread's, in the
// order of its list, so that every answer and every later read come out as
// without workers.
#include <optional>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/subnode_tree.hpp"

namespace kelvane {

struct MessageReadAhead {
    NodeId nid = 0;
    // The failure of the node's lookup, data tree or heap (unwrapped).
    std::optional<FormatError> node_error;
    BlockId bid_sub = 0;
    SubnodePrefetch prefetched;
    // The proof over `prefetched`, when the message was opened over it.
    SubnodeProofAhead proof;
    // The subnode map the calling thread proved, kept here so that the
    // worker that reuses the slot frees it.
    SubnodeMap tree;
    // The message over the maps read ahead, or the failure to open it as a
    // property context; none when the top subnode tree could not be read
    // ahead (the calling thread then reads the message itself).
    std::optional<FormatResult<StoreMessage>> message;
};

// The worker's part. The caller reads what it needs of `message` there and
// may let it go.
[[nodiscard]] MessageReadAhead read_message_ahead(const PstFile& file, NodeId nid);

// The calling thread's part: the subnode tree's proof (nothing without a
// subnode tree or after a node error). Its failure is unwrapped.
[[nodiscard]] FormatStatus prove_message_read_ahead(const PstFile& file, MessageReadAhead& ahead);

}  // namespace kelvane
