/*
 * Reports a compound file error as a not-readable MsgError, passing its message along.
 */
#include "kelvane/pst-msg/msg_error.hpp"

namespace kelvane {

MsgError msg_error_from_io(const CfbError& error) { return MsgError::not_readable(error.message); }

}  // namespace kelvane
