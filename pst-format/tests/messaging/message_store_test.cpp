// Opening the message store: the store node's properties, the password
// refusal, the entry IDs and the lookup by folder names of an OST, over small
// stores built in memory.
#include <gtest/gtest.h>

#include <functional>

#include "kelvane/pst-format/messaging/ipm_lookup.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "mini_store.hpp"

namespace kelvane {
namespace {

using testing::MiniProp;
using testing::MiniStore;
namespace t = kelvane::testing;

// The mini store's node 0x21 with one property replaced (or removed when
// `replacement` is empty, or added when absent).
std::vector<MiniProp> store_props_with(uint16_t id, std::optional<MiniProp> replacement) {
    // Keeps the order of mini_store_props(), with the replacement in the slot of the property it
    // displaces. An empty replacement still sets `replaced`, so a removal leaves nothing for the
    // append below.
    std::vector<MiniProp> props;
    bool replaced = false;
    for (auto& p : t::mini_store_props()) {
        if (p.id == id) {
            replaced = true;
            if (replacement) props.push_back(*replacement);
        } else {
            props.push_back(p);
        }
    }
    // Reached only when no property matched, so the ID does not end up in the list twice. The
    // replacement's own ID is not compared with `id`; callers pass the same number to both.
    if (!replaced && replacement) props.push_back(*replacement);
    return props;
}

// An OST layout: root -> "Root - Mailbox" 0x8102 -> "IPM_SUBTREE" 0x8122,
// which holds "Inbox" 0x8062.
void add_ost_folders(MiniStore& s) {
    // The root is its own parent. Each row pairs a child's node ID with the name shown in the
    // table, while the third argument is the folder's own name; the lookup cases below let the two
    // differ.
    s.folder(0x122, 0x122, "", 0, 0, true, {{0x8102, "Root - Mailbox"}});
    s.folder(0x8102, 0x122, "Root - Mailbox", 0, 0, true, {{0x8122, "IPM_SUBTREE"}});
    s.folder(0x8122, 0x8102, "IPM_SUBTREE", 0, 0, true, {{0x8062, "Inbox"}});
    s.folder(0x8062, 0x8122, "Inbox", 2, 1, false, {});
    // 0x8022 is the folder that the mini store's entry ID names, and 0x802D and 0x802E share its
    // index with other type bits. With them gone, a result of 0x8122 can only come from walking
    // the names.
    s.nodes.erase(0x8022);
    s.nodes.erase(0x802D);
    s.nodes.erase(0x802E);
}

TEST(MessageStore, OpensTheMiniStore) {
    auto file = t::mini_store().open();
    ASSERT_TRUE(file);
    auto store = open_message_store(*file);
    ASSERT_TRUE(store) << store.error().to_string();
    EXPECT_EQ(store->display_name, "Mini");
    EXPECT_EQ(store->ipm_subtree_nid, 0x8022u);
    EXPECT_EQ(store->wastebasket_nid, 0x8062u);
    EXPECT_EQ(store->crypt_method, CryptMethod::none);
    // The list holds the folders below the IPM subtree, not the subtree itself, so the only entry
    // is Inbox.
    ASSERT_EQ(store->folders.size(), 1u);
    EXPECT_EQ(store->folders[0].name, "Inbox");
    EXPECT_EQ(store->folders[0].content_count, 2u);
    EXPECT_EQ(store->folders[0].unread_count, 1u);
    EXPECT_EQ(store->folders[0].nid, 0x8062u);
    EXPECT_TRUE(store->problems.empty());

    // The same content under the other encoding: the properties and tables have to decode
    // correctly before the store can open at all.
    auto cyclic = t::mini_store().open({.crypt = CryptMethod::cyclic});
    ASSERT_TRUE(cyclic);
    auto cyclic_store = open_message_store(*cyclic);
    ASSERT_TRUE(cyclic_store) << cyclic_store.error().to_string();
    EXPECT_EQ(cyclic_store->crypt_method, CryptMethod::cyclic);
}

// Each case changes one mini store and opens it as a PST or an OST. The expected texts fix which
// check speaks first when several could fail, and which checks an OST skips.
TEST(MessageStore, StoreNodeCases) {
    const auto key = t::mini_record_key();
    // One flipped bit in the key is enough to make an entry ID belong to another store. `flagged`
    // has the right length and UID, so only its first flag byte can be at fault.
    auto other_key = key;
    other_key[7] ^= 1;
    auto flagged = t::mini_entry_id(0x8022);
    flagged[0] = 1;
    struct Case {
        const char* what;
        bool ost;
        std::function<void(MiniStore&)> change;
        const char* error;  // nullptr: opens
    };
    // The password value matters only for a PST: 0x1234 in an OST still opens. Its type is checked
    // for both, so a PT_SHORT fails even with the value 0. The value 0x01000000 has only its top
    // byte set, so a test of the low bytes alone would let it through. For an OST, an empty 0x35E0
    // counts as present and fails on its length; only a missing one leads to the lookup by names.
    const Case cases[] = {
        {"no store node", false, [](MiniStore& s) { s.nodes.erase(0x21); },
         "PST-M001: message store node 0x21 not found (in node 0x21)"},
        {"password refused before the record key", false,
         [](MiniStore& s) {
             // Both faults are present at once: a non-zero password and no record key. Getting
             // PST-M008 and not PST-M002 proves that the password is judged first.
             auto props = store_props_with(0x67FF, t::prop_long(0x67FF, 0x1234));
             std::erase_if(props, [](const MiniProp& p) { return p.id == 0x0FF9; });
             s.pc(0x21, 0, props);
         },
         "PST-M008: the PST is password-protected; opening it is refused (MS-PST 2.4.3.3)"},
        {"one non-zero password byte", false,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x67FF, t::prop_long(0x67FF, 0x01000000))); },
         "PST-M008: the PST is password-protected; opening it is refused (MS-PST 2.4.3.3)"},
        {"password in an OST", true,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x67FF, t::prop_long(0x67FF, 0x1234))); }, nullptr},
        {"no password", false, [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x67FF, std::nullopt)); }, nullptr},
        {"password as PT_SHORT", false,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x67FF, t::prop_inline(0x67FF, 0x0002, 0))); },
         "PST-M003: node 0x21: property 0x67FF: type 0x0002, expected 0x0003"},
        {"password as PT_SHORT in an OST", true,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x67FF, t::prop_inline(0x67FF, 0x0002, 0))); },
         "PST-M003: node 0x21: property 0x67FF: type 0x0002, expected 0x0003"},
        {"no record key", false, [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x0FF9, std::nullopt)); },
         "PST-M002: node 0x21: required property 0x0FF9 missing"},
        {"record key of 15 bytes", false,
         [&](MiniStore& s) {
             // Drops the last key byte. The entry IDs still carry the full 16-byte key, yet the
             // error must name the key's own length, so the key is checked before they are
             // compared with it.
             s.pc(0x21, 0, store_props_with(0x0FF9, t::prop_binary(0x0FF9, std::vector<uint8_t>(key.begin(), key.end() - 1))));
         },
         "PST-M003: node 0x21: property 0x0FF9: 15 bytes, expected 16"},
        {"record key with HNID 0", false,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x0FF9, t::prop_hnid(0x0FF9, 0x0102, 0))); },
         "PST-M003: node 0x21: property 0x0FF9: 0 bytes, expected 16"},
        {"display name as PT_STRING8", false,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x3001, t::prop_heap(0x3001, 0x001E, {'M'}))); },
         "PST-M003: node 0x21: property 0x3001: type 0x001E, expected 0x001F"},
        {"no display name", false, [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x3001, std::nullopt)); },
         "PST-M002: node 0x21: required property 0x3001 missing"},
        {"PST without IPM subtree entry ID", false,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x35E0, std::nullopt)); },
         "PST-M002: node 0x21: required property 0x35E0 missing"},
        {"OST with the entry ID but no wastebasket", true,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x35E3, std::nullopt)); },
         "PST-M002: node 0x21: required property 0x35E3 missing"},
        {"OST with an empty IPM subtree entry ID", true,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x35E0, t::prop_binary(0x35E0, {}))); },
         "PST-M004: entry ID in property 0x35E0: 0 bytes, expected 24"},
        {"entry ID as PT_LONG", false,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x35E7, t::prop_long(0x35E7, 1))); },
         "PST-M003: node 0x21: property 0x35E7: type 0x0003, expected 0x0102"},
        {"entry ID with a flag byte, wrong length checked first", false,
         [&](MiniStore& s) {
             // 24 bytes plus one gives 25, with the flag byte set as well; the length error must
             // win.
             auto e = flagged;
             e.push_back(0);
             s.pc(0x21, 0, store_props_with(0x35E0, t::prop_binary(0x35E0, e)));
         },
         "PST-M004: entry ID in property 0x35E0: 25 bytes, expected 24"},
        {"entry ID with a flag byte", false,
         [&](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x35E0, t::prop_binary(0x35E0, flagged))); },
         "PST-M004: entry ID in property 0x35E0: flag bytes are not zero"},
        {"wastebasket of another store", false,
         [&](MiniStore& s) {
             // The node ID 0x8062 is the right one, so only the UID can cause the refusal. The IPM
             // subtree's entry ID stays valid, which lets parsing get as far as 0x35E3.
             s.pc(0x21, 0, store_props_with(0x35E3, t::prop_binary(0x35E3, t::mini_entry_id(0x8062, other_key))));
         },
         "PST-M004: entry ID in property 0x35E3: provider UID does not match this PST's record key"},
        {"finder naming no node", false,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x35E7, t::prop_binary(0x35E7, t::mini_entry_id(0x9999)))); },
         nullptr},
        {"IPM subtree that is no folder", false,
         [](MiniStore& s) { s.pc(0x21, 0, store_props_with(0x35E0, t::prop_binary(0x35E0, t::mini_entry_id(0x8024)))); },
         "PST-M005: node 0x8024: NID type 0x04 is not a folder"},
        {"OST found by folder names", true,
         [](MiniStore& s) {
             // Removing the entry ID sends an OST down the name path, and the added folders give
             // that path something to find. Inbox keeps its node ID, so the shared checks in the
             // loop hold here too.
             s.pc(0x21, 0, store_props_with(0x35E0, std::nullopt));
             add_ost_folders(s);
         },
         nullptr},
    };
    for (const auto& c : cases) {
        // A fresh store for each case, since the changes erase and overwrite nodes in place.
        MiniStore s = t::mini_store();
        c.change(s);
        auto file = s.open({.ost = c.ost});
        ASSERT_TRUE(file) << c.what << ": " << file.error().to_string();
        auto store = open_message_store(*file);
        if (c.error) {
            ASSERT_FALSE(store) << c.what;
            EXPECT_EQ(store.error().to_string(), c.error) << c.what;
        } else {
            ASSERT_TRUE(store) << c.what << ": " << store.error().to_string();
            // Every case that opens must end at the same single Inbox, whichever way the subtree
            // was found.
            ASSERT_EQ(store->folders.size(), 1u) << c.what;
            EXPECT_EQ(store->folders[0].name, "Inbox") << c.what;
        }
    }
}

// Once 0x35E0 is missing from an OST, the remaining entry IDs play no part: 0x35E3 is absent and
// 0x35E7 is malformed, and the store still opens.
TEST(MessageStore, OstFallbackIgnoresTheOtherEntryIds) {
    MiniStore s = t::mini_store();
    auto props = store_props_with(0x35E0, std::nullopt);
    std::erase_if(props, [](const MiniProp& p) { return p.id == 0x35E3; });
    props.push_back(t::prop_binary(0x35E7, {1, 2, 3}));  // malformed, never read
    // The size tells the two apart: the 24-byte original goes and the 3-byte one just added stays.
    // Erasing by ID alone would remove both.
    std::erase_if(props, [](const MiniProp& p) { return p.id == 0x35E7 && p.bytes.size() == 24; });
    s.pc(0x21, 0, props);
    add_ost_folders(s);
    auto file = s.open({.ost = true});
    ASSERT_TRUE(file);
    auto store = open_message_store(*file);
    ASSERT_TRUE(store) << store.error().to_string();
    // The subtree comes from the names, and the wastebasket stays 0 because its entry ID is not
    // consulted on this path.
    EXPECT_EQ(store->ipm_subtree_nid, 0x8122u);
    EXPECT_EQ(store->wastebasket_nid, 0u);
    // The same store as a PST is never looked up by names.
    auto pst = s.open();
    // Only the `ost` option differs from the open above, so the missing property is an error for a
    // PST where an OST falls back.
    EXPECT_EQ(open_message_store(*pst).error().to_string(), "PST-M002: node 0x21: required property 0x35E0 missing");
}

// Calls the lookup directly, so the entry ID still in node 0x21 has no influence. Each of the two
// steps, root to mailbox and mailbox to subtree, needs exactly one match; the error names the
// folder searched and the number found.
TEST(IpmLookup, Cases) {
    struct Case {
        const char* what;
        std::function<void(MiniStore&)> change;
        const char* error;  // nullptr: finds 0x8122
    };
    // A missing or empty hierarchy table counts as zero matches, not as a separate error. The
    // search also goes on after a match: the missing sibling 0x81E2 must be reported although
    // 0x8102 already fits.
    const Case cases[] = {
        {"found", [](MiniStore&) {}, nullptr},
        {"root without hierarchy table", [](MiniStore& s) { s.nodes.erase(0x12D); },
         "PST-M005: node 0x122: OST without store entry IDs: 0 folders named Root - Mailbox (expected one)"},
        {"empty root hierarchy table", [](MiniStore& s) { s.tc(0x12D, {}, {}); },
         "PST-M005: node 0x122: OST without store entry IDs: 0 folders named Root - Mailbox (expected one)"},
        {"two mailboxes",
         [](MiniStore& s) {
             s.folder(0x122, 0x122, "", 0, 0, true, {{0x8102, "Root - Mailbox"}, {0x8142, "Root - Mailbox"}});
             s.folder(0x8142, 0x122, "Root - Mailbox", 0, 0, false, {});
         },
         "PST-M005: node 0x122: OST without store entry IDs: 2 folders named Root - Mailbox (expected one)"},
        {"names compared byte for byte",
         [](MiniStore& s) {
             // The folders' own names differ from the wanted one by case, by a trailing blank and
             // by a lost blank. None may count, so the result is 0 matches and not 1 or 3.
             s.folder(0x122, 0x122, "", 0, 0, true, {{0x8102, "x"}, {0x8142, "x"}, {0x8162, "x"}});
             s.folder(0x8102, 0x122, "root - mailbox", 0, 0, true, {{0x8122, "IPM_SUBTREE"}});
             s.folder(0x8142, 0x122, "Root - Mailbox ", 0, 0, false, {});
             s.folder(0x8162, 0x122, "Root -Mailbox", 0, 0, false, {});
         },
         "PST-M005: node 0x122: OST without store entry IDs: 0 folders named Root - Mailbox (expected one)"},
        {"a missing sibling after the match",
         [](MiniStore& s) { s.folder(0x122, 0x122, "", 0, 0, true, {{0x8102, ""}, {0x81E2, ""}}); },
         "PST-M001: folder node 0x81E2 not found (in node 0x81E2)"},
        {"a sibling without a name before the match",
         [](MiniStore& s) {
             // The row for 0x81E2 exists and so does its node, but the node has only a count
             // property. The failure on 0x3001 shows that names are read from the folder nodes,
             // not from the table rows.
             s.folder(0x122, 0x122, "", 0, 0, true, {{0x81E2, ""}, {0x8102, ""}});
             s.pc(0x81E2, 0x122, {t::prop_long(0x3602, 0)});
         },
         "PST-M002: node 0x81E2: required property 0x3001 missing"},
        {"no IPM_SUBTREE below the mailbox",
         [](MiniStore& s) { s.folder(0x8102, 0x122, "Root - Mailbox", 0, 0, true, {{0x8062, "Inbox"}}); },
         "PST-M005: node 0x8102: OST without store entry IDs: 0 folders named IPM_SUBTREE (expected one)"},
        {"a row of any node type is opened as a folder",
         [](MiniStore& s) {
             // The low five bits of 0x8124 are 0x04, not the folder type 0x02. The lookup accepts
             // it all the same; the folder type is enforced when the whole store is opened, as the
             // 0x8024 case above shows.
             s.folder(0x8102, 0x122, "Root - Mailbox", 0, 0, true, {{0x8124, "IPM_SUBTREE"}});
             s.pc(0x8124, 0x8102, {t::prop_text(0x3001, "IPM_SUBTREE")});
         },
         "found 0x8124"},
    };
    for (const auto& c : cases) {
        MiniStore s = t::mini_store();
        // The OST layout must come first, because the changes overwrite or erase parts of it.
        add_ost_folders(s);
        c.change(s);
        auto file = s.open({.ost = true});
        ASSERT_TRUE(file);
        auto nid = find_ipm_subtree_by_name(*file);
        if (!c.error) {
            ASSERT_TRUE(nid) << c.what << ": " << nid.error().to_string();
            EXPECT_EQ(*nid, 0x8122u);
        } else if (std::string_view(c.error).starts_with("found")) {
            ASSERT_TRUE(nid) << c.what << ": " << nid.error().to_string();
            EXPECT_EQ(*nid, 0x8124u);
        } else {
            ASSERT_FALSE(nid) << c.what;
            EXPECT_EQ(nid.error().to_string(), c.error) << c.what;
        }
    }
}

}  // namespace
}  // namespace kelvane
