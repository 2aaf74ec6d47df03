#pragma once
// The whole format catalogue: property types and widths, property tags,
// NIDs, property set GUIDs, page types and file geometry. Nothing here
// depends on any other part of the library.
#include "kelvane/pst-format/catalog/geometry.hpp"
#include "kelvane/pst-format/catalog/guids.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/catalog/page_types.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
