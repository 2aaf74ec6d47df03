/*
 * Takes a source through a fixed chain of gates (digest, inspection verdict, open, OST rule,
 * mailbox load) and returns either the opened file with its mailbox or a refusal tagged with the
 * gate that stopped it. Both forms of admit_source share admit_then_load and differ only in the
 * callable that does the load. The deferred form stores checks in the admitted source, and
 * settle_admitted_load runs them later against that same file and mailbox.
 */
#include "kelvane/pst-split/source_admission.hpp"

#include <fmt/format.h>

#include <utility>

#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/report/source_refusal.hpp"

namespace kelvane {
namespace {

std::unexpected<SourceRefusal> refused(AdmissionStep step, std::string text, std::optional<SplitError> error = {}) {
    return std::unexpected(SourceRefusal{step, std::move(text), std::move(error)});
}

std::unexpected<SourceRefusal> refused(AdmissionStep step, SplitError error) {
    // Rendered first, because the next line moves the error away; the refusal carries both the
    // wording and the error itself.
    std::string text = error.to_string();
    return refused(step, std::move(text), std::move(error));
}

// The admission up to the load, which `load` makes over the opened file.
template <class Load>
std::expected<AdmittedSource, SourceRefusal> admit_then_load(std::string_view source_text, const InputFile& source,
                                                             const ReaderLimits& limits, const AdmissionRules& rules,
                                                             Load&& load) {
    HashedInspection hashed = inspect_pst_with_digest(source_text, source, limits, true);
    // Tested before the verdict, so a source without a digest is refused at the hash step whatever
    // the inspection reported. The digest's error goes into the text only, and the refusal's error
    // stays empty.
    if (!hashed.digest) {
        return refused(AdmissionStep::hash, fmt::format("{}: {}", source_text, hashed.digest.error().to_string()));
    }
    if (hashed.report.status == InspectStatus::failed) {
        // The text is built from the whole report, so this has to come before the report is
        // emptied below.
        return refused(AdmissionStep::inspect,
                       fails_inspection_text(hashed.report, source, limits, rules.no_error_listed));
    }
    // Of the report only its warnings are kept past its verdict.
    std::vector<Finding> warnings = std::move(hashed.report.warnings);
    // Assigning an empty report drops the remaining findings now instead of holding them through
    // the open and the mailbox load.
    hashed.report = InspectReport{};
    // The file as the inspection's strict open read it, its B-trees not read
    // again; opened here only when the inspection kept no maps.
    auto file = hashed.maps ? FormatResult<PstFile>(open_inspected_pst(std::move(*hashed.maps),
                                                                       PstSource(static_cast<const ReadAt&>(source)), limits))
                            : open_pst(PstSource(static_cast<const ReadAt&>(source)), limits);
    if (!file) return refused(AdmissionStep::open, SplitError(std::move(file).error()));
    // An empty ost_refusal means OST files are accepted. The test reads the header, so it can only
    // follow a successful open.
    if (!rules.ost_refusal.empty() && file->header.is_ost) {
        return refused(AdmissionStep::ost, std::string(rules.ost_refusal));
    }
    return load(std::move(*hashed.digest), std::move(warnings), std::move(*file));
}

}  // namespace

std::expected<AdmittedSource, SourceRefusal> admit_source(std::string_view source_text, const InputFile& source,
                                                          const ReaderLimits& limits, const AdmissionRules& rules) {
    return admit_then_load(source_text, source, limits, rules,
                           [](std::string sha256, std::vector<Finding> warnings,
                              PstFile file) -> std::expected<AdmittedSource, SourceRefusal> {
                               auto mailbox = load_mailbox(file);
                               if (!mailbox) return refused(AdmissionStep::load, std::move(mailbox).error());
                               // The mailbox is loaded from the file before the file is moved into
                               // the result. The empty last member tells settle_admitted_load that
                               // nothing is left to check.
                               return AdmittedSource{std::move(sha256), std::move(warnings), std::move(file),
                                                     std::move(*mailbox), std::nullopt};
                           });
}

std::expected<AdmittedSource, SourceRefusal> admit_source(std::string_view source_text, const InputFile& source,
                                                          const ReaderLimits& limits, const AdmissionRules& rules,
                                                          const DeferredLoadOptions& deferred) {
    return admit_then_load(source_text, source, limits, rules,
                           [&](std::string sha256, std::vector<Finding> warnings,
                               PstFile file) -> std::expected<AdmittedSource, SourceRefusal> {
                               auto listed = list_mailbox(file, deferred);
                               if (!listed) return refused(AdmissionStep::load, std::move(listed).error());
                               // The checks travel with the file and mailbox they belong to, since
                               // settling needs all three.
                               return AdmittedSource{std::move(sha256), std::move(warnings), std::move(file),
                                                     std::move(listed->mailbox), std::move(listed->checks)};
                           });
}



// An empty result means success, both when nothing was deferred and when the deferred checks
// passed.
std::optional<SourceRefusal> settle_admitted_load(AdmittedSource& admitted) {
    if (!admitted.deferred) return std::nullopt;
    auto settled = admitted.deferred->settle(admitted.file, admitted.mailbox);
    if (settled) return std::nullopt;
    // refused wraps its value in std::unexpected; error() takes the plain refusal out again, so a
    // late load failure has the same step and wording as an immediate one.
    return refused(AdmissionStep::load, std::move(settled).error()).error();
}

}  // namespace kelvane
