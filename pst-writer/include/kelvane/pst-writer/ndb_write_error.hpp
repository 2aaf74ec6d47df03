#pragma once
// NdbWriteError: the one error type of the node-database writer. Its
// variants carry the codes PST-X001..X007. The callers of the writer (the
// store builder, merge, split) each have their own error type with one case
// that carries an NdbWriteError and shows its code and text; they convert at
// the call (see write_pst.hpp), so this library depends on none of them.
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <system_error>
#include <tuple>

#include "kelvane/pst-format/error_table.hpp"
#include "kelvane/pst-format/format_error.hpp"

namespace kelvane {

// The variants: kind, code and message template (the pattern of
// error_table.hpp). The template's fields are the error's count as {0}, its
// text as {1} and its context as {2}.
#define KELVANE_NDB_WRITE_ERRORS(X)                                                           \
    X(BlockTooLarge, "PST-X001", "block of {0} bytes exceeds 8176")                           \
    X(StreamTooLarge, "PST-X002", "data stream too large ({0})")                              \
    X(TooManySubnodes, "PST-X003", "{0} subnodes exceed 173,400")                             \
    X(InvalidInput, "PST-X004", "invalid input: {1}")                                         \
    X(OutputTooLarge, "PST-X005", "output would exceed {0} bytes (in-memory writer limit)")   \
    X(TargetExists, "PST-X006", "{1} exists; refusing to overwrite")                          \
    X(Io, "PST-X007", "{2}: {1}")                                                             \
    X(OutputExists, "PST-X006", "{1} already exists; nothing was written")                    \
    X(DryRunOutputExists, "PST-X006", "{1} already exists; a real run would refuse")          \
    X(CommitRefused, "PST-X006", "{2}: {1}")                                                  \
    X(ReadBackFailed, "PST-X007", "{1}")

// X001 a byte count, X002 a byte total or chunk count, X003 a subnode count,
// X004 a text, X005 the sink's limit in bytes, X006 a path (never raised by
// the writer itself), X007 context and the platform's message. The last four
// are the refusals of a caller that writes its output itself (import): an
// output found before writing (in a real or a dry run), a commit that did
// not happen (the path as context, the reason as text), and a written file
// that cannot be opened again (the platform's message alone).
enum class NdbWriteErrorKind : uint8_t { KELVANE_NDB_WRITE_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kNdbWriteErrorTable[] = {KELVANE_NDB_WRITE_ERRORS(KELVANE_ERROR_SPEC)};
inline constexpr int kNdbWriteErrorVariantCount = static_cast<int>(std::size(kNdbWriteErrorTable));

class NdbWriteError : public TableError<NdbWriteError, kNdbWriteErrorTable, ErrorDisplay::CodeAndText> {
public:
    NdbWriteErrorKind kind = NdbWriteErrorKind::InvalidInput;
    uint64_t count = 0;    // X001, X002, X003, X005
    std::string text;      // X004 text, X006 path or reason, X007 message
    std::string context;   // X007 and a refused commit only

    [[nodiscard]] static NdbWriteError block_too_large(uint64_t bytes);
    [[nodiscard]] static NdbWriteError stream_too_large(uint64_t count);
    [[nodiscard]] static NdbWriteError too_many_subnodes(uint64_t count);
    [[nodiscard]] static NdbWriteError invalid_input(std::string text);
    [[nodiscard]] static NdbWriteError output_too_large(uint64_t limit);
    [[nodiscard]] static NdbWriteError target_exists(std::string path);
    [[nodiscard]] static NdbWriteError io(std::string context, std::string message);
    [[nodiscard]] static NdbWriteError output_exists(std::string path);
    [[nodiscard]] static NdbWriteError dry_run_output_exists(std::string path);
    [[nodiscard]] static NdbWriteError commit_refused(std::string path, std::string reason);
    [[nodiscard]] static NdbWriteError read_back_failed(std::string message);

    // The template's arguments; code() is "PST-X001" .. "PST-X007", the
    // display the code, ": " and the filled template.
    [[nodiscard]] auto fields() const { return std::tie(count, text, context); }

    friend bool operator==(const NdbWriteError&, const NdbWriteError&) = default;
};

template <class T>
using NdbWriteResult = std::expected<T, NdbWriteError>;
using NdbWriteStatus = std::expected<void, NdbWriteError>;

}  // namespace kelvane
