#include "kelvane/pst-format/ndb/subnode_replay.hpp"

#include <utility>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

FormatResult<SubnodeMap> ReadAheadTrees::read(const PstFile&, BlockId bid) {
    reads.push_back(bid);
    const auto found = maps_.find(bid);
    if (found == maps_.end() || !found->second) {
        missed = true;
        return std::unexpected(FormatError::bad_subnode_block(bid, "subnode tree not read ahead"));
    }
    return *found->second;
}

FormatResult<SubnodeMap> AnsweredTrees::read(const PstFile& file, BlockId bid) {
    if (next_ == answers_.size()) return read_subnode_tree(file, bid);
    internal_check(reads_[next_] == bid, "work asked for other subnode trees than on its worker");
    return std::move(answers_[next_++]);
}

}  // namespace kelvane
