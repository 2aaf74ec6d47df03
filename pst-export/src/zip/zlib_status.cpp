/*
 * Turns a zlib return code into its constant's name, as a string literal that callers must not
 * free.
 */
#include "zip/zlib_status.hpp"

#include <zlib.h>

namespace kelvane {

const char* zlib_status_name(int status) {
    switch (status) {
        case Z_OK: return "Z_OK";
        case Z_STREAM_END: return "Z_STREAM_END";
        case Z_NEED_DICT: return "Z_NEED_DICT";
        case Z_ERRNO: return "Z_ERRNO";
        case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
        case Z_DATA_ERROR: return "Z_DATA_ERROR";
        case Z_MEM_ERROR: return "Z_MEM_ERROR";
        case Z_BUF_ERROR: return "Z_BUF_ERROR";
        case Z_VERSION_ERROR: return "Z_VERSION_ERROR";
        // Keeps the result non-null for codes not listed above.
        default: return "unknown zlib status";
    }
}

}  // namespace kelvane
