// verify_split_parts over parts written by the part writer, and the raw
// message digest's stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-split/part_content.hpp"
#include "kelvane/pst-split/split_plan.hpp"
#include "kelvane/pst-split/split_verify.hpp"
#include "split_fixtures.hpp"

namespace kelvane {
namespace {

using testing::LoadedStore;
using testing::load_image;

// A memory image as a byte source the verification reads.
class ImageSource final : public ReadAt {
public:
    explicit ImageSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t len() const override { return bytes_.size(); }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        return read_memory_at(bytes_, offset, destination);
    }

private:
    std::vector<uint8_t> bytes_;
};

std::vector<uint8_t> part_image(const LoadedStore& source, const std::vector<NodeId>& messages, uint8_t crypt = 1) {
    const std::set<NodeId> set = testing::nid_set(messages);
    auto search = collect_search_folder_rows(source.file, source.mailbox);
    PartContent content{source.file, set, standard_reader_limits(),
                        collect_part_folder_counts(source.mailbox, set, *search), "part"};
    PartContentSource nodes(content);
    return testing::write_image(nodes, crypt);
}

struct Written {
    std::vector<ImageSource> images;
    std::vector<const ReadAt*> files;
};

Written written_parts(std::vector<std::vector<uint8_t>> images) {
    Written w;
    w.images.reserve(images.size());
    for (auto& i : images) w.images.emplace_back(std::move(i));
    for (const ImageSource& i : w.images) w.files.push_back(&i);
    return w;
}

TEST(SplitVerify, PartsOfAPlanPass) {
    const LoadedStore source = load_image(testing::build_image(testing::small_split_plan()));
    SplitPolicy policy;
    policy.grouping = Grouping::year;
    auto plan = plan_split(source.mailbox, policy, 104);
    ASSERT_TRUE(plan.has_value());
    std::vector<std::vector<uint8_t>> images;
    // Parts written with another block encoding than the source's still pass:
    // the digest holds decoded data and no block IDs.
    uint8_t crypt = 0;
    for (const PlannedPart& p : plan->parts) images.push_back(part_image(source, p.messages, crypt++ % 3));
    const Written w = written_parts(std::move(images));
    auto verified = verify_split_parts(source.file, source.mailbox, plan->parts, w.files, plan->parts.size());
    ASSERT_TRUE(verified.has_value()) << verified.error().to_string();
    ASSERT_EQ(verified->size(), plan->parts.size());
    uint64_t total = 0;
    for (size_t i = 0; i < verified->size(); ++i) {
        EXPECT_EQ((*verified)[i].label, plan->parts[i].label);
        total += (*verified)[i].messages;
    }
    EXPECT_EQ(total, 15u);

    // The source's digests as the copies took them stand for the source's
    // own, on the calling thread and on workers, every one of them or some;
    // one that is not the source's is caught as a message that differs.
    SourceMessageDigests digests;
    for (const PlannedPart& p : plan->parts) {
        for (const NodeId nid : p.messages) {
            auto digest = raw_message_digest(source.file, nid);
            ASSERT_TRUE(digest.has_value());
            digests.emplace_back(nid, *digest);
        }
    }
    std::sort(digests.begin(), digests.end());
    const SourceMessageDigests some(digests.begin(), digests.begin() + 5);
    for (const unsigned workers : {0u, 4u}) {
        for (const SourceMessageDigests* taken : {&std::as_const(digests), &some}) {
            auto again = verify_split_parts(source.file, source.mailbox, plan->parts, w.files, plan->parts.size(),
                                            workers, 1, *taken);
            EXPECT_TRUE(again.has_value()) << again.error().to_string();
        }
        SourceMessageDigests wrong = digests;
        wrong[7].second[0] ^= 1;
        auto refused = verify_split_parts(source.file, source.mailbox, plan->parts, w.files, plan->parts.size(),
                                          workers, 1, wrong);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().to_string().find(fmt::format("message 0x{:X} differs from the source", wrong[7].first)),
                  std::string::npos)
            << refused.error().to_string();
    }
}

TEST(SplitVerify, EveryProblemIsNamed) {
    const LoadedStore source = load_image(testing::build_image(testing::small_split_plan()));
    const MailboxFolder& inbox = testing::find_folder_named(source.mailbox.root_folder, "Inbox");
    const MailboxFolder& old = testing::find_folder_named(source.mailbox.root_folder, "2020");
    std::vector<NodeId> a, b;  // Inbox and the rest
    for (const MessageSummary& m : inbox.messages) a.push_back(m.nid);
    for (const MessageSummary& m : testing::find_folder_named(source.mailbox.root_folder, "Projects").messages)
        b.push_back(m.nid);
    for (const MessageSummary& m : old.messages) b.push_back(m.nid);
    const NodeId lost = b.back();
    std::vector<NodeId> b_short(b.begin(), b.end() - 1);

    // A copy of the source whose message 4 (two attachments) differs in one
    // byte of its first attachment.
    StorePlan changed_plan = testing::small_split_plan();
    changed_plan.top_folders[0].messages[4].attachments[0].data[100] ^= 1;
    const LoadedStore changed = load_image(testing::build_image(changed_plan));
    // A store with another folder tree and the same message NIDs.
    StorePlan other_plan = testing::small_split_plan();
    other_plan.top_folders[2].name = "Not empty";
    const LoadedStore other = load_image(testing::build_image(other_plan));

    struct Case {
        std::string what;
        std::vector<PlannedPart> parts;
        std::vector<std::vector<uint8_t>> images;
        uint64_t written;
        std::string text;
    };
    std::vector<Case> cases;
    cases.push_back({"written count", {{"A", a, 0}, {"B", b, 0}}, {part_image(source, a)}, 1,
                     "1 parts written for 2 planned"});
    cases.push_back({"unreadable", {{"A", a, 0}, {"B", b, 0}}, {part_image(source, a), std::vector<uint8_t>(600, 7)}, 2,
                     "part B: cannot be opened: PST-H001: "});
    cases.push_back({"tree", {{"A", a, 0}, {"B", b, 0}}, {part_image(other, a), part_image(source, b)}, 2,
                     "part A: folder tree differs from the source"});
    cases.push_back({"one missing", {{"A", a, 0}, {"B", b, 0}}, {part_image(source, a), part_image(source, b_short)}, 2,
                     fmt::format("part B: holds {} messages, {} planned", b.size() - 1, b.size())});
    {
        std::vector<NodeId> swapped = b_short;
        swapped.push_back(a.front());
        cases.push_back({"wrong one", {{"A", a, 0}, {"B", b, 0}}, {part_image(source, a), part_image(source, swapped)}, 2,
                         fmt::format("part B: holds {} messages, {} planned", b.size(), b.size())});
    }
    cases.push_back({"content", {{"A", a, 0}, {"B", b, 0}}, {part_image(changed, a), part_image(source, b)}, 2,
                     fmt::format("part A: message 0x{:X} differs from the source", inbox.messages[4].nid)});
    {
        std::vector<NodeId> twice = b;
        twice.push_back(a.front());
        cases.push_back({"twice", {{"A", a, 0}, {"B", twice, 0}}, {part_image(source, a), part_image(source, twice)}, 2,
                         fmt::format("message 0x{:X} is in parts A and B", a.front())});
    }
    cases.push_back({"coverage", {{"A", a, 0}, {"B", b_short, 0}}, {part_image(source, a), part_image(source, b_short)}, 2,
                     fmt::format("1 source message(s) in no part (first 0x{:X})", lost)});
    for (Case& c : cases) {
        const Written w = written_parts(std::move(c.images));
        auto verified = verify_split_parts(source.file, source.mailbox, c.parts, w.files, c.written);
        ASSERT_FALSE(verified.has_value()) << c.what;
        EXPECT_STREQ(verified.error().code(), "PST-S005") << c.what;
        const std::string message = verified.error().to_string();
        const std::string expected = "reconciliation failed: " + c.text;
        if (c.what == "unreadable") {
            EXPECT_EQ(message.substr(0, expected.size()), expected) << message;
        } else {
            EXPECT_EQ(message, expected) << c.what;
        }
    }
}

std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

Sha256Digest digest_of(const std::vector<uint8_t>& image) {
    auto file = open_pst(image, standard_reader_limits());
    EXPECT_TRUE(file.has_value());
    auto digest = raw_message_digest(*file, 0x200024);
    EXPECT_TRUE(digest.has_value()) << digest.error().to_string();
    return *digest;
}

TEST(SplitVerify, RawDigestFramesEveryLevel) {
    // The stream: length, data, subnode count, then per subnode its NID and
    // its own stream. A subnode without data and subnodes adds its NID and
    // two zero counts.
    std::vector<uint8_t> stream;
    const auto u64 = [&](uint64_t v) { for (int i = 0; i < 8; ++i) stream.push_back(static_cast<uint8_t>(v >> (8 * i))); };
    const auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(v >> (8 * i))); };
    u64(5);
    for (char c : std::string("ab") + "cde") stream.push_back(static_cast<uint8_t>(c));
    u64(1);
    u32(0x3F);
    u64(0);
    u64(0);
    Sha256 sha;
    const Sha256Digest expected = sha.digest(stream);
    const auto image = testing::one_node_image({bytes_of("ab"), bytes_of("cde")}, {SubnodeSpec(0x3F, {})});
    EXPECT_EQ(digest_of(image), expected);
    // The same content in other blocks and another encoding.
    EXPECT_EQ(digest_of(testing::one_node_image({bytes_of("abcde")}, {SubnodeSpec(0x3F, {})}, 0)), expected);

    // A nested subnode and the same bytes flattened give other digests.
    std::vector<SubnodeSpec> nested;
    nested.emplace_back(0x3F, DataChunks{bytes_of("x")}, std::vector<SubnodeSpec>{SubnodeSpec(0x5F, {bytes_of("y")})});
    std::vector<SubnodeSpec> flat;
    flat.emplace_back(0x3F, DataChunks{bytes_of("x")});
    flat.emplace_back(0x5F, DataChunks{bytes_of("y")});
    EXPECT_NE(digest_of(testing::one_node_image({bytes_of("m")}, nested)), digest_of(testing::one_node_image({bytes_of("m")}, flat)));

    auto file = open_pst(image, standard_reader_limits());
    auto missing = raw_message_digest(*file, 0x200044);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "PST-M001: message node 0x200044 not found");
}

}  // namespace
}  // namespace kelvane
