#pragma once
// The error of the compound-file layer ([MS-CFB]): one message text, of one
// kind without a code (the pattern of error_table.hpp). The .msg module
// shows it as the text of its not-readable error.
#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <utility>

#include "kelvane/pst-format/error_table.hpp"

namespace kelvane {

#define KELVANE_CFB_ERRORS(X) X(CompoundFile, nullptr, "{0}")

enum class CfbErrorKind : uint8_t { KELVANE_CFB_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kCfbErrorTable[] = {KELVANE_CFB_ERRORS(KELVANE_ERROR_SPEC)};

struct CfbError : TableError<CfbError, kCfbErrorTable, ErrorDisplay::TextOnly> {
    CfbErrorKind kind = CfbErrorKind::CompoundFile;
    std::string message;

    CfbError() = default;
    explicit CfbError(std::string text) : message(std::move(text)) {}

    [[nodiscard]] auto fields() const { return std::tie(message); }
    friend bool operator==(const CfbError&, const CfbError&) = default;
};

template <class T>
using CfbResult = std::expected<T, CfbError>;

}  // namespace kelvane
