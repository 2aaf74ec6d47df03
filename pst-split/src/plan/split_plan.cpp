// plan_split: validation, size estimates on the writer's allocation grid,
// grouping by date or top folder, chunking by item and size limits, labels.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "kelvane/pst-format/le/text_case.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-split/split_plan.hpp"
#include "common/folder_visit.hpp"

namespace kelvane {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Clamps at kMaxU64 instead of wrapping, so an extreme message size yields a huge estimate and not
// a small wrapped one that would slip under the size limit.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
// The quotient test detects overflow before multiplying; b is checked first because kMaxU64 / b
// would divide by zero.
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMaxU64 / b ? kMaxU64 : a * b; }

// One label's messages before any limit is applied. The pointers lead into the Mailbox passed to
// plan_split, which must stay alive and unmoved while groups exist.
struct Group {
    std::string label;
    std::vector<const MessageSummary*> messages;
};

// The messages of the subtree in tree order, `skip` and its subtree left out.
void collect_tree_messages(const MailboxFolder& folder, const MailboxFolder* skip,
                           std::vector<const MessageSummary*>& out) {
    folder_visit::visit_folders(folder, [&](const MailboxFolder& f) {
        // Folders are compared by address, so a null skip leaves nothing out. Returning false
        // keeps the visit from descending below the skipped folder.
        if (&f == skip) return false;
        for (const MessageSummary& m : f.messages) out.push_back(&m);
        return true;
    });
}

const MailboxFolder* find_folder(const MailboxFolder& folder, NodeId nid) {
    const MailboxFolder* found = nullptr;
    folder_visit::visit_folders(folder, [&](const MailboxFolder& f) {
        // The test on found keeps the first match even if the visit still reaches other folders
        // after it.
        if (!found && f.nid == nid) found = &f;
        return !found;
    });
    return found;
}

// Adds to undated without resetting it, so the caller starts it at zero. Messages keep tree order
// within each group.
std::vector<Group> group_by_date(const Mailbox& mailbox, const SplitPolicy& policy, uint64_t& undated) {
    std::vector<const MessageSummary*> all;
    collect_tree_messages(mailbox.root_folder, nullptr, all);
    std::vector<Group> groups;
    std::unordered_map<std::string, size_t> by_label;
    for (const MessageSummary* m : all) {
        std::optional<CalendarMonth> month;
        // month stays empty both for a message without a date and for one whose shifted date falls
        // past year 9999; both end up under "undated".
        if (m->date) month = filetime_calendar_month(*m->date, policy.utc_offset_minutes);
        std::string label;
        if (!month) {
            label = "undated";
            ++undated;
        } else if (policy.grouping == Grouping::year) {
            label = fmt::format("{:04}", month->year);
        } else {
            label = fmt::format("{:04}-{:02}", month->year, month->month);
        }
        // The map stores an index, not a pointer, because groups may reallocate as it grows.
        // emplace copies label, which leaves it intact for the move into a new Group.
        const auto [at, fresh] = by_label.emplace(label, groups.size());
        if (fresh) groups.push_back(Group{std::move(label), {}});
        groups[at->second].messages.push_back(m);
    }
    // Zero-padded labels make text order chronological: "2023-12" sorts before "2024-02". The sort
    // invalidates the indexes in by_label, so it has to come after the last lookup.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        const bool a_undated = a.label == "undated";
        const bool b_undated = b.label == "undated";
        if (a_undated != b_undated) return b_undated;
        return a.label < b.label;
    });
    return groups;
}

// Makes a group for each child of the IPM subtree folder, plus one for messages directly in that
// folder and one for everything outside it. Without such a folder, anchor stays null and every
// message lands in "(outside folders)".
std::vector<Group> group_by_top_folder(const Mailbox& mailbox) {
    const MailboxFolder& root = mailbox.root_folder;
    const MailboxFolder* anchor = nullptr;
    if (root.nid == mailbox.ipm_subtree_nid) {
        anchor = &root;
    } else {
        for (const MailboxFolder& child : root.children) {
            anchor = find_folder(child, mailbox.ipm_subtree_nid);
            if (anchor) break;
        }
    }
    UsedLabels used;
    std::vector<Group> groups;
    if (anchor) {
        if (!anchor->messages.empty()) {
            Group top{make_unique_label(used, "(top level)"), {}};
            for (const MessageSummary& m : anchor->messages) top.messages.push_back(&m);
            groups.push_back(std::move(top));
        }
        // A folder without messages still takes its label here, but its empty group produces no
        // chunk later and therefore no part.
        for (const MailboxFolder& child : anchor->children) {
            Group group{make_unique_label(used, child.name), {}};
            collect_tree_messages(child, nullptr, group.messages);
            groups.push_back(std::move(group));
        }
    }
    std::vector<const MessageSummary*> outside;
    collect_tree_messages(root, anchor, outside);
    if (!outside.empty()) groups.push_back(Group{make_unique_label(used, "(outside folders)"), std::move(outside)});
    return groups;
}

// A part being filled. raw is the unrounded running sum, starting at the folder overhead;
// estimated is that sum on the grid. Adding to the rounded value instead would pile up rounding
// for each message.
struct Chunk {
    uint64_t raw = 0;
    uint64_t estimated = 0;
    std::vector<NodeId> messages;
};

}  // namespace

std::string_view grouping_name(Grouping grouping) {
    switch (grouping) {
        case Grouping::none: return "none";
        case Grouping::year: return "year";
        case Grouping::month: return "month";
        case Grouping::top_folder: return "top_folder";
    }
    return "none";
}

// Rounds up to the header area plus whole allocation intervals, with kMinPartFileBytes as the
// floor. One byte past a whole interval costs another full interval.
uint64_t grid_size(uint64_t bytes) {
    if (bytes <= kMinPartFileBytes) return kMinPartFileBytes;
    const uint64_t over = bytes - kPartHeaderAreaBytes;
    constexpr uint64_t kMaxIntervals = (kMaxU64 - kPartHeaderAreaBytes) / kAllocationIntervalBytes;
    uint64_t intervals = over / kAllocationIntervalBytes + (over % kAllocationIntervalBytes != 0 ? 1 : 0);
    // Capping the count keeps the final multiplication and addition within 64 bits, so a saturated
    // input gives the largest representable grid size.
    intervals = std::min(intervals, kMaxIntervals);
    return kPartHeaderAreaBytes + intervals * kAllocationIntervalBytes;
}

// Rules are tested in order and the first one broken is reported. plan_split calls this before
// doing any work.
SplitStatus validate_split_policy(const SplitPolicy& policy) {
    if (!policy.max_bytes && !policy.max_items && policy.grouping == Grouping::none) {
        return std::unexpected(SplitError::policy("no grouping and no limit: the result would be a copy"));
    }
    if (policy.max_bytes && *policy.max_bytes <= kMinPartFileBytes) {
        return std::unexpected(SplitError::policy(fmt::format(
            "size limit {} bytes is not above the per-part overhead of {} bytes", *policy.max_bytes, kMinPartFileBytes)));
    }
    if (policy.max_items && *policy.max_items == 0) {
        return std::unexpected(SplitError::policy("item limit must be at least 1"));
    }
    if (policy.utc_offset_minutes < -kMaxUtcOffsetMinutes || policy.utc_offset_minutes > kMaxUtcOffsetMinutes) {
        return std::unexpected(SplitError::policy(fmt::format("UTC offset {} minutes is outside \u00b1{}",
                                                              policy.utc_offset_minutes, kMaxUtcOffsetMinutes)));
    }
    if (policy.utc_offset_minutes != 0 && policy.grouping != Grouping::year && policy.grouping != Grouping::month) {
        return std::unexpected(SplitError::policy("a UTC offset only applies to year or month grouping"));
    }
    return {};
}

// Messages are grouped, then each group is cut greedily in order: a message goes into the group's
// last chunk or opens a new one, and earlier chunks are not revisited. With an item limit of 2,
// five messages become parts of 2, 2 and 1.
SplitResult<SplitPlan> plan_split(const Mailbox& mailbox, const SplitPolicy& policy, uint64_t margin) {
    KV_TRY(validate_split_policy(policy));
    const uint64_t used_margin = margin < kMinSizeMargin + 1 ? kMinSizeMargin : margin;
    // Each part is charged for all folders of the mailbox, whatever messages it holds, so this
    // base is the same for every chunk.
    const uint64_t base =
        saturating_add(saturating_mul(kBytesPerMessageOrFolder, count_folders(mailbox.root_folder)), kPartBaseBytes);

    uint64_t undated = 0;
    std::vector<Group> groups;
    switch (policy.grouping) {
        case Grouping::none: {
            Group all{"part", {}};
            collect_tree_messages(mailbox.root_folder, nullptr, all.messages);
            groups.push_back(std::move(all));
            break;
        }
        case Grouping::year:
        case Grouping::month: groups = group_by_date(mailbox, policy, undated); break;
        case Grouping::top_folder: groups = group_by_top_folder(mailbox); break;
    }

    SplitPlan plan;
    for (Group& group : groups) {
        std::vector<Chunk> chunks;
        for (const MessageSummary* m : group.messages) {
            // The margin is a percentage: at 150, a message of 1000 bytes counts as 1500 plus the
            // fixed per-message overhead.
            const uint64_t est = saturating_add(saturating_mul(m->size, used_margin) / 100, kBytesPerMessageOrFolder);
            bool start = chunks.empty();
            if (!start && policy.max_items && chunks.back().messages.size() >= *policy.max_items) start = true;
            if (!start && policy.max_bytes && grid_size(saturating_add(chunks.back().raw, est)) > *policy.max_bytes)
                start = true;
            // Tests the message against a part holding nothing else. If that already exceeds the
            // limit, the check above opened a chunk for it, and the next message will open
            // another, which keeps the note's "alone" true.
            if (policy.max_bytes && grid_size(saturating_add(base, est)) > *policy.max_bytes) {
                plan.notes.push_back(SplitNote{
                    kSplitNoteMessageOverLimit,
                    fmt::format("message of {} bytes exceeds the size limit by itself; it is alone in its part", m->size),
                    m->nid});
            }
            if (start) chunks.push_back(Chunk{base, grid_size(base), {}});
            Chunk& chunk = chunks.back();
            chunk.messages.push_back(m->nid);
            chunk.raw = saturating_add(chunk.raw, est);
            chunk.estimated = grid_size(chunk.raw);
        }
        // Ungrouped plans are numbered even with one part, giving "part-001"; a group gets numbers
        // when it was cut, so "2024" stays "2024" or becomes "2024-001", "2024-002".
        const bool numbered = policy.grouping == Grouping::none || chunks.size() >= 2;
        for (size_t k = 0; k < chunks.size(); ++k) {
            std::string label = numbered ? fmt::format("{}-{:03}", group.label, k + 1) : group.label;
            plan.parts.push_back(PlannedPart{std::move(label), std::move(chunks[k].messages), chunks[k].estimated});
        }
    }

    // Labels unique across the plan under full Unicode lower-casing. As in
    // make_unique_label, numbering resumes after the last number given for
    // the same lowered label (lowering " (k)" leaves it as it is).
    std::unordered_set<std::string> lowered;
    // Remembers where to resume, so many equal labels don't each count up from 2. The search loop
    // is still needed, because a folder may really be called "Inbox (2)".
    std::unordered_map<std::string, uint64_t> next_number;
    const auto lower = [](const std::string& label) { return to_lower_full(label).value_or(label); };
    for (PlannedPart& part : plan.parts) {
        const std::string lowered_base = lower(part.label);
        if (lowered.contains(lowered_base)) {
            const std::string base_label = part.label;
            const auto memo = next_number.find(lowered_base);
            uint64_t k = memo == next_number.end() ? 2 : memo->second;
            while (lowered.contains(fmt::format("{} ({})", lowered_base, k))) ++k;
            part.label = fmt::format("{} ({})", base_label, k);
            next_number[lowered_base] = k + 1;
        }
        // The final label is what gets registered: after "Inbox", a part "inbox" becomes "inbox
        // (2)", and that lowered form is then taken too.
        lowered.insert(lower(part.label));
    }

    if ((policy.grouping == Grouping::year || policy.grouping == Grouping::month) && undated > 0) {
        plan.notes.push_back(SplitNote{
            kSplitNoteUndated, fmt::format("{} message(s) have no date; they are in the \"undated\" part", undated), {}});
    }
    // Reached when no group produced a chunk. The part is added after the label pass, which is
    // harmless since it has no other label to clash with.
    if (plan.parts.empty()) {
        plan.notes.push_back(
            SplitNote{kSplitNoteNoMessages, "the source has no messages; one part with the folder tree is written", {}});
        plan.parts.push_back(PlannedPart{"part-001", {}, kMinPartFileBytes});
    }
    return plan;
}

}  // namespace kelvane
