#pragma once
// RepairError: how a repair run fails (the pattern of error_table.hpp).
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <tuple>
#include <variant>

#include "kelvane/pst-format/error_table.hpp"

namespace kelvane {

#define KELVANE_REPAIR_ERRORS(X)                                                    \
    X(UnsupportedDamage, "PST-R001", "cannot be repaired by this version: {0}")      \
    X(VerificationFailed, "PST-R002", "verification failed: {0}")                    \
    X(OutputIsSource, "PST-R003", "output {0} is the source")                        \
    X(Io, "PST-R004", "{0}: {1}")

enum class RepairErrorKind : uint8_t { KELVANE_REPAIR_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kRepairErrorTable[] = {KELVANE_REPAIR_ERRORS(KELVANE_ERROR_SPEC)};

// The data of repair's kinds.
struct RepairErrorParts {
    struct UnsupportedDamage {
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
using RepairErrorValue = std::variant<RepairErrorParts::UnsupportedDamage, RepairErrorParts::VerificationFailed,
                                      RepairErrorParts::OutputIsSource, RepairErrorParts::Io>;

class RepairError : public RepairErrorParts,
                    public VariantError<RepairError, RepairErrorKind, RepairErrorValue, kRepairErrorTable> {
public:
    using VariantError::VariantError;

    [[nodiscard]] static RepairError unsupported_damage(std::string text) {
        return RepairError(UnsupportedDamage{std::move(text)});
    }
    [[nodiscard]] static RepairError verification_failed(std::string text) {
        return RepairError(VerificationFailed{std::move(text)});
    }
    [[nodiscard]] static RepairError output_is_source(std::string path) { return RepairError(OutputIsSource{std::move(path)}); }
    [[nodiscard]] static RepairError io(std::string path, std::string message) {
        return RepairError(Io{std::move(path), std::move(message)});
    }
};

template <class T>
using RepairResult = std::expected<T, RepairError>;

}  // namespace kelvane
