#pragma once
// ViewError: the error of every viewer operation. Five kinds, each with its
// own data, a fixed code and a message template; the list below is the one
// place where kind, code and template meet.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "kelvane/pst-format/error_table.hpp"

namespace kelvane {

// The kinds: kind, code and message template (the pattern of
// error_table.hpp). The fields are the NID as {0} (shown in upper-case
// hexadecimal), the attachment index as {1} and the text as {2}.
//   CannotOpen    the file, or a folder's contents table, cannot be read
//   NoFolder      no such folder in the overview's tree
//   NoMessage     no such normal message in the file
//   NoAttachment  the message has no attachment with that index
//   Unreadable    the message cannot be read or converted
#define KELVANE_VIEW_ERRORS(X)                                           \
    X(CannotOpen, "PST-V001", "cannot open this file: {2}")              \
    X(NoFolder, "PST-V002", "no folder 0x{0:X} in this file")            \
    X(NoMessage, "PST-V003", "no message 0x{0:X} in this file")          \
    X(NoAttachment, "PST-V004", "message 0x{0:X} has no attachment {1}") \
    X(Unreadable, "PST-V005", "message 0x{0:X} cannot be read: {2}")

enum class ViewErrorKind : uint8_t { KELVANE_VIEW_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kViewErrorTable[] = {KELVANE_VIEW_ERRORS(KELVANE_ERROR_SPEC)};

class ViewError : public TableError<ViewError, kViewErrorTable, ErrorDisplay::TextOnly> {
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

    // The template's arguments; display writes the message, without its
    // code, into the sink.
    [[nodiscard]] auto fields() const { return std::tie(nid_, index_, text_); }

    friend bool operator==(const ViewError&, const ViewError&) = default;

private:
    ViewError(ViewErrorKind kind, uint32_t nid, uint64_t index, std::string text)
        : kind_(kind), nid_(nid), index_(index), text_(std::move(text)) {}
    ViewErrorKind kind_;
    uint32_t nid_;
    uint64_t index_;
    std::string text_;
};

}  // namespace kelvane
