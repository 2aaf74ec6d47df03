#pragma once
// Split planning: which messages of a loaded mailbox go into which part, what
// each part is called and how large its file is expected to be. Pure
// computation over the mailbox and the policy; nothing is read or written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/split_error.hpp"

namespace kelvane {

enum class Grouping : uint8_t { none = 0, year = 1, month = 2, top_folder = 3 };

// "none", "year", "month", "top_folder".
[[nodiscard]] std::string_view grouping_name(Grouping grouping);

struct SplitPolicy {
    std::optional<uint64_t> max_bytes;  // the largest part file in bytes
    std::optional<uint64_t> max_items;  // the most messages in one part
    int32_t utc_offset_minutes = 0;     // added to every message time before its date is taken
    Grouping grouping = Grouping::none;

    friend bool operator==(const SplitPolicy&, const SplitPolicy&) = default;
};

// The warnings of the plan and of the run: a message over the size limit by
// itself, undated messages, a source without messages, a part over the size
// limit.
inline constexpr const char* kSplitNoteMessageOverLimit = "PST-W201";
inline constexpr const char* kSplitNoteUndated = "PST-W202";
inline constexpr const char* kSplitNoteNoMessages = "PST-W203";
inline constexpr const char* kSplitNotePartOverLimit = "PST-W204";

// A warning of the plan or of the run: PST-W201 .. PST-W204.
struct SplitNote {
    std::string code;
    std::string message;
    std::optional<NodeId> nid;  // the message concerned

    friend bool operator==(const SplitNote&, const SplitNote&) = default;
};

struct PlannedPart {
    std::string label;
    std::vector<NodeId> messages;  // in the order the planner took them
    uint64_t estimated_bytes = 0;  // always a size on the writer's allocation grid

    friend bool operator==(const PlannedPart&, const PlannedPart&) = default;
};

struct SplitPlan {
    std::vector<PlannedPart> parts;
    std::vector<SplitNote> notes;
};

// The smallest part file: the 17,408-byte header area and one allocation-map
// interval of 253,952 bytes. A size limit must be above it.
inline constexpr uint64_t kMinPartFileBytes = 271'360;
inline constexpr uint64_t kPartHeaderAreaBytes = 17'408;
inline constexpr uint64_t kAllocationIntervalBytes = 253'952;
inline constexpr uint64_t kBytesPerMessageOrFolder = 1024;
inline constexpr uint64_t kPartBaseBytes = 41'984;
inline constexpr int32_t kMaxUtcOffsetMinutes = 840;
inline constexpr uint64_t kMinSizeMargin = 100;
inline constexpr uint64_t kFiletimeUnitsPerMinute = 600'000'000;
inline constexpr uint64_t kFiletimeUnitsPerDay = 864'000'000'000;
// sanitize_file_name keeps at most this many characters, and at most
// kMaxSanitizedNameBytes bytes of them: a part file's name joins a base name
// and a label, each sanitized, with numbering suffixes and ".pst.partial",
// and must stay within the 255 bytes a Linux file name may have.
inline constexpr size_t kMaxSanitizedNameChars = 60;
inline constexpr size_t kMaxSanitizedNameBytes = 100;

// G(x): the smallest size the writer can produce that holds x bytes
// (271,360, or 17,408 plus whole allocation-map intervals); saturates at the
// largest such size below 2^64.
[[nodiscard]] uint64_t grid_size(uint64_t bytes);

// The calendar year and month of a message time: the FILETIME moved by the
// offset, the day taken rounding down. Nothing when the moved time lies
// after 9999-12-31 (so every label keeps four digits); a time moved before
// 1601-01-01 falls on 1600-12-31.
struct CalendarMonth {
    int32_t year = 0;
    uint32_t month = 0;  // 1..12

    friend bool operator==(const CalendarMonth&, const CalendarMonth&) = default;
};
[[nodiscard]] std::optional<CalendarMonth> filetime_calendar_month(uint64_t filetime, int32_t utc_offset_minutes);

// Plans the parts for one size margin (in percent; below 101 counts as 100).
// Fails only on an invalid policy (PST-S004).
[[nodiscard]] SplitResult<SplitPlan> plan_split(const Mailbox& mailbox, const SplitPolicy& policy, uint64_t margin);

// The policy checks of the planner, in their order; the first refusal.
[[nodiscard]] SplitStatus validate_split_policy(const SplitPolicy& policy);

// The labels given out so far, compared with ASCII letters folded, and for
// each label that needed a number the number to try next: labels are never
// given back, so every smaller number is still taken.
class UsedLabels {
public:
    [[nodiscard]] bool contains(std::string_view label) const;
    void insert(std::string_view label);
    // The first number worth trying for `label` (2 when none was given).
    [[nodiscard]] uint64_t next_number(std::string_view label) const;
    void set_next_number(std::string_view label, uint64_t k);

private:
    std::unordered_set<std::string> folded_;
    std::unordered_map<std::string, uint64_t> next_;
};

// sanitize_file_name(name), numbered " (2)", " (3)" ... until no label given
// out before equals it with ASCII letters compared without regard to case;
// the label is recorded in `used` and returned.
[[nodiscard]] std::string make_unique_label(UsedLabels& used, std::string_view name);

// A text usable as part of a file name: letters, digits, blank and "()-._"
// kept, every other character "_"; white space and dots trimmed from both
// ends; at most 60 characters and 100 bytes (cut at a character boundary);
// "folder" when nothing is left; a reserved device name (CON, PRN, AUX, NUL,
// COM0-9, LPT0-9 before the first dot) followed by "_".
[[nodiscard]] std::string sanitize_file_name(std::string_view text);

// The character filter of sanitize_file_name, appended to `out`. A byte run
// that is not well-formed UTF-8 becomes one "_".
void filter_file_name_chars(std::string_view text, std::string& out);

}  // namespace kelvane
