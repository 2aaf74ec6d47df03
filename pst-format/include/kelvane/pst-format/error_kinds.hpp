#pragma once
// The kinds that the errors of several operations have in common, declared
// once: a source the operation cannot use (and why), a verification that
// failed (and what it found), an output that is the source (its path), and a
// file that could not be created, read or committed (its path and why).
// Each operation's error holds those it has among its alternatives, under a
// kind name and with a code and wording of its own in its table (the pattern
// of error_table.hpp). SharedErrorKinds gives an error the factories of the
// three kinds that every error holding them names alike.
#include <string>
#include <tuple>
#include <utility>

namespace kelvane {

struct SharedErrorParts {
    struct SourceNotUsable {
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

// A base of the error Derived (a VariantError whose value holds the parts it
// makes): verification_failed(text), output_is_source(path) and io(path,
// message). Derived makes this base its friend, for the constructor from an
// own part.
template <class Derived>
struct SharedErrorKinds : SharedErrorParts {
    [[nodiscard]] static Derived verification_failed(std::string text) {
        return Derived(VerificationFailed{std::move(text)});
    }
    [[nodiscard]] static Derived output_is_source(std::string path) { return Derived(OutputIsSource{std::move(path)}); }
    [[nodiscard]] static Derived io(std::string path, std::string message) {
        return Derived(Io{std::move(path), std::move(message)});
    }
};

}  // namespace kelvane
