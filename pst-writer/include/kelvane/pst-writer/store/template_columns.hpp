#pragma once
// The fixed column lists of the tables of a new store, as property tags
// ((property ID << 16) | property type), in the order handed to the table
// context writer (which sorts them by tag). The hierarchy, contents and
// associated contents lists are also the columns of every folder's three
// tables; the attachment and recipient lists those of every message's tables.
#include <cstdint>

#include "kelvane/pst-format/catalog/nids.hpp"
#include <span>

namespace kelvane {


// Template table NIDs of a new store.

std::span<const uint32_t> hierarchy_table_columns();            // 13
std::span<const uint32_t> contents_table_columns();             // 28
std::span<const uint32_t> associated_contents_table_columns();  // 15
std::span<const uint32_t> attachment_table_columns();           // 6
std::span<const uint32_t> recipient_table_columns();            // 14
std::span<const uint32_t> receive_folder_table_columns();       // 4

// The column list of one of the ten template tables (0x60D ... 0x6F8); an
// empty span for any other NID.
std::span<const uint32_t> template_table_columns(uint32_t nid);

// The ten template table NIDs in the order the builder writes them.
std::span<const uint32_t> template_table_nids();

}  // namespace kelvane
