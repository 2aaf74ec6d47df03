#pragma once
// RepairError: how a repair run fails (the pattern of error_table.hpp).
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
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

class RepairError {
public:
    struct UnsupportedDamage {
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
    using Value = std::variant<UnsupportedDamage, VerificationFailed, OutputIsSource, Io>;
    static_assert(std::variant_size_v<Value> == std::size(kRepairErrorTable));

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

    [[nodiscard]] RepairErrorKind kind() const { return static_cast<RepairErrorKind>(value.index()); }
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
    explicit RepairError(T v) : value(std::move(v)) {}
};

template <class T>
using RepairResult = std::expected<T, RepairError>;

[[nodiscard]] const char* repair_error_code(const RepairError& error);
bool fmt_repair_error(const RepairError& error, const TextSink& sink);

}  // namespace kelvane
