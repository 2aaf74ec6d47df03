// The mailbox load with its message summaries deferred to the caller's own
// pass, against the full load over small stores built node by node: the
// same mailbox (every summary) or the same first error, whichever messages
// the pass opened, in whatever order, and however it opened them.
// The settle reads the unrecorded summaries on its pool, as the loader does.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "../../pst-format/tests/messaging/mini_store.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/messaging/store_message.hpp"
#include "kelvane/pst-split/deferred_load.hpp"
#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane {
namespace {

using testing::MiniRow;
using testing::MiniStore;
using testing::prop_heap;
using testing::prop_long;
using testing::prop_text;

// Folder NIDs keep their type in the low five bits (0x02 for a folder) and their index above them.
// The helpers below depend on this split: they swap the type bits to reach a folder's tables and
// use the index to number its messages.
constexpr uint32_t kInbox = 0x8062;
constexpr uint32_t kMany = 0x8082;   // below the IPM subtree, beside the Inbox
constexpr uint32_t kOther = 0x80A2;  // below the root, outside the IPM subtree
constexpr uint32_t kManyMessages = 40;

// Gives each folder a block of 64 message indexes, so i must stay below 64 or it runs into the
// next folder's block; kManyMessages, at 40, fits. The low bits 0x04 mark a normal message. For
// kInbox, 0x8062 >> 5 is 0x403, times 64 is 0x100C0, plus 0x10000 is 0x200C0, and the first
// message is 0x401804.
uint32_t message_of(uint32_t folder, uint32_t i) { return ((0x10000 + (folder >> 5) * 64 + i) << 5) | 0x04; }

void hierarchy(MiniStore& s, uint32_t folder, const std::vector<std::pair<uint32_t, std::string>>& children) {
    std::vector<MiniRow> rows;
    for (const auto& [nid, name] : children) rows.push_back({nid, {{0x3001001F, testing::utf16(name)}}});
    // The hierarchy table shares its folder's index and has type 0x0D, so folder 0x8022 has its
    // table at 0x802D. The one column, 0x3001001F, is the display name as UTF-16 text.
    s.tc((folder & ~0x1Fu) | 0x0D, {0x3001001F}, rows);
}

void contents(MiniStore& s, uint32_t folder, const std::vector<uint32_t>& messages) {
    std::vector<MiniRow> rows;
    for (uint32_t m : messages) rows.push_back({m, {}});
    // Type 0x0E is the contents table: 0x8062 has its own at 0x806E. The rows carry a message NID
    // and no columns, so summary values have to come from the message nodes.
    s.tc((folder & ~0x1Fu) | 0x0E, {}, rows);
}

// Size, read flag and delivery time all vary with i, so a summary attached to the wrong message
// changes the text that describe makes. Message 3 of a folder, for example, has size 103 and the
// read bit set.
void leaf_folder(MiniStore& s, uint32_t nid, uint32_t parent, std::string_view name, uint32_t messages) {
    s.pc(nid, parent, {prop_text(0x3001, name), prop_long(0x3602, int32_t(messages)), prop_long(0x3603, 0),
                       testing::prop_bool(0x360A, false)});
    // A folder without children still gets a hierarchy table, with no rows.
    hierarchy(s, nid, {});
    std::vector<uint32_t> rows;
    for (uint32_t i = 0; i < messages; ++i) {
        rows.push_back(message_of(nid, i));
        s.pc(message_of(nid, i), nid,
             {prop_text(0x0037, fmt::format("{} {}", name, i)), prop_long(0x0E08, int32_t(100 + i)),
              prop_long(0x0E07, int32_t(i % 2)), prop_heap(0x0E06, 0x0040, testing::le_bytes(0x01D0000000000000 + i, 8))});
    }
    contents(s, nid, rows);
}

// The mini store's Inbox (two messages), a folder of many beside it and a
// folder of three outside the IPM subtree.
MiniStore store() {
    MiniStore s = testing::mini_store();
    // Two control characters lead this stored subject. The sound case looks for 'Re: one' with the
    // quote directly before the R, so it passes only if the load drops them.
    s.pc(message_of(kInbox, 0), kInbox, {prop_text(0x0037, "\x01\x02Re: one")});
    s.pc(message_of(kInbox, 1), kInbox, {prop_text(0x0037, "two"), prop_long(0x0E07, 1)});
    hierarchy(s, 0x8022, {{kInbox, "Inbox"}, {kMany, "Many"}});
    leaf_folder(s, kMany, 0x8022, "Many", kManyMessages);
    // kOther hangs from the root 0x122 beside the IPM subtree 0x8022, so its three messages are
    // the ones a pass over the IPM subtree alone leaves to the settle.
    hierarchy(s, 0x122, {{0x8022, "Top"}, {kOther, "Other"}});
    leaf_folder(s, kOther, 0x122, "Other", 3);
    return s;
}

// Eight value bytes, to go with property type 0x0014, a 64-bit integer, where leaf_folder stores
// the size as a long.
std::vector<uint8_t> le64(uint64_t v) { return testing::le_bytes(v, 8); }

MessageSummary listed_only(NodeId nid) {
    MessageSummary m;
    m.nid = nid;
    return m;
}

// Takes a folder's own messages before those of its children, so the order of the text also shows
// the order of the tree.
void flatten(const MailboxFolder& folder, std::vector<MessageSummary>& out) {
    out.insert(out.end(), folder.messages.begin(), folder.messages.end());
    for (const MailboxFolder& child : folder.children) flatten(child, out);
}

// Puts every summary field into one text, so two loads can be compared as strings. A missing
// subject prints as - and an empty one as '', which keeps the two apart.
std::string describe(const Mailbox& mailbox) {
    std::vector<MessageSummary> messages;
    flatten(mailbox.root_folder, messages);
    std::string out = fmt::format("{} 0x{:X}\n", mailbox.store_name, mailbox.ipm_subtree_nid);
    for (const MessageSummary& m : messages) {
        out += fmt::format("0x{:X} {} {} {} {}\n", m.nid, m.date ? fmt::format("{:X}", *m.date) : "-", m.size, m.read,
                           m.subject ? "'" + *m.subject + "'" : "-");
    }
    return out;
}

// The reference outcome. A store that cannot be opened answers with "open: " and a failed load
// with "error: "; the test demands the latter for damaged stores, so damage that stopped the open
// itself would not pass for a load error.
std::string full_load(const MiniStore& s, bool keep_subjects) {
    auto file = s.open();
    if (!file) return "open: " + file.error().to_string();
    MailboxLoadOptions options;
    options.keep_subjects = keep_subjects;
    auto mailbox = load_mailbox(*file, options);
    if (!mailbox) return "error: " + mailbox.error().to_string();
    return describe(*mailbox);
}

// How the caller's pass opens the messages it records.
enum class Opening : uint8_t { open, whole };

struct Pass {
    const char* what;
    // The listed messages (in listing order, the IPM subtree's marked) the
    // pass opens, in the order it opens them.
    std::function<std::vector<NodeId>(const std::vector<std::pair<NodeId, bool>>& listed)> order;
    Opening opening = Opening::open;
};

// The deferred load: listed, the pass's records, settled (twice: the second
// answer must be the first).
std::string deferred_load(const MiniStore& s, bool keep_subjects, const Pass& pass) {
    auto file = s.open();
    if (!file) return "open: " + file.error().to_string();
    auto listed = list_mailbox(*file, DeferredLoadOptions{.keep_subjects = keep_subjects});
    // An error met while listing gets the same prefix as one met by the settle, so the comparison
    // does not depend on which of the two steps finds the damage.
    if (!listed) return "error: " + listed.error().to_string();
    std::vector<std::pair<NodeId, bool>> messages;
    // The lambda receives itself as an argument because it cannot name itself. in_ipm is passed by
    // value: once set it holds for everything below the subtree's folder, but not for that
    // folder's siblings.
    const auto collect = [&](const auto& self, const MailboxFolder& folder, bool in_ipm) -> void {
        in_ipm = in_ipm || folder.nid == listed->mailbox.ipm_subtree_nid;
        for (const MessageSummary& m : folder.messages) {
            EXPECT_EQ(m, listed_only(m.nid)) << "a listed summary holds its NID alone";
            messages.emplace_back(m.nid, in_ipm);
        }
        for (const MailboxFolder& child : folder.children) self(self, child, in_ipm);
    };
    collect(collect, listed->mailbox.root_folder, false);
    DeferredMessageChecks& checks = listed->checks;
    std::set<NodeId> opened;
    for (const NodeId nid : pass.order(messages)) {
        if (pass.opening == Opening::open) {
            // A message that does not open is skipped without a record, which leaves the settle to
            // meet the failure itself.
            auto message = StoreMessage::open(*file, nid);
            if (!message) continue;
            checks.record(nid, checks.check(*message));
        } else {
            auto message = StoreMessage::read_whole(*file, nid);
            // The result has two layers, a failed read and a read that yields no message; both
            // leave the message unrecorded.
            if (!message || !*message) continue;
            checks.record(nid, checks.check(**message));
        }
        // A set, because a pass may open a message twice while only its first record counts.
        opened.insert(nid);
    }
    if (!checks.any_failed()) {
        EXPECT_EQ(checks.recorded(), opened.size());
    }
    auto settled = checks.settle(*file, listed->mailbox);
    auto again = checks.settle(*file, listed->mailbox);
    EXPECT_TRUE(checks.settled());
    EXPECT_EQ(settled.has_value(), again.has_value());
    if (!settled) {
        EXPECT_EQ(settled.error().to_string(), again.error().to_string());
        return "error: " + settled.error().to_string();
    }
    // settle fills in the listed mailbox in place, so the same object that held bare NIDs now
    // holds the summaries.
    return describe(listed->mailbox);
}

struct Damage {
    const char* what;
    std::function<void(MiniStore&)> change;
};

// Crosses 12 stores, 6 passes and both subject settings, 144 comparisons in all, each against the
// full load of the same store.
TEST(DeferredLoad, SettlesAsTheFullLoadWhateverThePassOpened) {
    const std::vector<Damage> damages = {
        {"sound", [](MiniStore&) {}},
        {"subject of another type",
         [](MiniStore& s) { s.pc(message_of(kInbox, 1), kInbox, {prop_heap(0x0037, 0x001E, {'a'})}); }},
        {"size of another type",
         [](MiniStore& s) { s.pc(message_of(kMany, 7), kMany, {prop_heap(0x0E08, 0x0014, le64(1))}); }},
        {"creation time of another type", [](MiniStore& s) { s.pc(message_of(kMany, 39), kMany, {prop_long(0x3007, 1)}); }},
        {"damaged outside the IPM subtree",
         [](MiniStore& s) { s.pc(message_of(kOther, 2), kOther, {prop_heap(0x0E08, 0x0014, le64(1))}); }},
        {"two damaged, the later one in the load's order first in the pass's",
         [](MiniStore& s) {
             // The two damages sit in different folders and properties, so reporting the wrong one
             // can show in the error text. The backwards pass is the one that reaches this message
             // before the Inbox's.
             s.pc(message_of(kMany, 3), kMany, {prop_heap(0x0037, 0x001E, {'b'})});
             s.pc(message_of(kInbox, 0), kInbox, {prop_heap(0x0E08, 0x0014, le64(1))});
         }},
        {"a heap that is no heap", [](MiniStore& s) { s.nodes[message_of(kMany, 20)].blocks = {std::vector<uint8_t>(64, 0xEE)}; }},
        {"a table where a message should be", [](MiniStore& s) { s.tc(message_of(kMany, 11), {}, {}); }},
        {"a damaged message before an unlisted one",
         [](MiniStore& s) {
             // Two faults of different kinds: a message that cannot be summarized, and 0x2A4, a
             // message node that no contents table lists. The deferred load must report the one
             // the full load meets first.
             s.pc(message_of(kMany, 30), kMany, {prop_heap(0x0E08, 0x0014, le64(1))});
             s.pc(0x2A4, 0x122, {prop_text(0x0037, "unlisted")});
         }},
        {"a damaged message before one listed twice",
         [](MiniStore& s) {
             s.pc(message_of(kInbox, 1), kInbox, {prop_long(0x3007, 1)});
             // The second row names a message the Inbox lists too, so two folders claim it.
             contents(s, kMany, {message_of(kMany, 0), message_of(kInbox, 0)});
         }},
        {"a listed message missing", [](MiniStore& s) { s.nodes.erase(message_of(kMany, 5)); }},
        {"an unlisted message alone", [](MiniStore& s) { s.pc(0x2A4, 0x122, {prop_text(0x0037, "unlisted")}); }},
    };
    const auto all = [](const std::vector<std::pair<NodeId, bool>>& listed) {
        std::vector<NodeId> out;
        for (const auto& [nid, in_ipm] : listed) out.push_back(nid);
        return out;
    };
    const std::vector<Pass> passes = {
        {"none", [](const auto&) { return std::vector<NodeId>{}; }},
        {"every message, in order", all},
        {"every message, backwards",
         [&](const auto& listed) {
             std::vector<NodeId> out = all(listed);
             std::reverse(out.begin(), out.end());
             return out;
         }},
        {"every message, read whole", all, Opening::whole},
        {"the IPM subtree's, read whole",
         [](const auto& listed) {
             std::vector<NodeId> out;
             for (const auto& [nid, in_ipm] : listed) {
                 // In the sound store this opens 42 of the 45 messages and leaves kOther's three
                 // to the settle.
                 if (in_ipm) out.push_back(nid);
             }
             return out;
         },
         Opening::whole},
        {"every other one, twice each",
         [](const auto& listed) {
             std::vector<NodeId> out;
             // Of the sound store's 45 messages this opens 23, at positions 0, 2 and so on to 44,
             // each twice, and leaves 22 unrecorded.
             for (size_t i = 0; i < listed.size(); i += 2) out.insert(out.end(), 2, listed[i].first);
             return out;
         }},
    };
    for (const Damage& d : damages) {
        // A fresh store for each damage, so that changes do not add up.
        MiniStore s = store();
        d.change(s);
        for (const bool keep_subjects : {true, false}) {
            const std::string want = full_load(s, keep_subjects);
            // Checks the reference itself, since two loads that fail alike would otherwise agree
            // on a sound store, and two that overlook the damage would agree on a damaged one.
            if (std::string_view(d.what) == "sound") {
                EXPECT_TRUE(want.starts_with("Mini 0x8022\n")) << want;
                EXPECT_EQ(want.find("'Re: one'") != std::string::npos, keep_subjects) << want;
            } else {
                // This holds without subjects as well: a subject of the wrong type fails the load
                // even when subjects are not kept.
                EXPECT_TRUE(want.starts_with("error: ")) << d.what << ": " << want;
            }
            for (const Pass& p : passes) {
                SCOPED_TRACE(fmt::format("{}; {}; subjects {}", d.what, p.what, keep_subjects));
                EXPECT_EQ(deferred_load(s, keep_subjects, p), want);
            }
        }
    }
}

// The pass's records stand for the summaries the settle would read: a
// record the pass made of a message, even one that disagrees with the file,
// is what the settled mailbox holds, and a failure recorded sends the settle
// to the full load, whose outcome (here: loaded) decides.
TEST(DeferredLoad, RecordsStandAndAFailureRecordedIsDecidedByTheFullLoad) {
    const MiniStore s = store();
    auto file = s.open();
    ASSERT_TRUE(file.has_value());
    {
        auto listed = list_mailbox(*file);
        ASSERT_TRUE(listed.has_value());
        // Date 5, size 6 and this subject are not what the file holds, so finding them after the
        // settle proves that the record was used and the message not read over it.
        MessageSummary made{message_of(kInbox, 0), 5, 6, true, "made"};
        listed->checks.record(made.nid, made);
        listed->checks.record(made.nid, listed_only(made.nid));  // the first record stands
        listed->checks.record(0x7FFFE4, listed_only(0x7FFFE4));  // not listed: ignored
        // Three calls, one record: the repeat and the unlisted NID add nothing.
        EXPECT_EQ(listed->checks.recorded(), 1u);
        ASSERT_TRUE(listed->checks.settle(*file, listed->mailbox).has_value());
        EXPECT_NE(describe(listed->mailbox).find("0x" + fmt::format("{:X}", made.nid) + " 5 6 true 'made'"),
                  std::string::npos)
            << describe(listed->mailbox);
        // Once settled, a record is a caller's fault.
        EXPECT_THROW(listed->checks.record(made.nid, made), InternalFault);
    }
    {
        // Needs a new listing, because the first one is settled and takes no more records.
        auto listed = list_mailbox(*file);
        ASSERT_TRUE(listed.has_value());
        // The file is sound and the failure invented. A settle that simply returned the recorded
        // error would fail a store that loads.
        listed->checks.record(message_of(kMany, 1), std::unexpected(SplitError::unusable("made up")));
        EXPECT_TRUE(listed->checks.any_failed());
        ASSERT_TRUE(listed->checks.settle(*file, listed->mailbox).has_value());
        // The other summaries, and that of the message recorded as failed, must all be the full
        // load's.
        EXPECT_EQ(describe(listed->mailbox), full_load(s, true));
    }
}

}  // namespace
}  // namespace kelvane
