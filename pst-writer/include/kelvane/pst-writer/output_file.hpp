#pragma once
// The writer's view of an OutputFile: its failures as NdbWriteError values.
#include <cstdint>
#include <span>
#include <system_error>

#include "kelvane/pst-reader/file/output_file.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"

namespace kelvane {

// write_output_at with its failure turned into PST-X007 (context "output").
[[nodiscard]] NdbWriteStatus write_output_checked(OutputFile& file, uint64_t offset, std::span<const uint8_t> bytes);
// PST-X007 with the context "output" and the platform's text of the error.
[[nodiscard]] NdbWriteError make_output_io_error(std::error_code error);

}  // namespace kelvane
