#pragma once
// SplitError: the error of the split operation and of the mailbox loader and
// its folder walk, which every operation runs first. Each variant has a fixed
// code; the two wrapping variants keep the code and the display of the error
// they carry, which begins with that code.
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-writer/logical/writer_error.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"

namespace kelvane {

// Variants in their fixed order; the value is the index of the variant.
enum class SplitErrorKind : uint8_t {
    Format = 0,   // a reading error, with its own code
    Unusable,     // PST-S001 "source not usable for a split: {}"
    Unlisted,     // PST-S002 messages that no folder lists
    ListedTwice,  // PST-S003 a message listed by two folders
    Policy,       // PST-S004 "invalid split policy: {}"
    Reconcile,    // PST-S005 "reconciliation failed: {}"
    Io,           // PST-S006 "{path}: {message}"
    Writer,       // an NDB writer error, with its own code (PST-X001..X007)
};

inline constexpr int kSplitErrorVariantCount = 8;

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

    SplitError(FormatError error) : value(std::move(error)) {}
    SplitError(NdbWriteError error) : value(std::move(error)) {}
    // A writer error of a re-encoded node: its reading error as Format, its
    // NDB error as Writer, a copy failure as Unusable with the same text
    // (without the "cannot copy: " of its own display).
    SplitError(const WriterError& error);

    static SplitError unusable(std::string text) { return SplitError(Unusable{std::move(text)}); }
    // `nids` must not be empty (InternalFault otherwise).
    static SplitError unlisted(std::vector<NodeId> nids);
    static SplitError listed_twice(NodeId message, NodeId first_folder, NodeId second_folder) {
        return SplitError(ListedTwice{message, first_folder, second_folder});
    }
    static SplitError policy(std::string text) { return SplitError(Policy{std::move(text)}); }
    static SplitError reconcile(std::string text) { return SplitError(Reconcile{std::move(text)}); }
    static SplitError io(std::string path, std::string message) {
        return SplitError(Io{std::move(path), std::move(message)});
    }

    SplitErrorKind kind() const { return static_cast<SplitErrorKind>(value.index()); }
    const FormatError* format() const { return std::get_if<FormatError>(&value); }
    const NdbWriteError* writer() const { return std::get_if<NdbWriteError>(&value); }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    // The code and the display text (fmt_split_error), as one call each.
    const char* code() const;
    std::string message() const;

    Value value;

private:
    template <class T>
    explicit SplitError(T v) : value(std::move(v)) {}
};

template <class T>
using SplitResult = std::expected<T, SplitError>;
using SplitStatus = std::expected<void, SplitError>;

// The code: PST-S001..S006 for split's own variants, the wrapped error's code
// for Format and Writer. A constant text; nothing is allocated.
const char* split_error_code(const SplitError& error);

// Writes the display text into the sink: split's own variants without their
// code, the wrapping variants as the wrapped error displays itself (its code,
// ": ", its message). False when the sink failed.
bool fmt_split_error(const SplitError& error, const TextSink& sink);

}  // namespace kelvane
