#pragma once
// zlib's return codes by name ("Z_DATA_ERROR", ...), the words the ZIP
// writer and reader report compressor and decompressor failures in.
namespace kelvane {

[[nodiscard]] const char* zlib_status_name(int status);

}  // namespace kelvane
