#pragma once
// ContentError: how a reader that takes a node whole as content (a message
// and its recipient table and attachments, read for export, the viewer or
// a duplicate key) fails. Format carries the reading error with its own
// code; Refused is content the reader cannot take as what it must be (a
// message that is no property context, a heap of neither context kind),
// with the code and display of the writer's copy failure, "cannot copy: {}"
// without a code, which it becomes when a writer takes the error over. The
// kinds follow the pattern of error_table.hpp.
#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <variant>

#include "kelvane/pst-format/error_table.hpp"
#include "kelvane/pst-format/format_error.hpp"

namespace kelvane {

// The code and template shared by a refusal here and the writer's copy
// failure, so that a refusal keeps its code and text wherever it travels.
inline constexpr const char* kCopyFailureCode = "PST-X008";
inline constexpr const char* kCopyFailureTemplate = "cannot copy: {0}";

#define KELVANE_CONTENT_ERRORS(X) \
    X(Format, nullptr, nullptr)   \
    X(Refused, kCopyFailureCode, kCopyFailureTemplate)

enum class ContentErrorKind : uint8_t { KELVANE_CONTENT_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kContentErrorTable[] = {KELVANE_CONTENT_ERRORS(KELVANE_ERROR_SPEC)};

// Content a reader refuses, with what it is instead.
struct ContentRefusal {
    std::string text;
    [[nodiscard]] auto fields() const { return std::tie(text); }
};

// Converts from a FormatError.
class ContentError : public VariantError<ContentError, ContentErrorKind, std::variant<FormatError, ContentRefusal>,
                                         kContentErrorTable> {
public:
    using VariantError::VariantError;

    [[nodiscard]] static ContentError refused(std::string text) {
        return ContentError(ContentRefusal{std::move(text)});
    }

    [[nodiscard]] const FormatError* format() const { return get<FormatError>(); }
    [[nodiscard]] const ContentRefusal* refusal() const { return get<ContentRefusal>(); }
};

template <class T>
using ContentResult = std::expected<T, ContentError>;
using ContentStatus = std::expected<void, ContentError>;

}  // namespace kelvane
