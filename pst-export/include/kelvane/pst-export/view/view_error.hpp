#pragma once
// ViewError: the error of every viewer operation. Five kinds, each with its
// own data, a fixed code and a message template; the list below is the one
// place where kind, code and template meet.
#include <cstdint>
#include <string>
#include <string_view>

#include "kelvane/pst-format/error_table.hpp"

namespace kelvane {

// The kinds: kind, code and message template (the pattern of
// error_table.hpp). CannotOpen's {0} is a text; the others name a NID in
// upper-case hexadecimal as {0}, then the attachment index in decimal or a
// text as {1}.
//   CannotOpen    the file, or a folder's contents table, cannot be read
//   NoFolder      no such folder in the overview's tree
//   NoMessage     no such normal message in the file
//   NoAttachment  the message has no attachment with that index
//   Unreadable    the message cannot be read or converted
#define KELVANE_VIEW_ERRORS(X)                                           \
    X(CannotOpen, "PST-V001", "cannot open this file: {0}")              \
    X(NoFolder, "PST-V002", "no folder 0x{0:X} in this file")            \
    X(NoMessage, "PST-V003", "no message 0x{0:X} in this file")          \
    X(NoAttachment, "PST-V004", "message 0x{0:X} has no attachment {1}") \
    X(Unreadable, "PST-V005", "message 0x{0:X} cannot be read: {1}")

enum class ViewErrorKind : uint8_t { KELVANE_VIEW_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kViewErrorTable[] = {KELVANE_VIEW_ERRORS(KELVANE_ERROR_SPEC)};

class ViewError {
public:
    [[nodiscard]] static ViewError cannot_open(std::string text) {
        return ViewError(ViewErrorKind::CannotOpen, 0, 0, std::move(text));
    }
    [[nodiscard]] static ViewError no_folder(uint32_t folder) {
        return ViewError(ViewErrorKind::NoFolder, folder, 0, {});
    }
    [[nodiscard]] static ViewError no_message(uint32_t message) {
        return ViewError(ViewErrorKind::NoMessage, message, 0, {});
    }
    [[nodiscard]] static ViewError no_attachment(uint32_t message, uint64_t index) {
        return ViewError(ViewErrorKind::NoAttachment, message, index, {});
    }
    [[nodiscard]] static ViewError unreadable(uint32_t message, std::string text) {
        return ViewError(ViewErrorKind::Unreadable, message, 0, std::move(text));
    }

    [[nodiscard]] ViewErrorKind kind() const { return kind_; }
    [[nodiscard]] uint32_t nid() const { return nid_; }
    [[nodiscard]] uint64_t index() const { return index_; }
    [[nodiscard]] const std::string& text() const { return text_; }

    // The code and the message (view_error_code, fmt_view_error), as the
    // members every error type has; display writes the message, without
    // its code, into the sink.
    [[nodiscard]] const char* code() const;
    bool display(const TextSink& sink) const;
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const ViewError&, const ViewError&) = default;

private:
    ViewError(ViewErrorKind kind, uint32_t nid, uint64_t index, std::string text)
        : kind_(kind), nid_(nid), index_(index), text_(std::move(text)) {}
    ViewErrorKind kind_;
    uint32_t nid_;
    uint64_t index_;
    std::string text_;
};

// "PST-V001" .. "PST-V005".
[[nodiscard]] const char* view_error_code(const ViewError& error);
// The message of the error (without its code).
[[nodiscard]] std::string fmt_view_error(const ViewError& error);

}  // namespace kelvane
