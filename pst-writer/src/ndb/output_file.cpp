/*
 * Writes through an OutputFile and turns a failed write's system error into the writer's own error
 * type, reported under the name "output".
 */
#include "kelvane/pst-writer/output_file.hpp"

namespace kelvane {

[[nodiscard]] NdbWriteStatus write_output_checked(OutputFile& file, uint64_t offset, std::span<const uint8_t> bytes) {
    auto written = file.write_at(offset, bytes);
    if (!written) return std::unexpected(make_output_io_error(written.error()));
    return {};
}

NdbWriteError make_output_io_error(std::error_code error) { return NdbWriteError::io("output", error.message()); }

}  // namespace kelvane
