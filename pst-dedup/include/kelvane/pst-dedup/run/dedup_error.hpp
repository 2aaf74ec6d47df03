#pragma once
// DedupError: how a dedup run fails. Writer carries the writer error of a key
// that could not be built (or of the writing), keeping that error's code and
// display; the other kinds have codes of their own (the pattern of
// error_table.hpp).
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <tuple>
#include <variant>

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

// The data of dedup's own kinds.
struct DedupErrorParts {
    struct SourceNotUsable {
        std::string text;
        [[nodiscard]] auto fields() const { return std::tie(text); }
    };
    struct VerificationFailed {
        std::string text;
        [[nodiscard]] auto fields() const { return std::tie(text); }
    };
    struct OutputIsSource {
        std::string path;
        [[nodiscard]] auto fields() const { return std::tie(path); }
    };
    struct Io {
        std::string path;
        std::string message;
        [[nodiscard]] auto fields() const { return std::tie(path, message); }
    };
};
using DedupErrorValue = std::variant<DedupErrorParts::SourceNotUsable, DedupErrorParts::VerificationFailed,
                                     DedupErrorParts::OutputIsSource, DedupErrorParts::Io, WriterError>;

// The display: "source not usable: {}", "verification failed: {}", "output {}
// is the source", "{path}: {message}", or the writer error's own display.
// Converts from a WriterError and from the errors a WriterError carries.
class DedupError : public DedupErrorParts,
                   public VariantError<DedupError, DedupErrorKind, DedupErrorValue, kDedupErrorTable> {
public:
    using VariantError::VariantError;

    [[nodiscard]] static DedupError source_not_usable(std::string text) { return DedupError(SourceNotUsable{std::move(text)}); }
    [[nodiscard]] static DedupError verification_failed(std::string text) {
        return DedupError(VerificationFailed{std::move(text)});
    }
    [[nodiscard]] static DedupError output_is_source(std::string path) { return DedupError(OutputIsSource{std::move(path)}); }
    [[nodiscard]] static DedupError io(std::string path, std::string message) {
        return DedupError(Io{std::move(path), std::move(message)});
    }
};

template <class T>
using DedupResult = std::expected<T, DedupError>;

}  // namespace kelvane
