#pragma once
// DedupError: how a dedup run fails. Writer carries the writer error of a key
// that could not be built (or of the writing), keeping that error's code and
// display; the other kinds have codes of their own (the pattern of
// error_table.hpp).
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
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

class DedupError {
public:
    struct SourceNotUsable {
        std::string text;
    };
    struct VerificationFailed {
        std::string text;
    };
    struct OutputIsSource {
        std::string path;
    };
    struct Io {
        std::string path;
        std::string message;
    };
    using Value = std::variant<SourceNotUsable, VerificationFailed, OutputIsSource, Io, WriterError>;
    static_assert(std::variant_size_v<Value> == std::size(kDedupErrorTable));

    DedupError(WriterError error) : value(std::move(error)) {}

    [[nodiscard]] static DedupError source_not_usable(std::string text) { return DedupError(SourceNotUsable{std::move(text)}); }
    [[nodiscard]] static DedupError verification_failed(std::string text) {
        return DedupError(VerificationFailed{std::move(text)});
    }
    [[nodiscard]] static DedupError output_is_source(std::string path) { return DedupError(OutputIsSource{std::move(path)}); }
    [[nodiscard]] static DedupError io(std::string path, std::string message) {
        return DedupError(Io{std::move(path), std::move(message)});
    }

    [[nodiscard]] DedupErrorKind kind() const { return static_cast<DedupErrorKind>(value.index()); }
    template <class T>
    [[nodiscard]] const T* get() const {
        return std::get_if<T>(&value);
    }

    [[nodiscard]] const char* code() const;
    bool display(const TextSink& sink) const;
    [[nodiscard]] std::string to_string() const;

    Value value;

private:
    template <VariantAlternative<Value> T>
    explicit DedupError(T v) : value(std::move(v)) {}
};

template <class T>
using DedupResult = std::expected<T, DedupError>;

[[nodiscard]] const char* dedup_error_code(const DedupError& error);
// The display: "source not usable: {}", "verification failed: {}", "output {}
// is the source", "{path}: {message}", or the writer error's own display.
bool fmt_dedup_error(const DedupError& error, const TextSink& sink);

}  // namespace kelvane
