#pragma once
// The kit's own kinds of platform I/O error (a read that ended early, a
// name found taken, a file too large to import), carried by std::error_code
// in a category of the kit's, in the pattern of error_table.hpp: one list per
// category, X(kind, condition, text), from which the kind enum and the
// category's table are made, so the two cannot drift apart:
//
//   #define KELVANE_WRITE_IO_ERRORS(X) X(unexpected_eof, std::errc::io_error, "unexpected end of file") ...
//   enum class WriteIoError : int { KELVANE_WRITE_IO_ERRORS(KELVANE_CATEGORY_KIND) };
//   inline constexpr ErrorCategorySpec kWriteIoErrorTable[] = {KELVANE_WRITE_IO_ERRORS(KELVANE_CATEGORY_SPEC)};
//
// A kind's error_code value is its place in the list plus one (0 means no
// error), its message the text, its default condition the std::errc named
// (std::errc{} for none: a condition of the category's own).
#include <cstddef>
#include <iterator>
#include <string>
#include <system_error>

namespace kelvane {

// One row of a category's table; row i describes kind i.
struct ErrorCategorySpec {
    const char* kind;  // the kind's name, for tests and debugging
    std::errc condition;
    const char* text;
};

#define KELVANE_CATEGORY_KIND(kind, condition, text) kind,
#define KELVANE_CATEGORY_SPEC(kind, condition, text) ::kelvane::ErrorCategorySpec{#kind, condition, text},

// The category of one table; `unknown` is the message of a value no kind has.
template <class Kind, const auto& Table>
class TableErrorCategory final : public std::error_category {
public:
    TableErrorCategory(const char* name, const char* unknown) : name_(name), unknown_(unknown) {}

    const char* name() const noexcept override { return name_; }
    std::string message(int value) const override {
        const ErrorCategorySpec* spec = row(value);
        return spec ? spec->text : unknown_;
    }
    std::error_condition default_error_condition(int value) const noexcept override {
        const ErrorCategorySpec* spec = row(value);
        if (spec && spec->condition != std::errc{}) return std::make_error_condition(spec->condition);
        return std::error_condition(value, *this);
    }
    // The error_code of a kind.
    [[nodiscard]] std::error_code code(Kind kind) const { return {static_cast<int>(kind) + 1, *this}; }

private:
    static const ErrorCategorySpec* row(int value) {
        if (value < 1 || static_cast<std::size_t>(value) > std::size(Table)) return nullptr;
        return &Table[value - 1];
    }
    const char* name_;
    const char* unknown_;
};

}  // namespace kelvane
