#include "kelvane/pst-msg/msg_error.hpp"

#include <fmt/format.h>

#include <array>

namespace kelvane {
namespace {

struct KindRow {
    const char* code;
    const char* wording;  // "{}" is the error's text
};

constexpr std::array<KindRow, 3> kKinds = {{
    {"PST-Q001", "not a readable .msg file: {}"},
    {"PST-Q002", "invalid .msg content: {}"},
    {"PST-Q003", ".msg limit reached: {}"},
}};

}  // namespace

const char* MsgError::code() const { return kKinds[static_cast<size_t>(kind)].code; }

std::string MsgError::display() const {
    return fmt::format("{}: {}", code(), fmt::format(fmt::runtime(kKinds[static_cast<size_t>(kind)].wording), text));
}

MsgError msg_error_from_io(const CfbError& error) { return MsgError::not_readable(error.message); }

}  // namespace kelvane
