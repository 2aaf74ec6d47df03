#pragma once
// The IPM subtree of an OST without store entry IDs, found by folder names:
// the one child "Root - Mailbox" of the root folder, then its one child
// "IPM_SUBTREE".
#include <cstdint>
#include <string_view>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/read_context.hpp"

namespace kelvane {

// The NID of the one child of `parent` whose display name equals `name` byte
// for byte. Every child is opened; none or several matches fail with PST-M005
// on the parent.
[[nodiscard]] FormatResult<uint32_t> find_child_folder_by_name(const ReadContext& ctx, uint32_t parent,
                                                               std::string_view name);

[[nodiscard]] FormatResult<uint32_t> find_ipm_subtree_by_name(const ReadContext& ctx);

}  // namespace kelvane
