// plan_split over mailboxes built in memory: policy checks, dates and their
// offset, size estimates on the allocation grid, chunking, labels and notes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "kelvane/pst-split/split_plan.hpp"

namespace kelvane {
namespace {

// 1970-01-01 as a FILETIME, which counts units of 100 nanoseconds from 1601-01-01.
constexpr uint64_t kUnixEpochFiletime = 116444736000000000ull;

// One second is 10,000,000 units. A negative time also works back to 1601, because the unsigned
// sum wraps to the right value.
uint64_t filetime_of(int64_t unix_seconds) {
    return kUnixEpochFiletime + static_cast<uint64_t>(unix_seconds) * 10'000'000ull;
}

// 2023-12-31 23:30:00 UTC.
constexpr int64_t kNewYearsEve = 1704065400;

// By default a message is undated and small, so a test sets a date or size only where the plan
// depends on it.
MessageSummary msg(NodeId nid, std::optional<uint64_t> date = std::nullopt, uint64_t size = 100) {
    MessageSummary m;
    m.nid = nid;
    m.date = date;
    m.size = size;
    return m;
}

MailboxFolder folder(std::string name, NodeId nid, std::vector<MessageSummary> messages = {},
                     std::vector<MailboxFolder> children = {}) {
    MailboxFolder f;
    f.name = std::move(name);
    f.nid = nid;
    f.messages = std::move(messages);
    f.children = std::move(children);
    return f;
}

// Root 0x122 > IPM subtree 0x8022 > the given top folders.
Mailbox mailbox_with(std::vector<MailboxFolder> top, std::vector<MessageSummary> root_messages = {}) {
    // The subtree is found by its NID, so ipm_subtree_nid must equal that of the "Top" folder.
    // "Top" is also the root's only child, which lets a test reach it as children[0].
    Mailbox mb;
    mb.store_name = "Store";
    mb.ipm_subtree_nid = 0x8022;
    mb.root_folder = folder("", 0x122, std::move(root_messages), {folder("Top", 0x8022, {}, std::move(top))});
    return mb;
}

std::vector<std::string> labels(const SplitPlan& plan) {
    std::vector<std::string> out;
    for (const PlannedPart& p : plan.parts) out.push_back(p.label);
    return out;
}

// Sets no limit. With Grouping::none such a policy is refused, so tests that use it must add
// max_bytes or max_items before planning.
SplitPolicy by(Grouping g) {
    SplitPolicy p;
    p.grouping = g;
    return p;
}

TEST(SplitPlan, PolicyChecksInTheirOrder) {
    struct Case {
        SplitPolicy policy;
        const char* text;  // nullptr: accepted
    };
    // The values are max_bytes, max_items, utc_offset_minutes and grouping. The row with an item
    // limit of 0 also has an offset of 900, which is out of range; expecting the item text there
    // fixes which check comes first. The pairs 271360 and 271361, and 840 and 841, sit on either
    // side of a bound.
    const Case cases[] = {
        {{}, "no grouping and no limit: the result would be a copy"},
        {{std::nullopt, 1000, 0, Grouping::none}, nullptr},
        {{271360, std::nullopt, 0, Grouping::none},
         "size limit 271360 bytes is not above the per-part overhead of 271360 bytes"},
        {{271361, std::nullopt, 0, Grouping::none}, nullptr},
        {{std::nullopt, 0, 900, Grouping::year}, "item limit must be at least 1"},
        {{std::nullopt, std::nullopt, 840, Grouping::year}, nullptr},
        {{std::nullopt, std::nullopt, -840, Grouping::month}, nullptr},
        {{std::nullopt, std::nullopt, 841, Grouping::year}, "UTC offset 841 minutes is outside \u00b1840"},
        {{std::nullopt, std::nullopt, -841, Grouping::year}, "UTC offset -841 minutes is outside \u00b1840"},
        {{std::nullopt, std::nullopt, 60, Grouping::top_folder}, "a UTC offset only applies to year or month grouping"},
        {{std::nullopt, 5, 60, Grouping::none}, "a UTC offset only applies to year or month grouping"},
        {{std::nullopt, std::nullopt, 0, Grouping::top_folder}, nullptr},
    };
    const Mailbox mb = mailbox_with({folder("Inbox", 0x8042, {msg(0x200004)})});
    for (const Case& c : cases) {
        // The last argument is the size margin in percent; 104 adds 4% to each message's size in
        // the estimate.
        auto plan = plan_split(mb, c.policy, 104);
        if (!c.text) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a plan that succeeded.
            EXPECT_TRUE(plan.has_value()) << plan.error().to_string();
            continue;
        }
        ASSERT_FALSE(plan.has_value()) << c.text;
        EXPECT_STREQ(plan.error().code(), "PST-S004");
        EXPECT_EQ(plan.error().to_string(), std::string("invalid split policy: ") + c.text);
    }
}

TEST(SplitPlan, CalendarMonthsOfFiletimes) {
    struct Case {
        uint64_t filetime;
        int32_t offset;
        std::optional<CalendarMonth> month;
    };
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // The offset is in minutes and is applied before the month is taken: 23:30 on New Year's Eve
    // plus 60 is 00:30 on 1 January 2024. One unit after the start of 1601 minus a minute falls in
    // December 1600, so the sum may go below zero. The rows near kMax guard against wrapping: 840
    // minutes are 504,000,000,000 units, and a wrapped sum would land about 14 hours into January
    // 1601 instead of giving no month.
    const Case cases[] = {
        {filetime_of(kNewYearsEve), 60, CalendarMonth{2024, 1}},
        {filetime_of(kNewYearsEve), 0, CalendarMonth{2023, 12}},
        {filetime_of(kNewYearsEve), -840, CalendarMonth{2023, 12}},
        {1, 0, CalendarMonth{1601, 1}},
        {1, -1, CalendarMonth{1600, 12}},
        {0, -840, CalendarMonth{1600, 12}},
        // The last FILETIME unit of 9999-12-31 is dated; the next one is not.
        {2650467743999999999ull, 0, CalendarMonth{9999, 12}},
        {2650467744000000000ull, 0, std::nullopt},
        {2650467744000000000ull, -1, CalendarMonth{9999, 12}},
        // Values with the top bit set are far in the future, never negative.
        {0x8000000000000000ull, 0, std::nullopt},
        {0x8000000000000000ull, -840, std::nullopt},
        {kMax, 840, std::nullopt},
        {kMax - 1, 1, std::nullopt},
        {kMax, -840, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filetime_calendar_month(c.filetime, c.offset), c.month) << c.filetime << " " << c.offset;
    }
}

TEST(SplitPlan, DatesGiveYearAndMonthLabels) {
    // Tree order is Inbox (2023-05, undated, 2021-01), then Later (2023-01,
    // a time past year 9999, 2023-05).
    const Mailbox mb = mailbox_with({
        folder("Inbox", 0x8042,
               {msg(0x200004, filetime_of(1684000000)), msg(0x200024), msg(0x200044, filetime_of(1612000000))}),
        folder("Later", 0x8062,
               {msg(0x200064, filetime_of(1673000000)), msg(0x200084, 0xF000000000000000ull),
                msg(0x2000A4, filetime_of(1684500000))}),
    });
    struct Case {
        Grouping grouping;
        std::vector<std::string> labels;
        std::vector<std::vector<NodeId>> messages;
    };
    // Dated parts come in ascending order with "undated" last, while the messages inside a part
    // keep tree order. 2023-05 therefore takes 0x200004 from Inbox before 0x2000A4 from Later. The
    // time past year 9999 is treated like a missing date.
    const Case cases[] = {
        {Grouping::year, {"2021", "2023", "undated"}, {{0x200044}, {0x200004, 0x200064, 0x2000A4}, {0x200024, 0x200084}}},
        {Grouping::month,
         {"2021-01", "2023-01", "2023-05", "undated"},
         {{0x200044}, {0x200064}, {0x200004, 0x2000A4}, {0x200024, 0x200084}}},
    };
    for (const Case& c : cases) {
        auto plan = plan_split(mb, by(c.grouping), 104);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(labels(*plan), c.labels);
        ASSERT_EQ(plan->parts.size(), c.messages.size());
        for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_EQ(plan->parts[i].messages, c.messages[i]);
        // Both undated messages share one note, whichever way they came to have no date.
        ASSERT_EQ(plan->notes.size(), 1u);
        EXPECT_EQ(plan->notes[0], (SplitNote{"PST-W202", "2 message(s) have no date; they are in the \"undated\" part", {}}));
    }
    // With +60 minutes the new year's eve message moves into 2024.
    SplitPolicy offset = by(Grouping::month);
    offset.utc_offset_minutes = 60;
    auto moved = plan_split(mailbox_with({folder("Inbox", 0x8042, {msg(0x200004, filetime_of(kNewYearsEve))})}), offset, 104);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(labels(*moved), std::vector<std::string>{"2024-01"});
}

TEST(SplitPlan, ChunksNumbersAndSizes) {
    // Ten folders in all (root, IPM subtree, eight top folders): base 52,224.
    std::vector<MailboxFolder> top;
    // The base sizes in this test fit 41,984 bytes plus 1,024 per folder: 52,224 for ten folders
    // and 45,056 for three. Empty folders count, since the folder tree goes into the part.
    for (int i = 0; i < 8; ++i) top.push_back(folder(fmt::format("F{}", i), 0x8042 + 0x20 * i));
    top[0].messages = {msg(0x200004, filetime_of(1612000000), 100000)};
    const Mailbox ten = mailbox_with(top);
    SplitPolicy year = by(Grouping::year);
    // Far above the estimate, so nothing is cut. A year group that stays whole keeps its plain
    // label, without "-001".
    year.max_bytes = 10'000'000;
    auto plan = plan_split(ten, year, 104);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->parts.size(), 1u);
    EXPECT_EQ(plan->parts[0].label, "2021");
    EXPECT_EQ(plan->parts[0].estimated_bytes, 271360u);  // 52,224 + 105,024 fits the smallest file
    // Grid sizes are 17,408 plus a multiple of 253,952, with 271,360 the smallest a part gets. The
    // next is 525,312, which one byte over 271,360 already needs.
    EXPECT_EQ(grid_size(300000), 525312u);
    EXPECT_EQ(grid_size(271360), 271360u);
    EXPECT_EQ(grid_size(271361), 525312u);
    // Grid sizes are even and the largest uint64_t is odd, so no grid size can hold it. The result
    // must still lie on the grid, which a sum that wrapped past 64 bits would not.
    EXPECT_EQ(grid_size(std::numeric_limits<uint64_t>::max()) % 253952, 17408u % 253952);

    // Margins: below 101 counts as 100; the estimate shows which was used.
    std::vector<MessageSummary> big;
    for (NodeId i = 0; i < 3; ++i) big.push_back(msg(0x200004 + 0x20 * i, filetime_of(1612000000), 1'000'000));
    const Mailbox heavy = mailbox_with({folder("Inbox", 0x8042, big)});
    SplitPolicy items = by(Grouping::none);
    // Grouping::none needs some limit to be accepted; 10 is more than the three messages, so they
    // stay in one part.
    items.max_items = 10;
    struct Margin {
        uint64_t given;
        uint64_t estimate;
    };
    // base: 3 folders -> 45,056; est = size * m / 100 + 1024 per message.
    for (const Margin& m : {Margin{50, grid_size(45056 + 3 * 1'001'024)}, Margin{100, grid_size(45056 + 3 * 1'001'024)},
                            Margin{130, grid_size(45056 + 3 * 1'301'024)}}) {
        auto p = plan_split(heavy, items, m.given);
        ASSERT_TRUE(p.has_value());
        ASSERT_EQ(p->parts.size(), 1u);
        // For a margin of 130 each message counts 1,301,024 bytes, which makes 3,948,128 with the
        // base and 4,080,640 on the grid. For 50 and 100 the sum is 3,048,128, giving 3,064,832,
        // so the two margins can be told apart by the estimate.
        EXPECT_EQ(p->parts[0].estimated_bytes, m.estimate) << m.given;
        // Without grouping the number is part of the label even when there is a single part.
        EXPECT_EQ(p->parts[0].label, "part-001");
    }

    // A year group cut into three chunks by the item limit.
    SplitPolicy three = by(Grouping::year);
    // All three messages have the same date, so only the item limit separates them; the chunks are
    // numbered from 001 within the year.
    three.max_items = 1;
    auto cut = plan_split(heavy, three, 104);
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(labels(*cut), (std::vector<std::string>{"2021-001", "2021-002", "2021-003"}));
}

TEST(SplitPlan, MessageOverTheLimitIsAlone) {
    const Mailbox mb = mailbox_with({folder(
        "Inbox", 0x8042, {msg(0x200004, {}, 100), msg(0x200024, {}, 5'000'000), msg(0x200044, {}, 100)})});
    SplitPolicy limit = by(Grouping::none);
    limit.max_bytes = 1'000'000;
    auto plan = plan_split(mb, limit, 104);
    ASSERT_TRUE(plan.has_value());
    // Messages are taken in order and a closed part is not reopened: the last small message gets a
    // third part although it would fit beside the first.
    ASSERT_EQ(plan->parts.size(), 3u);
    EXPECT_EQ(plan->parts[1].messages, std::vector<NodeId>{0x200024});
    ASSERT_EQ(plan->notes.size(), 1u);
    // The note gives the message's own size, not the estimate with the margin, and its last field
    // names the message.
    EXPECT_EQ(plan->notes[0],
              (SplitNote{"PST-W201", "message of 5000000 bytes exceeds the size limit by itself; it is alone in its part",
                         0x200024}));
}

TEST(SplitPlan, EmptyMailboxGivesOnePart) {
    for (Grouping g : {Grouping::none, Grouping::year, Grouping::top_folder}) {
        SplitPolicy p = by(g);
        // Makes the ungrouped policy acceptable; with no messages the limit never cuts anything.
        if (g == Grouping::none) p.max_items = 5;
        auto plan = plan_split(mailbox_with({folder("Inbox", 0x8042)}), p, 104);
        ASSERT_TRUE(plan.has_value());
        ASSERT_EQ(plan->parts.size(), 1u);
        // With no message there is no year or folder to name the part after, so all three
        // groupings fall back to the numbered label. The base for three folders, 45,056 bytes,
        // rounds up to the smallest grid size.
        EXPECT_EQ(plan->parts[0], (PlannedPart{"part-001", {}, 271360}));
        ASSERT_EQ(plan->notes.size(), 1u);
        EXPECT_EQ(plan->notes[0].code, "PST-W203");
        EXPECT_EQ(plan->notes[0].message, "the source has no messages; one part with the folder tree is written");
    }
}

TEST(SplitPlan, TopFolderLabels) {
    struct Case {
        std::vector<MailboxFolder> top;
        std::vector<MessageSummary> ipm_messages;
        std::vector<MessageSummary> root_messages;
        std::optional<uint64_t> max_items;
        std::vector<std::string> labels;
    };
    // Labels are expected in plan order: messages directly in the IPM subtree first, then the top
    // folders, then messages outside the subtree. In the second case the limit of 1 cuts Inbox
    // into two numbered chunks, so the real folder Inbox-001 has to give way and takes " (2)".
    const std::vector<Case> cases = {
        // Children come in name-byte order: INBOX before Inbox.
        {{folder("INBOX", 0x8042, {msg(0x200004)}), folder("Inbox", 0x8062, {msg(0x200024)})},
         {}, {}, std::nullopt, {"INBOX", "Inbox (2)"}},
        // A folder named like a chunk of another keeps its name apart.
        {{folder("Inbox", 0x8042, {msg(0x200004), msg(0x200024)}), folder("Inbox-001", 0x8062, {msg(0x200044)})},
         {}, {}, 1, {"Inbox-001", "Inbox-002", "Inbox-001 (2)"}},
        // Non-ASCII letters differing in case pass the ASCII check and are
        // told apart across the plan.
        {{folder("\xC3\x84rger", 0x8042, {msg(0x200004)}), folder("\xC3\xA4rger", 0x8062, {msg(0x200024)})},
         {}, {}, std::nullopt, {"\xC3\x84rger", "\xC3\xA4rger (2)"}},
        // Messages of the IPM subtree itself and outside it; an empty folder
        // uses its label but gives no part.
        {{folder("Empty", 0x8042), folder("Mail", 0x8062, {msg(0x200004)})},
         {msg(0x200024)}, {msg(0x200044)}, std::nullopt, {"(top level)", "Mail", "(outside folders)"}},
    };
    for (const Case& c : cases) {
        Mailbox mb = mailbox_with(c.top, c.root_messages);
        // children[0] is the IPM subtree folder that mailbox_with puts under the root.
        mb.root_folder.children[0].messages = c.ipm_messages;
        SplitPolicy p = by(Grouping::top_folder);
        p.max_items = c.max_items;
        auto plan = plan_split(mb, p, 104);
        ASSERT_TRUE(plan.has_value());
        EXPECT_EQ(labels(*plan), c.labels);
    }
    // Without an IPM subtree in the tree, everything is outside.
    Mailbox lost = mailbox_with({folder("Mail", 0x8062, {msg(0x200004)})});
    // No folder has this NID, so Mail no longer counts as a top folder and its label is not used.
    lost.ipm_subtree_nid = 0x9999;
    auto plan = plan_split(lost, by(Grouping::top_folder), 104);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(labels(*plan), std::vector<std::string>{"(outside folders)"});
}

TEST(SplitPlan, ManyEqualNamesStayUnique) {
    // Thousands of top folders named alike: every label distinct under full
    // lower-casing, the first keeping the name.
    std::vector<MailboxFolder> top;
    // A step of 0x20 moves to the next NID index and leaves the low five bits, the node type,
    // unchanged. Even places are named "SAME" and odd ones "Same".
    for (NodeId i = 0; i < 3000; ++i) {
        top.push_back(folder(i % 2 ? "Same" : "SAME", 0x10002 + 0x20 * i, {msg(0x200004 + 0x20 * i)}));
    }
    auto plan = plan_split(mailbox_with(top), by(Grouping::top_folder), 104);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->parts.size(), 3000u);
    std::set<std::string> lowered;
    for (const PlannedPart& p : plan->parts) {
        std::string l = p.label;
        // The cast is needed because std::tolower is undefined for negative values, which a plain
        // char may hold.
        for (char& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(lowered.insert(l).second) << p.label;
    }
    EXPECT_EQ(plan->parts[0].label, "SAME");
    // Both spellings share one count: the folder at index 2999 is the 3000th to ask for the name,
    // and it keeps its own case.
    EXPECT_EQ(plan->parts[2999].label, "Same (3000)");
}

TEST(SplitPlan, SanitizedNames) {
    const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600, not a letter
    const std::string han = "\xE6\xBC\xA2";            // U+6F22, a letter of three bytes
    std::string seventy;
    for (int i = 0; i < 70; ++i) seventy += static_cast<char>('a' + i % 26);
    // 33 characters take 99 bytes and a 34th would make 102, so the cut falls before a whole
    // character. The two-byte letters below fill the 100 bytes exactly with 50.
    std::string han60, han33;
    for (int i = 0; i < 60; ++i) han60 += han;
    for (int i = 0; i < 33; ++i) han33 += han;
    std::string greek60, greek50;  // U+03B1, two bytes
    for (int i = 0; i < 60; ++i) greek60 += "\xCE\xB1";
    for (int i = 0; i < 50; ++i) greek50 += "\xCE\xB1";
    // Reserved device names are matched without regard to case, extension or a space before the
    // dot, and the underscore goes at the very end. COM0 counts as reserved, COM10 does not. Dots
    // and spaces are trimmed from both ends, and a name left empty becomes "folder". A valid
    // four-byte character gives one underscore, but invalid bytes give one each.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"CON", "CON_"},
        {"con.txt", "con.txt_"},
        {"nul .txt", "nul .txt_"},
        {"COM0", "COM0_"},
        {"lpt9", "lpt9_"},
        {"COM10", "COM10"},
        {"...", "folder"},
        {"", "folder"},
        {"a/b:c", "a_b_c"},
        {"  .hidden. ", "hidden"},
        {"tab\there", "tab_here"},
        {"caf\xC3\xA9 \xE2\x85\xA7", "caf\xC3\xA9 \xE2\x85\xA7"},  // é and the Roman numeral eight stay
        {four_byte + "x", "_x"},
        {"bad\xFF\xFEname", "bad__name"},
        {seventy, seventy.substr(0, 60)},
        // 60 characters of three bytes are 180 bytes: cut at 100 bytes.
        {han60, han33},
        {greek60, greek50},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

// `used` carries over from call to call, so the order of these lines matters. Names are compared
// after sanitizing, which is why "a/b" and "a:b" collide as "a_b". The two non-ASCII letters at
// the end both pass unchanged here; it is plan_split that separates such a pair.
TEST(SplitPlan, UniqueLabelsCompareAsciiCaseOnly) {
    UsedLabels used;
    EXPECT_EQ(make_unique_label(used, "Inbox"), "Inbox");
    EXPECT_EQ(make_unique_label(used, "INBOX"), "INBOX (2)");
    EXPECT_EQ(make_unique_label(used, "inbox"), "inbox (3)");
    EXPECT_EQ(make_unique_label(used, "a/b"), "a_b");
    EXPECT_EQ(make_unique_label(used, "a:b"), "a_b (2)");
    EXPECT_EQ(make_unique_label(used, "\xC3\x84"), "\xC3\x84");
    EXPECT_EQ(make_unique_label(used, "\xC3\xA4"), "\xC3\xA4");
}

}  // namespace
}  // namespace kelvane
