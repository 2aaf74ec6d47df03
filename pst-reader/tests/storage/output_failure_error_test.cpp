// Every cause of a failed write-prove-commit worded as the error of an
// operation with the kinds io and verification_failed, over one table: the
// operation's own error and the write step's keep their text, an inspection
// names its first error's code in debug form, a change or a read or a
// platform error gets the operation's text or the path.
#include "kelvane/pst-reader/storage/output_failure_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kelvane {
namespace {

// An operation's error: which kind, and its text.
struct OpError {
    std::string kind;
    std::string text;
    static OpError io(std::string path, std::string message) { return {"io", path + ": " + message}; }
    static OpError verification_failed(std::string text) { return {"verification", std::move(text)}; }
    static OpError own(std::string text) { return {"own", std::move(text)}; }
};

// The writer's error of a write step.
struct WriterFault {
    std::string to_string() const { return "PST-X007: disk full"; }
};

using Failure = OutputFailure<OpError, WriterFault>;

InspectReport failed_inspection(std::vector<std::string> codes) {
    InspectReport report;
    report.status = InspectStatus::failed;
    for (const std::string& code : codes) report.errors.push_back(Finding{code, code + ": bad"});
    return report;
}

TEST(OutputFailureError, EachCauseAsTheOperationWordsIt) {
    constexpr OutputFailureTexts texts{.fails_inspection = "written file fails inspection",
                                       .changed = "the output changed"};
    struct Case {
        std::string name;
        Failure failure;
        std::string kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"own", Failure(OutputStep::verify, std::in_place_index<4>, OpError::own("kept message differs")), "own",
         "kept message differs"},
        {"write", Failure(OutputStep::write, std::in_place_index<5>, WriterFault{}), "io",
         "out.pst: PST-X007: disk full"},
        {"inspection", Failure(OutputStep::inspect, std::in_place_index<2>, failed_inspection({"PST-N005", "PST-B001"})),
         "verification", "written file fails inspection: Some(\"PST-N005\")"},
        {"inspection with warnings only", Failure(OutputStep::inspect, std::in_place_index<2>, failed_inspection({})),
         "verification", "written file fails inspection: None"},
        {"changed", Failure(OutputStep::rehash, std::in_place_index<3>, OutputChanged{}), "verification",
         "the output changed"},
        {"read", Failure(OutputStep::hash, std::in_place_index<1>, FormatError::not_pst()), "io",
         "out.pst: " + FormatError::not_pst().to_string()},
        {"platform", Failure(OutputStep::commit, std::in_place_index<0>, std::error_code(EEXIST, std::generic_category())),
         "io", "out.pst: " + display_io_error(std::error_code(EEXIST, std::generic_category()))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OpError error = output_failure_error(c.failure, "out.pst", texts);
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.text, c.text);
    }
    // An output that is not inspected has no text for it: an inspection
    // failure there is a fault of the kit.
    EXPECT_THROW((void)output_failure_error(cases[2].failure, "out.pst", OutputFailureTexts{}), InternalFault);
}

}  // namespace
}  // namespace kelvane
