#pragma once
// SplitError: the error of the split operation and of the mailbox loader and
// its folder walk, which every operation runs first. Each variant has a fixed
// code; the two wrapping variants keep the code and the display of the error
// they carry, which begins with that code.
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "kelvane/pst-format/error_table.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"

namespace kelvane {

// The variants, in the order of the value's alternatives: kind, code and
// message template (the pattern of error_table.hpp). Format carries a reading
// error and Writer an NDB writer error (PST-X001..X007); both show the code
// and text of the error they carry.
#define KELVANE_SPLIT_ERRORS(X)                                                                                    \
    X(Format, nullptr, nullptr)                                                                                    \
    X(Unusable, "PST-S001", "source not usable for a split: {0}")                                                  \
    X(Unlisted, "PST-S002", "{0} message(s) are not listed by any folder (first: 0x{1:X}); repair the file first") \
    X(ListedTwice, "PST-S003", "message 0x{0:X} is listed by folders 0x{1:X} and 0x{2:X}")                         \
    X(Policy, "PST-S004", "invalid split policy: {0}")                                                             \
    X(Reconcile, "PST-S005", "reconciliation failed: {0}")                                                         \
    X(Io, "PST-S006", "{0}: {1}")                                                                                  \
    X(Writer, nullptr, nullptr)

enum class SplitErrorKind : uint8_t { KELVANE_SPLIT_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kSplitErrorTable[] = {KELVANE_SPLIT_ERRORS(KELVANE_ERROR_SPEC)};
inline constexpr int kSplitErrorVariantCount = static_cast<int>(std::size(kSplitErrorTable));

class SplitError {
public:
    struct Unusable {
        std::string text;
    };
    // Never empty; ascending as the loader collects them.
    struct Unlisted {
        std::vector<NodeId> nids;
    };
    struct ListedTwice {
        NodeId message = 0;
        NodeId first_folder = 0;
        NodeId second_folder = 0;
    };
    struct Policy {
        std::string text;
    };
    struct Reconcile {
        std::string text;
    };
    struct Io {
        std::string path;
        std::string message;
    };
    using Value = std::variant<FormatError, Unusable, Unlisted, ListedTwice, Policy, Reconcile, Io, NdbWriteError>;
    static_assert(std::variant_size_v<Value> == std::size(kSplitErrorTable));

    SplitError(FormatError error) : value(std::move(error)) {}
    SplitError(NdbWriteError error) : value(std::move(error)) {}
    // A writer error of a re-encoded node: its reading error as Format, its
    // NDB error as Writer, a copy failure as Unusable with the same text
    // (without the "cannot copy: " of its own display).
    SplitError(WriterError error);

    [[nodiscard]] static SplitError unusable(std::string text) { return SplitError(Unusable{std::move(text)}); }
    // `nids` must not be empty (InternalFault otherwise).
    [[nodiscard]] static SplitError unlisted(std::vector<NodeId> nids);
    [[nodiscard]] static SplitError listed_twice(NodeId message, NodeId first_folder, NodeId second_folder) {
        return SplitError(ListedTwice{message, first_folder, second_folder});
    }
    [[nodiscard]] static SplitError policy(std::string text) { return SplitError(Policy{std::move(text)}); }
    [[nodiscard]] static SplitError reconcile(std::string text) { return SplitError(Reconcile{std::move(text)}); }
    [[nodiscard]] static SplitError io(std::string path, std::string message) {
        return SplitError(Io{std::move(path), std::move(message)});
    }

    [[nodiscard]] SplitErrorKind kind() const { return static_cast<SplitErrorKind>(value.index()); }
    [[nodiscard]] const FormatError* format() const { return std::get_if<FormatError>(&value); }
    [[nodiscard]] const NdbWriteError* writer() const { return std::get_if<NdbWriteError>(&value); }
    template <class T>
    [[nodiscard]] const T* get() const {
        return std::get_if<T>(&value);
    }

    // The code and the display text (fmt_split_error), as one call each;
    // message() is to_string() under the name split's callers know.
    [[nodiscard]] const char* code() const;
    bool display(const TextSink& sink) const;
    [[nodiscard]] std::string to_string() const;
    [[nodiscard]] std::string message() const { return to_string(); }

    Value value;

private:
    template <VariantAlternative<Value> T>
    explicit SplitError(T v) : value(std::move(v)) {}
};

template <class T>
using SplitResult = std::expected<T, SplitError>;
using SplitStatus = std::expected<void, SplitError>;

// The code: PST-S001..S006 for split's own variants, the wrapped error's code
// for Format and Writer. A constant text; nothing is allocated.
[[nodiscard]] const char* split_error_code(const SplitError& error);

// Writes the display text into the sink: split's own variants without their
// code, the wrapping variants as the wrapped error displays itself (its code,
// ": ", its message). False when the sink failed.
bool fmt_split_error(const SplitError& error, const TextSink& sink);

}  // namespace kelvane
