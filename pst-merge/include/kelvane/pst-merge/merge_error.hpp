#pragma once
// MergeError: the one error of merge and convert. Eight variants of its own
// (PST-G001..G007; G003 for a path that is an earlier input's file and for
// another file with an earlier input's content), whose texts never repeat the
// code, and Writer, which
// carries a WriterError and keeps its code and display. MergeNote is one
// warning of a run, SkipReason why an input was left out.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "kelvane/pst-format/error_kinds.hpp"
#include "kelvane/pst-format/error_table.hpp"
#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"

namespace kelvane {

// The variants, in the order of the value's alternatives: kind, code and
// message template (the pattern of error_table.hpp). The template's fields are
// the variant's members in their order; Writer carries a WriterError and shows
// that error's code and text.
#define KELVANE_MERGE_ERRORS(X)                                                                 \
    X(TooFewInputs, "PST-G001", "at least two input files are needed")                          \
    X(UnusableInput, "PST-G002", "{0}: {1}")                                                    \
    X(SameFile, "PST-G003", "{1} is the same file as {0}")                                      \
    X(SameContent, "PST-G003", "{1} has the same content as {0}")                               \
    X(OutputIsInput, "PST-G004", "output {0} is one of the inputs")                             \
    X(OutsideIpmSubtree, "PST-G005",                                                            \
      "{1}: {0} message(s) outside the mailbox folder tree (IPM subtree); not mergeable")       \
    X(ReconcileFailed, "PST-G006", "reconciliation failed: {0}")                                \
    X(OutputProblem, "PST-G007", "{0}: {1}")                                                    \
    X(Writer, nullptr, nullptr)

enum class MergeErrorKind : uint8_t { KELVANE_MERGE_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kMergeErrorTable[] = {KELVANE_MERGE_ERRORS(KELVANE_ERROR_SPEC)};

// The data of merge's kinds: its own, and those it shares with the other
// operations (error_kinds.hpp): OutputIsInput, ReconcileFailed and
// OutputProblem.
struct MergeErrorParts : SharedErrorParts {
    struct TooFewInputs {};
    struct UnusableInput {
        std::string label;
        std::string problem;
        [[nodiscard]] auto fields() const { return std::tie(label, problem); }
    };
    // `first` is the earlier input, `second` the later one.
    struct SameFile {
        std::string first;
        std::string second;
        [[nodiscard]] auto fields() const { return std::tie(first, second); }
    };
    // The same bytes under another name (a copy): the labels, earlier first.
    struct SameContent {
        std::string first;
        std::string second;
        [[nodiscard]] auto fields() const { return std::tie(first, second); }
    };
    struct OutsideIpmSubtree {
        uint64_t count = 0;
        std::string label;
        [[nodiscard]] auto fields() const { return std::tie(count, label); }
    };
};
using MergeErrorValue =
    std::variant<MergeErrorParts::TooFewInputs, MergeErrorParts::UnusableInput, MergeErrorParts::SameFile,
                 MergeErrorParts::SameContent, MergeErrorParts::OutputIsSource, MergeErrorParts::OutsideIpmSubtree,
                 MergeErrorParts::VerificationFailed, MergeErrorParts::Io, WriterError>;

// Converts from a WriterError and from the errors a WriterError carries
// (FormatError, NdbWriteError).
class MergeError : public MergeErrorParts,
                   public VariantError<MergeError, MergeErrorKind, MergeErrorValue, kMergeErrorTable> {
public:
    using VariantError::VariantError;

    [[nodiscard]] static MergeError too_few_inputs() { return MergeError(TooFewInputs{}); }
    [[nodiscard]] static MergeError unusable_input(std::string label, std::string problem) {
        return MergeError(UnusableInput{std::move(label), std::move(problem)});
    }
    [[nodiscard]] static MergeError same_file(std::string first, std::string second) {
        return MergeError(SameFile{std::move(first), std::move(second)});
    }
    [[nodiscard]] static MergeError same_content(std::string first, std::string second) {
        return MergeError(SameContent{std::move(first), std::move(second)});
    }
    [[nodiscard]] static MergeError output_is_input(std::string output) { return MergeError(OutputIsSource{std::move(output)}); }
    [[nodiscard]] static MergeError outside_ipm_subtree(uint64_t count, std::string label) {
        return MergeError(OutsideIpmSubtree{count, std::move(label)});
    }
    [[nodiscard]] static MergeError reconcile_failed(std::string detail) {
        return MergeError(VerificationFailed{std::move(detail)});
    }
    [[nodiscard]] static MergeError output_problem(std::string path, std::string problem) {
        return MergeError(Io{std::move(path), std::move(problem)});
    }

    [[nodiscard]] const WriterError* writer() const { return get<WriterError>(); }
};

template <class T>
using MergeResult = std::expected<T, MergeError>;
using MergeStatus = std::expected<void, MergeError>;

// Why an input was left out under the skip policy.
struct SkipReason {
    std::string code;     // the error's code()
    std::string message;  // the error's to_string()

    friend bool operator==(const SkipReason&, const SkipReason&) = default;
};

[[nodiscard]] SkipReason make_skip_reason(const MergeError& error);

// One warning of a merge.
struct MergeNote {
    std::optional<uint64_t> input;  // index among the loaded inputs (0 = base); none for PST-W306
    std::string code;               // "PST-W301".."PST-W307"
    std::string message;

    friend bool operator==(const MergeNote&, const MergeNote&) = default;
};

// The warning codes of merge.
inline constexpr const char* kNoteCaseOnly = "PST-W301";
inline constexpr const char* kNoteClassKept = "PST-W302";
inline constexpr const char* kNoteSettingsNotMerged = "PST-W303";
inline constexpr const char* kNoteFolderRenamed = "PST-W304";
inline constexpr const char* kNoteSearchFolder = "PST-W305";
inline constexpr const char* kNoteInputSkipped = "PST-W306";
inline constexpr const char* kNoteOutsideIpmSubtree = "PST-W307";

}  // namespace kelvane
