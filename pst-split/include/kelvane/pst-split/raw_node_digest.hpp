#pragma once
// The raw digest of a node: SHA-256 of its data and whole subnode tree as
// stored, holding no block IDs and no block encoding, so that a message
// copied into another store keeps its digest. Taken either by reading the
// node from a file or over a node as a raw copy loaded it (the blocks the
// copy read, cut into chunks however the writer takes them): both give the
// same digest for the same stored node.
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane {

// Feeds the raw node stream of (data BID, subnode BID) into `state`: the
// data's length (u64 LE), the data blocks as read, the number of subnodes
// (u64 LE, 0 without a subnode tree), then for each subnode in ascending NID
// order its NID (u32 LE) and its own stream. The count frames every level,
// so subnode trees nested differently never give the same stream.
[[nodiscard]] FormatStatus hash_raw_node(const PstFile& file, Sha256& state, BlockId bid_data, BlockId bid_sub);

// SHA-256 of the raw node stream of message `nid`; PST-M001 ("message node
// 0x{} not found") when the node B-tree has no such node.
[[nodiscard]] FormatResult<Sha256Digest> raw_message_digest(const PstFile& file, NodeId nid);

// SHA-256 of the same stream over `node`, a raw copy of a stored node (its
// data chunks and its subnodes, ascending by NID at every level, as
// load_node_content gives them): raw_message_digest of the node it was
// copied from, without reading anything.
[[nodiscard]] Sha256Digest raw_node_digest(const OutputNode& node);

}  // namespace kelvane
