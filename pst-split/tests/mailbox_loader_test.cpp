// The mailbox loader and its folder walk over small stores built node by
// node: summaries, child order, search folders, and every loader error with
// its exact text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../pst-format/tests/messaging/mini_store.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"

namespace kelvane {
namespace {

using testing::MiniRow;
using testing::MiniStore;
using testing::prop_heap;
using testing::prop_inline;
using testing::prop_long;
using testing::prop_text;

constexpr uint32_t kInbox = 0x8062;

// The NIDs the mini store's Inbox lists.
uint32_t inbox_message(uint32_t i) { return ((0x10000 + (kInbox >> 5) * 64 + i) << 5) | 0x04; }

std::vector<uint8_t> le64(uint64_t v) { return testing::le_bytes(v, 8); }

void plain_message(MiniStore& s, uint32_t nid, uint32_t parent, std::string_view subject) {
    s.pc(nid, parent, {prop_text(0x0037, subject)});
}

// The mini store with its two Inbox messages present.
MiniStore store() {
    MiniStore s = testing::mini_store();
    plain_message(s, inbox_message(0), kInbox, "one");
    plain_message(s, inbox_message(1), kInbox, "two");
    return s;
}

// Folders directly below the root, beside the IPM subtree: the root's
// hierarchy table lists "Top" and these.
void root_children(MiniStore& s, const std::vector<std::pair<uint32_t, std::string>>& extra) {
    std::vector<std::pair<uint32_t, std::string>> children = {{0x8022, "Top"}};
    children.insert(children.end(), extra.begin(), extra.end());
    std::vector<MiniRow> rows;
    for (const auto& [nid, name] : children) rows.push_back({nid, {{0x3001001F, testing::utf16(name)}}});
    s.tc(0x12D, {0x3001001F}, rows);
}

// A folder with contents rows `messages` and hierarchy rows `children`.
void folder(MiniStore& s, uint32_t nid, uint32_t parent, std::string_view name, const std::vector<uint32_t>& messages,
            const std::vector<uint32_t>& children = {}) {
    s.pc(nid, parent, {prop_text(0x3001, name), prop_long(0x3602, int32_t(messages.size())), prop_long(0x3603, 0),
                       testing::prop_bool(0x360A, !children.empty())});
    std::vector<MiniRow> rows;
    for (uint32_t m : messages) rows.push_back({m, {}});
    s.tc((nid & ~0x1Fu) | 0x0E, {}, rows);
    rows.clear();
    for (uint32_t c : children) rows.push_back({c, {}});
    s.tc((nid & ~0x1Fu) | 0x0D, {}, rows);
}

SplitResult<Mailbox> load(const MiniStore& s, const MailboxLoadOptions& options = {}) {
    auto file = s.open();
    EXPECT_TRUE(file.has_value()) << file.error().to_string();
    return load_mailbox(*file, options);
}

TEST(MailboxLoader, LoadsTreeAndSummaries) {
    MiniStore s = store();
    // Delivery time 0 gives way to the submit time; a wrongly typed creation
    // time is then never read. U+0001 and the character after it are dropped.
    s.pc(inbox_message(0), kInbox,
         {prop_heap(0x0E06, 0x0040, le64(0)), prop_heap(0x0039, 0x0040, le64(0x01D0000000000001)),
          prop_long(0x3007, 5), prop_long(0x0E08, 1234), prop_long(0x0E07, 3),
          prop_text(0x0037, "\x01\x04RE: hello")});
    s.pc(inbox_message(1), kInbox,
         {prop_heap(0x3007, 0x0040, le64(77)), prop_long(0x0E08, -5), prop_long(0x0E07, 2),
          prop_heap(0x0037, 0x001F, {'a', 0, 'b', 0, 'c'})});
    // Below the root: a search folder whose contents table lists a folder
    // (never read), and a normal folder with children of equal and
    // differently cased names.
    root_children(s, {{0x8043, "Search"}, {0x8082, "Other"}});
    folder(s, 0x8043, 0x122, "Search", {0x8082});
    folder(s, 0x8082, 0x122, "Other", {0x200004}, {0x80C2, 0x80A2, 0x80E2, 0x8102, 0x8124, 0x8142});
    plain_message(s, 0x200004, 0x8082, "outside");
    folder(s, 0x80C2, 0x8082, "a", {});
    folder(s, 0x80A2, 0x8082, "a", {});
    folder(s, 0x80E2, 0x8082, "Z", {});
    folder(s, 0x8102, 0x8082, "\xC3\x89t\xC3\xA9", {});
    folder(s, 0x8142, 0x8082, "", {});  // 0x8124 (a message NID) is skipped

    auto mailbox = load(s);
    ASSERT_TRUE(mailbox.has_value()) << mailbox.error().to_string();
    EXPECT_EQ(mailbox->store_name, "Mini");
    EXPECT_EQ(mailbox->ipm_subtree_nid, 0x8022u);
    const MailboxFolder& root = mailbox->root_folder;
    EXPECT_EQ(root.nid, 0x122u);
    ASSERT_EQ(root.children.size(), 3u);  // by name bytes: "Other", "Search", "Top"
    EXPECT_EQ(root.children[0].nid, 0x8082u);
    EXPECT_EQ(root.children[1].nid, 0x8043u);
    EXPECT_TRUE(root.children[1].is_search_folder);
    EXPECT_TRUE(root.children[1].messages.empty());
    std::vector<NodeId> order;
    for (const auto& c : root.children[0].children) order.push_back(c.nid);
    EXPECT_EQ(order, (std::vector<NodeId>{0x8142, 0x80E2, 0x80A2, 0x80C2, 0x8102}));

    const auto& inbox = root.children[2].children.at(0);
    ASSERT_EQ(inbox.messages.size(), 2u);
    EXPECT_EQ(inbox.messages[0], (MessageSummary{inbox_message(0), 0x01D0000000000001, 1234, true, "RE: hello"}));
    EXPECT_EQ(inbox.messages[1], (MessageSummary{inbox_message(1), 77, 0, false, "ab"}));

    const auto listed = list_mailbox_messages(*mailbox);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].folder_path, "//Other");
    EXPECT_FALSE(listed[0].in_ipm_subtree);
    EXPECT_EQ(listed[1].folder_path, "/Inbox");
    EXPECT_TRUE(listed[1].in_ipm_subtree);
    EXPECT_EQ(count_folders(root), 10u);
}

// A load that keeps subjects gives every summary its subject, the empty text
// for a message without one; a load that keeps none gives summaries that hold
// none, and are otherwise the same.
TEST(MailboxLoader, SummariesSayWhetherTheyHoldTheSubject) {
    MiniStore s = testing::mini_store();
    s.pc(inbox_message(0), kInbox, {prop_long(0x0E07, 1)});
    plain_message(s, inbox_message(1), kInbox, "two");
    MailboxLoadOptions no_subjects;
    no_subjects.keep_subjects = false;
    const auto whole = load(s);
    const auto light = load(s, no_subjects);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    ASSERT_TRUE(light.has_value()) << light.error().to_string();
    const auto kept = list_mailbox_messages(*whole);
    const auto left_out = list_mailbox_messages(*light);
    ASSERT_EQ(kept.size(), 2u);
    ASSERT_EQ(left_out.size(), 2u);
    EXPECT_EQ(*kept[0].message, (MessageSummary{inbox_message(0), std::nullopt, 0, true, ""}));
    EXPECT_EQ(*kept[1].message, (MessageSummary{inbox_message(1), std::nullopt, 0, false, "two"}));
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_FALSE(left_out[i].message->subject.has_value()) << i;
        MessageSummary without = *kept[i].message;
        without.subject.reset();
        EXPECT_EQ(*left_out[i].message, without);
    }
}

TEST(MailboxLoader, SubjectMarker) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x01", ""},          {"\x01" "a", ""},  {"\x01\x04RE: x", "RE: x"},
        {"\x01\xE4\xB8\xAD" "ab", "ab"}, {"\x01\xF0\x9F\x93\xA7z", "z"}, {"a\x01" "b", "a\x01" "b"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_subject_marker(in), out) << in;
    // Lossy decoding first: an odd last byte is dropped, an unpaired
    // surrogate becomes U+FFFD, a NUL stays.
    EXPECT_EQ(take_subject_without_marker({'a', 0, 0, 0, 0x00, 0xD8, 'b', 0, 'c'}), std::string("a\0\xEF\xBF\xBD" "b", 6));
    // Decoded and cut where the value lies: the same texts, a marker before
    // a character of one to four bytes of UTF-8 included.
    const std::vector<std::vector<uint8_t>> raw = {
        {},
        {0x01, 0},
        {0x01, 0, 0x04, 0, 'R', 0, 'E', 0},
        {0x01, 0, 0x2D, 0x4E, 'a', 0},
        {0x01, 0, 0x3D, 0xD8, 0xE7, 0xDC, 'z', 0},
        {0x01, 0, 0x00, 0xD8, 'b', 0},
        {'a', 0, 0x01, 0, 'b', 0, 'c'},
    };
    for (const auto& bytes : raw) EXPECT_EQ(subject_without_marker(bytes), take_subject_without_marker(bytes));
}

struct ErrorCase {
    const char* what;
    std::function<void(MiniStore&)> change;
    const char* code;
    std::string message;
    bool inside_message = false;  // the failure lies inside a message's own properties
};

std::string in_node(uint32_t nid, FormatError e) { return FormatError::in_node(nid, std::move(e)).to_string(); }

TEST(MailboxLoader, Errors) {
    // A chain of folders below the root: 0x8082 at depth 1, each the parent
    // of the next.
    auto chain = [](MiniStore& s, int levels) {
        root_children(s, {{0x8082, "f"}});
        for (int i = 0; i < levels; ++i) {
            const uint32_t nid = 0x8082 + 0x20 * i;
            folder(s, nid, i == 0 ? 0x122 : nid - 0x20, "f", {},
                   i + 1 < levels ? std::vector<uint32_t>{nid + 0x20} : std::vector<uint32_t>{});
        }
    };
    const std::vector<ErrorCase> cases = {
        {"unlisted message", [](MiniStore& s) { plain_message(s, 0x2A4, 0x122, "x"); }, "PST-S002",
         "1 message(s) are not listed by any folder (first: 0x2A4); repair the file first"},
        {"three unlisted messages",
         [](MiniStore& s) {
             for (uint32_t nid : {0x2A4u, 0x204u, 0x3E4u}) plain_message(s, nid, 0x122, "x");
         },
         "PST-S002", "3 message(s) are not listed by any folder (first: 0x204); repair the file first"},
        {"listed by two folders",
         [](MiniStore& s) {
             root_children(s, {{0x8082, "Other"}});
             folder(s, 0x8082, 0x122, "Other", {inbox_message(1)});
             plain_message(s, 0x2A4, 0x122, "unlisted too");  // never reached
         },
         "PST-S003", "message 0x" + fmt::format("{:X}", inbox_message(1)) + " is listed by folders 0x8062 and 0x8082"},
        {"contents table lists a folder",
         [](MiniStore& s) {
             root_children(s, {{0x8082, "Other"}});
             folder(s, 0x8082, 0x122, "Other", {0x80A2});
         },
         "PST-S001", "source not usable for a split: contents table of folder 0x8082 lists 0x80A2, not a message"},
        {"contents table lists an associated message",
         [](MiniStore& s) {
             root_children(s, {{0x8082, "Other"}});
             folder(s, 0x8082, 0x122, "Other", {0x200008});
         },
         "PST-S001", "source not usable for a split: contents table of folder 0x8082 lists 0x200008, not a message"},
        {"hierarchy lists the root",
         [](MiniStore& s) {
             root_children(s, {{0x8082, "Other"}});
             folder(s, 0x8082, 0x122, "Other", {}, {0x122});
         },
         "PST-S001", "source not usable for a split: folder 0x122 nested too deeply or reached twice"},
        {"folder listed by two folders",
         [](MiniStore& s) {
             root_children(s, {{0x8082, "Other"}, {0x80A2, "Second"}});
             folder(s, 0x8082, 0x122, "Other", {});
             folder(s, 0x80A2, 0x122, "Second", {}, {0x8082});
         },
         "PST-S001", "source not usable for a split: folder 0x8082 nested too deeply or reached twice"},
        {"65 levels below the root", [&](MiniStore& s) { chain(s, 65); }, "PST-S001",
         "source not usable for a split: folder 0x" + fmt::format("{:X}", 0x8082 + 0x20 * 64) +
             " nested too deeply or reached twice"},
        {"listed message missing",
         [](MiniStore& s) { s.nodes.erase(inbox_message(1)); }, "PST-M001",
         in_node(inbox_message(1), FormatError::node_not_found(inbox_message(1), "message"))},
        {"subfolder missing",
         [](MiniStore& s) {
             root_children(s, {{0x8082, "Other"}});
             s.tc(0x808D, {}, {{0x80A2, {}}});
             folder(s, 0x8082, 0x122, "Other", {}, {0x80A2});
         },
         "PST-M001", in_node(0x80A2, FormatError::node_not_found(0x80A2, "folder"))},
        {"subject of another type",
         [](MiniStore& s) { s.pc(inbox_message(0), kInbox, {prop_heap(0x0037, 0x001E, {'a'})}); }, "PST-M003",
         FormatError::bad_property(inbox_message(0), 0x0037, "type 0x001E, expected 0x001F").to_string(), true},
        {"size of another type",
         [](MiniStore& s) { s.pc(inbox_message(0), kInbox, {prop_heap(0x0E08, 0x0014, le64(1))}); }, "PST-M003",
         FormatError::bad_property(inbox_message(0), 0x0E08, "type 0x0014, expected 0x0003").to_string(), true},
        {"creation time of another type, read",
         [](MiniStore& s) { s.pc(inbox_message(0), kInbox, {prop_long(0x3007, 1)}); }, "PST-M003",
         FormatError::bad_property(inbox_message(0), 0x3007, "type 0x0003, expected 0x0040").to_string(), true},
        {"password", [](MiniStore& s) {
             auto props = testing::mini_store_props();
             props.back() = prop_long(0x67FF, 0x1234);
             s.pc(0x21, 0, props);
         }, "PST-M008", FormatError::password_protected().to_string()},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        MiniStore s = store();
        c.change(s);
        auto mailbox = load(s);
        ASSERT_FALSE(mailbox.has_value());
        EXPECT_STREQ(mailbox.error().code(), c.code);
        EXPECT_EQ(mailbox.error().to_string(), c.message);
        // A load that keeps no subjects checks them all the same.
        MailboxLoadOptions no_subjects;
        no_subjects.keep_subjects = false;
        auto light = load(s, no_subjects);
        ASSERT_FALSE(light.has_value());
        EXPECT_EQ(light.error().to_string(), c.message);
        // A load that reads no summaries fails the same way wherever the
        // failure does not lie inside a message that is found.
        MailboxLoadOptions listed_only;
        listed_only.read_summaries = false;
        auto listed = load(s, listed_only);
        if (c.inside_message) {
            EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
        } else {
            ASSERT_FALSE(listed.has_value());
            EXPECT_EQ(listed.error().to_string(), c.message);
        }
    }

    // 64 levels below the root load.
    MiniStore s = store();
    chain(s, 64);
    auto deep = load(s);
    ASSERT_TRUE(deep.has_value()) << deep.error().to_string();
    EXPECT_EQ(count_folders(deep->root_folder), 1 + 2 + 64u);

    // Unlisted associated messages do not count.
    s = store();
    plain_message(s, 0x200008, 0x122, "associated");
    EXPECT_TRUE(load(s).has_value());
}

}  // namespace
}  // namespace kelvane
