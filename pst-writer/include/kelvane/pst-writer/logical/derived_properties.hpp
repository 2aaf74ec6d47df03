#pragma once
// The properties the system derives from the others before a property list
// is written or digested: the size of an attachment, and the creation and
// last-modification times of a message.
#include <cstdint>
#include <vector>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-writer/ltp/logical_values.hpp"

namespace kelvane {

// An attachment (a list holding PidTagAttachMethod) gets PidTagAttachSize as a
// PT_LONG: the sum of all its value lengths, the size's own four bytes
// included, at most 0x7FFFFFFF; an existing PidTagAttachSize of any type is
// replaced. Otherwise a message (a list holding PidTagMessageSize) missing
// PidTagCreationTime or PidTagLastModificationTime gets them, with the first
// 8-byte PT_SYSTIME among creation, last modification, delivery and submit
// time (in that order), or zero. Then the list is sorted by property ID,
// stable. Nothing else changes; it cannot fail.
void add_derived_properties(std::vector<LogicalProperty>& properties);

}  // namespace kelvane
