#pragma once
// A failure of an output's write-prove-commit procedure (partial_output.hpp)
// as the error of an operation that words every failure of its output by
// two of its kinds: E::io(path, message), naming the output's display path,
// and E::verification_failed(text). The operation gives the texts that are
// its own; the rest is the same for every such operation:
//
//   the operation's own error (verify, settle)   unchanged
//   the write step's own error W                 io: its display
//   the inspection that fell short               verification_failed: "{fails_inspection}: {code}", the
//                                                code of its first error in debug form (Some("PST-N005"),
//                                                None when it listed warnings only)
//   the stored bytes changed                     verification_failed: `changed`
//   a reading error (hash, rehash)               io: its display
//   the platform's I/O error                     io: display_io_error
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le/debug_quote.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"

namespace kelvane {

// The operation's own texts.
struct OutputFailureTexts {
    // What fails inspection ("written file fails inspection"); empty for an
    // output that is not inspected.
    std::string_view fails_inspection;
    // The whole text of stored bytes found changed by the second hash.
    std::string_view changed;
};

template <class E, class W>
[[nodiscard]] E output_failure_error(OutputFailure<E, W> failure, std::string_view path,
                                     const OutputFailureTexts& texts) {
    if (E* own = failure.own_error()) return std::move(*own);
    if constexpr (!std::is_same_v<E, W>) {
        if (const W* written = failure.write_error()) return E::io(std::string(path), written->to_string());
    }
    if (const InspectReport* inspected = failure.inspection()) {
        internal_check(!texts.fails_inspection.empty(), "an output that is not inspected failed its inspection");
        const std::optional<std::string> code =
            inspected->errors.empty() ? std::nullopt : std::optional<std::string>(inspected->errors.front().code);
        return E::verification_failed(fmt::format("{}: {}", texts.fails_inspection, debug_optional_text(code)));
    }
    if (failure.changed()) return E::verification_failed(std::string(texts.changed));
    if (const FormatError* read = failure.read_error()) return E::io(std::string(path), read->to_string());
    return E::io(std::string(path), display_io_error(*failure.io_error()));
}

}  // namespace kelvane
