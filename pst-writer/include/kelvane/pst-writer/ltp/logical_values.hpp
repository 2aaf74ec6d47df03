#pragma once
// The owned values of a logical node live with the reading stack; the LTP
// writers take them from there.
#include "kelvane/pst-format/ltp/logical_values.hpp"
