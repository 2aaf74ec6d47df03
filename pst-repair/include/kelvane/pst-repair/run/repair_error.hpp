/*
 * Defines how a repair reports failure. One macro list is expanded twice, into the kind enum and
 * into the table of codes and message texts, and a RepairError carries one of the payloads shared
 * with other operations. RepairResult returns either a value or such an error.
 */
#pragma once
// RepairError: how a repair run fails (the pattern of error_table.hpp), in
// the kinds it shares with the other operations (error_kinds.hpp).
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <variant>

#include "kelvane/pst-format/error_kinds.hpp"
#include "kelvane/pst-format/error_table.hpp"

namespace kelvane {

// A row added here lands at the same index in the enum and the table; the alternatives of
// RepairErrorValue are written by hand in the same order.
#define KELVANE_REPAIR_ERRORS(X)                                                    \
    X(UnsupportedDamage, "PST-R001", "cannot be repaired by this version: {0}")      \
    X(VerificationFailed, "PST-R002", "verification failed: {0}")                    \
    X(OutputIsSource, "PST-R003", "output {0} is the source")                        \
    X(Io, "PST-R004", "{0}: {1}")

enum class RepairErrorKind : uint8_t { KELVANE_REPAIR_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kRepairErrorTable[] = {KELVANE_REPAIR_ERRORS(KELVANE_ERROR_SPEC)};

using RepairErrorValue = std::variant<SharedErrorParts::SourceNotUsable, SharedErrorParts::VerificationFailed,
                                      SharedErrorParts::OutputIsSource, SharedErrorParts::Io>;

class RepairError : public SharedErrorKinds<RepairError>,
                    public VariantError<RepairError, RepairErrorKind, RepairErrorValue, kRepairErrorTable> {
public:
    using VariantError::VariantError;

    // Wraps the text in the shared SourceNotUsable payload, first in the variant as
    // UnsupportedDamage is first in the list.
    [[nodiscard]] static RepairError unsupported_damage(std::string text) {
        return RepairError(SourceNotUsable{std::move(text)});
    }

private:
    friend SharedErrorKinds<RepairError>;
};

template <class T>
using RepairResult = std::expected<T, RepairError>;

}  // namespace kelvane
