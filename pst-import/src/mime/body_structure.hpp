#pragma once
#include "kelvane/pst-import/mime/mime_message.hpp"

namespace kelvane::mime {

// Fills the text body, HTML body and attachment lists of the message and the
// marks of its parts by the algorithm of RFC 8621 section 4.1.4, run over the
// message's own parts with an explicit stack.
void assign_body_structure(MimeMessage& msg);

}  // namespace kelvane::mime
