// load_mailbox spreads the summaries of a large folder over its pool; the
// folder tree, every summary and the first error must be those of a walk on
// the calling thread alone, also when messages in the middle are damaged.
// Runs under ThreadSanitizer (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"

namespace kelvane {
namespace {

constexpr int kBig = 700;

StorePlan parallel_plan() {
    StorePlan plan;
    plan.name = "Parallel";
    PlanFolder big{"Big", "IPF.Note", {}, {}};
    for (int i = 0; i < kBig; ++i) {
        PlanMessage m;
        m.message_class = "IPM.Note";
        m.subject = i % 5 == 0 ? std::string("\x01\x02Re: reply ") + std::to_string(i) : "Message " + std::to_string(i);
        if (i % 3 != 0) m.delivery_time = 0x01DA000000000000ull + static_cast<uint64_t>(i) * 600000000ull;
        m.read = i % 2 == 0;
        m.text_body = std::string(static_cast<size_t>(40 + i % 300), 'x');
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}};
        if (i % 7 == 0) {
            m.attachments.push_back(PlanAttachment{"a" + std::to_string(i) + ".bin",
                                                   std::vector<uint8_t>(static_cast<size_t>(100 + i * 13), uint8_t(i)),
                                                   {}, {}, false});
        }
        big.messages.push_back(std::move(m));
    }
    plan.top_folders.push_back(std::move(big));
    PlanFolder small{"Small", "IPF.Note", {}, {}};
    for (int i = 0; i < 3; ++i) {
        PlanMessage m;
        m.message_class = "IPM.Note";
        m.subject = "small " + std::to_string(i);
        small.messages.push_back(std::move(m));
    }
    plan.top_folders.push_back(std::move(small));
    return plan;
}

const std::vector<uint8_t>& parallel_image() {
    static const std::vector<uint8_t> image = [] {
        auto built = build_store_image(parallel_plan());
        if (!built) throw std::runtime_error(built.error().to_string());
        return std::move(*built);
    }();
    return image;
}

// Every folder's name and summaries, depth first.
void flatten(const MailboxFolder& folder, std::vector<std::string>& names, std::vector<MessageSummary>& messages) {
    names.push_back(folder.name);
    messages.insert(messages.end(), folder.messages.begin(), folder.messages.end());
    for (const MailboxFolder& child : folder.children) flatten(child, names, messages);
}

struct Outcome {
    std::string error;  // empty when loaded
    std::vector<std::string> names;
    std::vector<MessageSummary> messages;
};

Outcome pooled(const std::vector<uint8_t>& image) {
    auto file = open_pst(std::vector<uint8_t>(image), standard_reader_limits());
    if (!file) return {file.error().to_string(), {}, {}};
    EXPECT_TRUE(file->byte_source.concurrent_reads());
    auto mailbox = load_mailbox(*file);
    Outcome out;
    if (!mailbox) {
        out.error = mailbox.error().to_string();
        return out;
    }
    flatten(mailbox->root_folder, out.names, out.messages);
    return out;
}

// The same steps as load_mailbox, without a pool.
Outcome serial(const std::vector<uint8_t>& image) {
    auto file = open_pst(std::vector<uint8_t>(image), standard_reader_limits());
    if (!file) return {file.error().to_string(), {}, {}};
    auto store = open_message_store(*file);
    if (!store) return {store.error().to_string(), {}, {}};
    FolderWalkState state(*file);
    auto root = walk_folder(state, 0x122, 0);
    Outcome out;
    if (!root) {
        out.error = root.error().to_string();
        return out;
    }
    flatten(*root, out.names, out.messages);
    return out;
}

// The NIDs of the Big folder's messages, in contents-table order.
std::vector<NodeId> big_messages() {
    const Outcome sound = serial(parallel_image());
    std::vector<NodeId> nids;
    for (const MessageSummary& m : sound.messages) {
        if (m.subject.value().rfind("small", 0) != 0) nids.push_back(m.nid);
    }
    return nids;
}

// A byte of the block under `bid` flipped, so that its CRC fails.
void damage_block(std::vector<uint8_t>& image, const PstFile& file, BlockId bid) {
    const BlockEntry* block = find_block(file, bid);
    ASSERT_NE(block, nullptr);
    image[block->ib + block->cb / 2] ^= 0x5A;
}

TEST(MailboxParallel, SameTreeAndSummariesAsTheCallingThreadAlone) {
    const Outcome a = pooled(parallel_image());
    const Outcome b = serial(parallel_image());
    ASSERT_EQ(a.error, "");
    ASSERT_EQ(b.error, "");
    EXPECT_EQ(a.names, b.names);
    ASSERT_EQ(a.messages.size(), static_cast<size_t>(kBig + 3));
    EXPECT_EQ(a.messages, b.messages);
    // The subjects lose their marker, the three small messages stay last.
    EXPECT_EQ(a.messages[5].subject, "Re: reply 5");
    EXPECT_EQ(a.messages.back().subject, "small 2");
}

TEST(MailboxParallel, SameFirstErrorWhenMessagesAreDamaged) {
    const std::vector<NodeId> nids = big_messages();
    ASSERT_EQ(nids.size(), static_cast<size_t>(kBig));
    auto file = open_pst(std::vector<uint8_t>(parallel_image()), standard_reader_limits());
    ASSERT_TRUE(file.has_value());
    // Which message, and whether its data block or its subnode block is hit.
    struct Damage {
        int message;
        bool subnodes;
    };
    const std::vector<std::vector<Damage>> cases = {
        {{400, false}},
        {{399, true}},
        {{1, false}},
        {{kBig - 1, true}},
        {{300, true}, {500, false}},
        {{210, false}, {203, true}},
    };
    for (const auto& damages : cases) {
        std::vector<uint8_t> image = parallel_image();
        for (const Damage& d : damages) {
            const NodeEntry* node = find_node(*file, nids[static_cast<size_t>(d.message)]);
            ASSERT_NE(node, nullptr);
            ASSERT_NE(d.subnodes ? node->bid_sub : node->bid_data, 0u) << d.message;
            damage_block(image, *file, d.subnodes ? node->bid_sub : node->bid_data);
        }
        const Outcome a = pooled(image);
        const Outcome b = serial(image);
        EXPECT_NE(b.error, "") << damages.front().message;
        EXPECT_EQ(a.error, b.error) << damages.front().message;
    }
}

}  // namespace
}  // namespace kelvane
