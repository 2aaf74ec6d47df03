#pragma once
// SplitError: the error of the split operation and of the mailbox loader and
// its folder walk, which every operation runs first. Each variant has a fixed
// code; the two wrapping variants keep the code and the display of the error
// they carry, which begins with that code.
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "kelvane/pst-format/error_kinds.hpp"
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

// The data of split's kinds: its own, and those it shares with the other
// operations (error_kinds.hpp): Unusable, Reconcile and Io.
struct SplitErrorParts : SharedErrorParts {
    // Never empty; ascending as the loader collects them.
    struct Unlisted {
        std::vector<NodeId> nids;
        [[nodiscard]] auto fields() const { return std::tuple(nids.size(), nids.empty() ? NodeId{0} : nids.front()); }
    };
    struct ListedTwice {
        NodeId message = 0;
        NodeId first_folder = 0;
        NodeId second_folder = 0;
        [[nodiscard]] auto fields() const { return std::tie(message, first_folder, second_folder); }
    };
    struct Policy {
        std::string text;
        [[nodiscard]] auto fields() const { return std::tie(text); }
    };
};
using SplitErrorValue =
    std::variant<FormatError, SplitErrorParts::SourceNotUsable, SplitErrorParts::Unlisted, SplitErrorParts::ListedTwice,
                 SplitErrorParts::Policy, SplitErrorParts::VerificationFailed, SplitErrorParts::Io, NdbWriteError>;

// Converts from a FormatError and from an NdbWriteError (kept as they are),
// and from a WriterError (below).
class SplitError : public SplitErrorParts,
                   public VariantError<SplitError, SplitErrorKind, SplitErrorValue, kSplitErrorTable> {
public:
    using VariantError::VariantError;
    // A writer error of a re-encoded node: its reading error as Format, its
    // NDB error as Writer, a copy failure as Unusable with the same text
    // (without the "cannot copy: " of its own display).
    SplitError(WriterError error);

    [[nodiscard]] static SplitError unusable(std::string text) { return SplitError(SourceNotUsable{std::move(text)}); }
    // `nids` must not be empty (InternalFault otherwise).
    [[nodiscard]] static SplitError unlisted(std::vector<NodeId> nids);
    [[nodiscard]] static SplitError listed_twice(NodeId message, NodeId first_folder, NodeId second_folder) {
        return SplitError(ListedTwice{message, first_folder, second_folder});
    }
    [[nodiscard]] static SplitError policy(std::string text) { return SplitError(Policy{std::move(text)}); }
    [[nodiscard]] static SplitError reconcile(std::string text) { return SplitError(VerificationFailed{std::move(text)}); }
    [[nodiscard]] static SplitError io(std::string path, std::string message) {
        return SplitError(Io{std::move(path), std::move(message)});
    }

    [[nodiscard]] const FormatError* format() const { return get<FormatError>(); }
    [[nodiscard]] const NdbWriteError* writer() const { return get<NdbWriteError>(); }
};

template <class T>
using SplitResult = std::expected<T, SplitError>;
using SplitStatus = std::expected<void, SplitError>;

}  // namespace kelvane
