#pragma once
// write_msg: one MsgMessage as the bytes of an Outlook .msg file, a compound
// file of major version 3 built whole in memory. The same message gives the
// same bytes: every storage carries the fixed time stamps of 1970-01-01 (the
// root its modification time only), streams none.
#include <cstdint>
#include <vector>

#include "kelvane/pst-msg/msg_error.hpp"
#include "kelvane/pst-msg/msg_model.hpp"

namespace kelvane {

// Fails with PST-Q002 for content the format cannot hold as given (named
// property IDs not consecutive from 0x8000, a value list under a
// single-valued type or one value under a multi-valued type, a fixed-size
// value of the wrong width, a name that is not UTF-8), PST-Q003 past a limit
// (more than 2048 recipients or attachments in one message, embedded
// messages nested more than 64 deep, more than 65,536 values of one
// property, more than 32,767 named properties), PST-Q001 when the
// compound-file layer fails.
[[nodiscard]] MsgResult<std::vector<uint8_t>> write_msg(const MsgMessage& message);

}  // namespace kelvane
