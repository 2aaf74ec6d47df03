#pragma once
// Line ends made comparable: texts that differ only in their line-end style
// (CR LF, CR or LF) or in the number of line ends they close with compare
// equal once normalised.
#include <string>
#include <string_view>

namespace kelvane {

// Every CR LF becomes LF, every other CR becomes LF, and every LF at the end
// is removed.
[[nodiscard]] std::string normalize_line_breaks(std::string_view text);

}  // namespace kelvane
