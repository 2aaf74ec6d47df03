#pragma once
// A message node tree of one store re-encoded for another: every property or
// table context in it decoded, its named property IDs renumbered, its derived
// properties completed and its size set, and encoded again; every other node
// copied raw with all that lies under it.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_block.hpp"
#include "kelvane/pst-format/ndb/subnode_budget.hpp"
#include "kelvane/pst-writer/logical/named_id_remap.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/ltp/encoded_node.hpp"

namespace kelvane {

// The NID that a subnode carried by a decoded property context takes in the
// output. `path` holds the source NIDs from the message's own subnode map
// down to the subnode, its own NID last. Answering another NID renames the
// subnode and rewrites every PT_OBJECT value of that property context that
// names it (an attachment's attached message, [MS-PST] PidTagAttachDataObject:
// the subnode's NID and a size), at whatever depth the context lies. The
// answer must differ from the NIDs of the context's other subnodes.
using SubnodeNidChoice = std::function<WriterResult<NodeId>(std::span<const NodeId> path)>;

// `blocks` are the node's data blocks in stream order (taken over),
// `subnodes` its subnode map. The remap is called for every named property
// ID of every decoded property list and every named column tag of every
// decoded table: the node's own first, then its carried subnodes in
// ascending NID order, depth first. A PT_LONG PidTagMessageSize becomes the
// byte total of the node's encoding at every depth (PST-X008 "message larger
// than 4 GiB (PR_MESSAGE_SIZE is 32 bits)" past 0xFFFFFFFF). Raw streams
// whose blocks exceed 8176 bytes (files with 4 KiB pages) are re-cut into
// blocks the writer takes. Subnode trees nested more than 32 levels below the
// message are refused (PST-N017) before the recursion goes deeper, and the
// subnode data copied in one call is bounded as collect_subnode_records
// bounds it. Without `choose` every subnode keeps its NID; with it, each
// carried subnode of a decoded property context takes the NID it answers
// (subnodes below a node that travels raw keep theirs). The first failure
// anywhere is the result, a choice that meets another subnode's NID
// (PST-X004) included.
[[nodiscard]] WriterResult<EncodedNode> reencode_message(const ReadContext& ctx,
                                                         std::vector<std::vector<uint8_t>> blocks,
                                                         const SubnodeMap& subnodes, const NamedIdRemap& remap,
                                                         const SubnodeNidChoice& choose = {});

// Whether reencode_message would re-encode the node (every subnode keeping
// its NID), and if not its first failure, for a caller that needs the answer
// and not the bytes: the damage scan calls a message recoverable exactly when
// the recovery's copy of it would succeed. It is that same re-encoding with
// its result released before it returns, not a set of checks of its own, so
// the answer and the copy cannot disagree: every read, remap, size limit and
// encoding step the copy takes is taken here, in the same order, with the
// same errors. The cost is the copy's (at most one message's encoding held at
// a time). The subnode trees below the message's own map are read under
// `budget` (subnode_budget.hpp), which the copy takes from the file.
[[nodiscard]] WriterStatus check_message_reencodes(const ReadContext& ctx, std::vector<std::vector<uint8_t>> blocks,
                                                   const SubnodeMap& subnodes, const NamedIdRemap& remap,
                                                   const SubnodeBudget& budget);

}  // namespace kelvane
