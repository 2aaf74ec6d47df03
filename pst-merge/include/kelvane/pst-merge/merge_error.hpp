#pragma once
// MergeError: the one error of merge and convert. Seven variants of its own
// (PST-G001..G007), whose texts never repeat the code, and Writer, which
// carries a WriterError and keeps its code and display. MergeNote is one
// warning of a run, SkipReason why an input was left out.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-writer/ltp/writer_error.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"

namespace kelvane {

// Variants in their fixed order; the value is the index of the variant.
enum class MergeErrorKind : uint8_t {
    TooFewInputs = 0,   // PST-G001
    UnusableInput,      // PST-G002 "{label}: {problem}"
    SameFile,           // PST-G003 "{second} is the same file as {first}"
    OutputIsInput,      // PST-G004 "output {} is one of the inputs"
    OutsideIpmSubtree,  // PST-G005
    ReconcileFailed,    // PST-G006 "reconciliation failed: {}"
    OutputProblem,      // PST-G007 "{path}: {problem}"
    Writer,             // the writer error's own code and text
};

class MergeError {
public:
    struct TooFewInputs {};
    struct UnusableInput {
        std::string label;
        std::string problem;
    };
    // `first` is the earlier input, `second` the later one.
    struct SameFile {
        std::string first;
        std::string second;
    };
    struct OutputIsInput {
        std::string output;
    };
    struct OutsideIpmSubtree {
        uint64_t count = 0;
        std::string label;
    };
    struct ReconcileFailed {
        std::string detail;
    };
    struct OutputProblem {
        std::string path;
        std::string problem;
    };
    using Value = std::variant<TooFewInputs, UnusableInput, SameFile, OutputIsInput, OutsideIpmSubtree,
                               ReconcileFailed, OutputProblem, WriterError>;

    MergeError(WriterError error) : value(std::move(error)) {}
    MergeError(FormatError error) : value(WriterError(std::move(error))) {}
    MergeError(NdbWriteError error) : value(WriterError(std::move(error))) {}

    static MergeError too_few_inputs() { return MergeError(TooFewInputs{}); }
    static MergeError unusable_input(std::string label, std::string problem) {
        return MergeError(UnusableInput{std::move(label), std::move(problem)});
    }
    static MergeError same_file(std::string first, std::string second) {
        return MergeError(SameFile{std::move(first), std::move(second)});
    }
    static MergeError output_is_input(std::string output) { return MergeError(OutputIsInput{std::move(output)}); }
    static MergeError outside_ipm_subtree(uint64_t count, std::string label) {
        return MergeError(OutsideIpmSubtree{count, std::move(label)});
    }
    static MergeError reconcile_failed(std::string detail) { return MergeError(ReconcileFailed{std::move(detail)}); }
    static MergeError output_problem(std::string path, std::string problem) {
        return MergeError(OutputProblem{std::move(path), std::move(problem)});
    }

    MergeErrorKind kind() const { return static_cast<MergeErrorKind>(value.index()); }
    const WriterError* writer() const { return std::get_if<WriterError>(&value); }
    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    // merge_error_code and fmt_merge_error, as one call each.
    const char* code() const;
    std::string message() const;

    Value value;

private:
    template <class T>
    explicit MergeError(T v) : value(std::move(v)) {}
};

template <class T>
using MergeResult = std::expected<T, MergeError>;
using MergeStatus = std::expected<void, MergeError>;

// "PST-G001".."PST-G007" for the own variants; the writer error's code for
// Writer (a wrapped reading error keeps its own). A constant text.
const char* merge_error_code(const MergeError& error);

// Writes the text: the own variants by their templates, Writer as the writer
// error displays itself. False when the sink failed.
bool fmt_merge_error(const MergeError& error, const TextSink& sink);

// Why an input was left out under the skip policy.
struct SkipReason {
    std::string code;     // merge_error_code of the error
    std::string message;  // fmt_merge_error of the error

    friend bool operator==(const SkipReason&, const SkipReason&) = default;
};

[[nodiscard]] SkipReason make_skip_reason(const MergeError& error);

// One warning of a merge.
struct MergeNote {
    std::optional<uint64_t> input;  // index among the loaded inputs (0 = base); none for PST-W306
    std::string code;               // "PST-W301".."PST-W306"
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

}  // namespace kelvane
