#pragma once
// The admission of the source of an operation that needs a healthy PST
// (export, split, dedup), in one place: the source hashed and inspected in
// one read (the hash taken beside the inspection's checks), a failed
// inspection refused with its first error and the advice that fits it
// (source_refusal.hpp), the file opened strictly, an OST refused where the
// operation asks for it, the mailbox loaded (or listed, its message summaries
// deferred to the operation's own pass: deferred_load.hpp). Each operation
// words a refusal with its own error and its own texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/report/inspect_report.hpp"
#include "kelvane/pst-split/deferred_load.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/split_error.hpp"

namespace kelvane {

// The admitted source; the file reads the caller's open source, which must
// outlive it.
struct AdmittedSource {
    std::string sha256;              // 64 lower-case hex digits, the run's first hash
    std::vector<Finding> warnings;  // the inspection's (it passed, or passed with warnings)
    PstFile file;
    Mailbox mailbox;
    // When the load was deferred: its checks left to the operation, which
    // settles them with settle_admitted_load before any outcome of its own.
    std::optional<DeferredMessageChecks> deferred;
};

// The step at which a source was refused.
enum class AdmissionStep : uint8_t { hash, inspect, open, ost, load };

struct SourceRefusal {
    AdmissionStep step = AdmissionStep::hash;
    // hash: "{source text}: {the reading error}"; inspect: "fails inspection
    // ({first error})" and the advice (fails_inspection_text); ost: the
    // operation's refusal; open, load: the error's display.
    std::string text;
    // open and load: the error itself (a reading error carried, or the
    // loader's).
    std::optional<SplitError> error;
};

// What differs between the operations.
struct AdmissionRules {
    // The first error named by a failed inspection that lists none.
    std::string_view no_error_listed = "unknown";
    // The refusal of an OST file, by its header after the strict open;
    // empty: an OST is admitted.
    std::string_view ost_refusal = {};
};

// `source_text` names the source in the inspection and in the refusal of
// its hash.
[[nodiscard]] std::expected<AdmittedSource, SourceRefusal> admit_source(std::string_view source_text,
                                                                       const InputFile& source,
                                                                       const ReaderLimits& limits,
                                                                       const AdmissionRules& rules = {});
// The same with the mailbox listed, its message summaries deferred
// (deferred_load.hpp) with `deferred`'s options, for an operation whose own
// pass opens every message: AdmittedSource::deferred holds the checks.
[[nodiscard]] std::expected<AdmittedSource, SourceRefusal> admit_source(std::string_view source_text,
                                                                       const InputFile& source,
                                                                       const ReaderLimits& limits,
                                                                       const AdmissionRules& rules,
                                                                       const DeferredLoadOptions& deferred);

// Settles the deferred load of `admitted` over its file: nothing when the
// full load would have passed (or the load was not deferred), else the
// refusal of the load step with the full load's error, as admit_source
// would have given it. Later calls give the same answer without reading.
[[nodiscard]] std::optional<SourceRefusal> settle_admitted_load(AdmittedSource& admitted);

}  // namespace kelvane
