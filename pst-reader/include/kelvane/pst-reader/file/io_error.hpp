#pragma once
// The display text of a platform I/O error: an error with an OS code shows
// the system's message and " (os error N)"; one of the kit's own kinds (no OS
// code) shows its description or its text ("entity already exists", "target
// appeared").
#include <string>
#include <system_error>

namespace kelvane {

[[nodiscard]] std::string display_io_error(const std::error_code& error);

}  // namespace kelvane
