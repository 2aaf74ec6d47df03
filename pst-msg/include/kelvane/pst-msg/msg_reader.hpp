#pragma once
// read_msg: the bytes of an Outlook .msg file as a MsgMessage, strictly and
// within limits: every count, offset and length is checked before use,
// every stream lookup and listed child storage is counted, and the streams
// read in one call hold at most as many bytes as the file.
#include <cstdint>
#include <span>

#include "kelvane/pst-msg/msg_error.hpp"
#include "kelvane/pst-msg/msg_model.hpp"

namespace kelvane {

struct MsgReadLimits {
    uint64_t max_bytes = 0x40000000;  // the largest file accepted (1 GiB)
    uint64_t max_entries = 200000;    // stream lookups plus listed child storages in one call
    // The deepest embedded message (the top-level message has depth 0). The
    // writer nests up to 64 deep, and so many are read; a larger value
    // counts as 64.
    uint64_t max_depth = 64;
};

[[nodiscard]] MsgResult<MsgMessage> read_msg(std::span<const uint8_t> bytes, const MsgReadLimits& limits = {});

}  // namespace kelvane
