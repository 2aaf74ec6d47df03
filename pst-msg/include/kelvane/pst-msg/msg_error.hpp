#pragma once
// MsgError: the error of writing and reading Outlook .msg files. Each kind
// has a fixed code and text form; every failure of the compound-file layer is
// a not-readable error carrying that layer's message, on the writing side too.
#include <cstdint>
#include <expected>
#include <string>

#include "kelvane/pst-msg/cfb/cfb_error.hpp"

namespace kelvane {

// Kinds in their fixed order; the value indexes the code table.
enum class MsgErrorKind : uint8_t {
    NotReadable = 0,  // PST-Q001 "{}: not a readable .msg file: {}"
    InvalidContent,   // PST-Q002 "{}: invalid .msg content: {}"
    LimitReached,     // PST-Q003 "{}: .msg limit reached: {}"
};

struct MsgError {
    MsgErrorKind kind = MsgErrorKind::NotReadable;
    std::string text;

    static MsgError not_readable(std::string text) { return {MsgErrorKind::NotReadable, std::move(text)}; }
    static MsgError invalid(std::string text) { return {MsgErrorKind::InvalidContent, std::move(text)}; }
    static MsgError limit(std::string text) { return {MsgErrorKind::LimitReached, std::move(text)}; }

    const char* code() const;
    // The code, a colon, a blank and the kind's wording with the text.
    std::string display() const;
    friend bool operator==(const MsgError&, const MsgError&) = default;
};

template <class T>
using MsgResult = std::expected<T, MsgError>;

// A compound-file failure as a not-readable error with the layer's message.
MsgError msg_error_from_io(const CfbError& error);

}  // namespace kelvane
