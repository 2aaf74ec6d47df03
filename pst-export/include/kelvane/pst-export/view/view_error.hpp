#pragma once
// ViewError: the error of every viewer operation. Five kinds, each with its
// own data, a fixed code and a message template; the table below is the one
// place where kind, code and template meet.
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

enum class ViewErrorKind : uint8_t {
    CannotOpen = 0,    // PST-V001 the file, or a folder's contents table, cannot be read
    NoFolder = 1,      // PST-V002 no such folder in the overview's tree
    NoMessage = 2,     // PST-V003 no such normal message in the file
    NoAttachment = 3,  // PST-V004 the message has no attachment with that index
    Unreadable = 4,    // PST-V005 the message cannot be read or converted
};

struct ViewErrorSpec {
    ViewErrorKind kind;
    const char* code;
    const char* text;  // fmt template: NIDs as upper-case hexadecimal, the index in decimal
};

inline constexpr ViewErrorSpec kViewErrorTable[] = {
    {ViewErrorKind::CannotOpen, "PST-V001", "cannot open this file: {}"},
    {ViewErrorKind::NoFolder, "PST-V002", "no folder 0x{:X} in this file"},
    {ViewErrorKind::NoMessage, "PST-V003", "no message 0x{:X} in this file"},
    {ViewErrorKind::NoAttachment, "PST-V004", "message 0x{:X} has no attachment {}"},
    {ViewErrorKind::Unreadable, "PST-V005", "message 0x{:X} cannot be read: {}"},
};

class ViewError {
public:
    static ViewError cannot_open(std::string text) { return ViewError(ViewErrorKind::CannotOpen, 0, 0, std::move(text)); }
    static ViewError no_folder(uint32_t folder) { return ViewError(ViewErrorKind::NoFolder, folder, 0, {}); }
    static ViewError no_message(uint32_t message) { return ViewError(ViewErrorKind::NoMessage, message, 0, {}); }
    static ViewError no_attachment(uint32_t message, uint64_t index) {
        return ViewError(ViewErrorKind::NoAttachment, message, index, {});
    }
    static ViewError unreadable(uint32_t message, std::string text) {
        return ViewError(ViewErrorKind::Unreadable, message, 0, std::move(text));
    }

    ViewErrorKind kind() const { return kind_; }
    uint32_t nid() const { return nid_; }
    uint64_t index() const { return index_; }
    const std::string& text() const { return text_; }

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
