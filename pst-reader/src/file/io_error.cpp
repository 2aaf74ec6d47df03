/*
 * Turns an error code into text, adding the number only for system and generic codes, where it is
 * an errno.
 */
#include "kelvane/pst-reader/file/io_error.hpp"

#include <fmt/format.h>

namespace kelvane {

std::string display_io_error(const std::error_code& error) {
    if (error.category() == std::system_category() || error.category() == std::generic_category()) {
        return fmt::format("{} (os error {})", error.message(), error.value());
    }
    return error.message();
}

}  // namespace kelvane
