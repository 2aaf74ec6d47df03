#pragma once
// MsgError: the error of writing and reading Outlook .msg files. Each kind
// has a fixed code and text form; every failure of the compound-file layer is
// a not-readable error carrying that layer's message, on the writing side too.
#include <cstdint>
#include <expected>
#include <string>
#include <tuple>

#include "kelvane/pst-format/error_table.hpp"
#include "kelvane/pst-msg/cfb/cfb_error.hpp"

namespace kelvane {

// The kinds: kind, code and message template (the pattern of
// error_table.hpp); {0} is the error's text. The display is the code, ": " and
// the filled template.
#define KELVANE_MSG_ERRORS(X)                                         \
    X(NotReadable, "PST-Q001", "not a readable .msg file: {0}")       \
    X(InvalidContent, "PST-Q002", "invalid .msg content: {0}")        \
    X(LimitReached, "PST-Q003", ".msg limit reached: {0}")

enum class MsgErrorKind : uint8_t { KELVANE_MSG_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kMsgErrorTable[] = {KELVANE_MSG_ERRORS(KELVANE_ERROR_SPEC)};

struct MsgError : TableError<MsgError, kMsgErrorTable, ErrorDisplay::CodeAndText> {
    MsgErrorKind kind = MsgErrorKind::NotReadable;
    std::string text;

    MsgError() = default;
    MsgError(MsgErrorKind k, std::string t) : kind(k), text(std::move(t)) {}

    [[nodiscard]] static MsgError not_readable(std::string text) { return {MsgErrorKind::NotReadable, std::move(text)}; }
    [[nodiscard]] static MsgError invalid(std::string text) { return {MsgErrorKind::InvalidContent, std::move(text)}; }
    [[nodiscard]] static MsgError limit(std::string text) { return {MsgErrorKind::LimitReached, std::move(text)}; }

    // The template's argument; the display is the code, a colon, a blank and
    // the kind's wording with the text.
    [[nodiscard]] auto fields() const { return std::tie(text); }
    friend bool operator==(const MsgError&, const MsgError&) = default;
};

template <class T>
using MsgResult = std::expected<T, MsgError>;

// A compound-file failure as a not-readable error with the layer's message.
[[nodiscard]] MsgError msg_error_from_io(const CfbError& error);

}  // namespace kelvane
