#pragma once
// DedupError: how a dedup run fails. Writer carries the writer error of a key
// that could not be built (or of the writing), keeping that error's code and
// display; the other kinds are those dedup shares with the other operations
// (error_kinds.hpp), with codes of their own (the pattern of
// error_table.hpp).
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <variant>

#include "kelvane/pst-format/error_kinds.hpp"
#include "kelvane/pst-format/error_table.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"

namespace kelvane {

#define KELVANE_DEDUP_ERRORS(X)                                          \
    X(SourceNotUsable, "PST-D001", "source not usable: {0}")             \
    X(VerificationFailed, "PST-D002", "verification failed: {0}")        \
    X(OutputIsSource, "PST-D003", "output {0} is the source")            \
    X(Io, "PST-D004", "{0}: {1}")                                        \
    X(Writer, nullptr, nullptr)

enum class DedupErrorKind : uint8_t { KELVANE_DEDUP_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kDedupErrorTable[] = {KELVANE_DEDUP_ERRORS(KELVANE_ERROR_SPEC)};

using DedupErrorValue = std::variant<SharedErrorParts::SourceNotUsable, SharedErrorParts::VerificationFailed,
                                     SharedErrorParts::OutputIsSource, SharedErrorParts::Io, WriterError>;

// The display: "source not usable: {}", "verification failed: {}", "output {}
// is the source", "{path}: {message}", or the writer error's own display.
// Converts from a WriterError and from the errors a WriterError carries.
class DedupError : public SharedErrorKinds<DedupError>,
                   public VariantError<DedupError, DedupErrorKind, DedupErrorValue, kDedupErrorTable> {
public:
    using VariantError::VariantError;

    [[nodiscard]] static DedupError source_not_usable(std::string text) { return DedupError(SourceNotUsable{std::move(text)}); }

private:
    friend SharedErrorKinds<DedupError>;
};

template <class T>
using DedupResult = std::expected<T, DedupError>;

}  // namespace kelvane
