#pragma once
// CallError: the refusals and faults of a call into the kit itself (a
// request or an argument that cannot be used, a handle that names no open
// file, a file the viewer cannot open, an internal fault), shared by the
// request runner and the exported C functions (the pattern of
// error_table.hpp). The display is the message without the code; the code
// travels beside it in the error reply.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "kelvane/pst-format/error_table.hpp"

namespace kelvane {

// The kinds: kind, code and message template; the fields are the path as {0}
// and the text as {1}.
#define KELVANE_CALL_ERRORS(X)                                  \
    X(Usage, "PST-U001", "{1}")                                 \
    X(NoHandle, "PST-U002", "no open file has this handle")     \
    X(CannotOpen, "PST-E001", "{0}: {1}")                       \
    X(Internal, "PST-E999", "{1}")

enum class CallErrorKind : uint8_t { KELVANE_CALL_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kCallErrorTable[] = {KELVANE_CALL_ERRORS(KELVANE_ERROR_SPEC)};

class CallError : public TableError<CallError, kCallErrorTable, ErrorDisplay::TextOnly> {
public:
    // A request, option or argument that cannot be used.
    [[nodiscard]] static CallError usage(std::string text) { return CallError(CallErrorKind::Usage, {}, std::move(text)); }
    // A usage error: the text given for `key` (a path or another argument)
    // holds a NUL character, which JSON can carry but no path or argument of
    // the command line can; taken as it is, a path would end at the NUL.
    [[nodiscard]] static CallError nul_in_text(std::string_view key) {
        return usage(std::string(key) + ": contains a NUL character, which no path or argument can hold");
    }
    [[nodiscard]] static CallError no_handle() { return CallError(CallErrorKind::NoHandle, {}, {}); }
    // A file that cannot be opened or read, with the platform's message.
    [[nodiscard]] static CallError cannot_open(std::string path, std::string message) {
        return CallError(CallErrorKind::CannotOpen, std::move(path), std::move(message));
    }
    [[nodiscard]] static CallError internal(std::string text) {
        return CallError(CallErrorKind::Internal, {}, std::move(text));
    }

    [[nodiscard]] CallErrorKind kind() const { return kind_; }
    [[nodiscard]] auto fields() const { return std::tie(path_, text_); }

    friend bool operator==(const CallError&, const CallError&) = default;

private:
    CallError(CallErrorKind kind, std::string path, std::string text)
        : kind_(kind), path_(std::move(path)), text_(std::move(text)) {}
    CallErrorKind kind_;
    std::string path_;
    std::string text_;
};

}  // namespace kelvane
