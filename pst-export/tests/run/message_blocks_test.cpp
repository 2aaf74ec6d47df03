// The blocks of a message held before its conversion, over a built store
// whose messages lie side by side (plain ones, one with an attachment large
// enough for a data tree of several blocks, one with three attachments):
// the hold reads each byte once, only the slots it holds (nothing of the
// message's neighbours), the blocks that lie together in one read, and the
// conversion then reads nothing more; held or not, or
// held only in part for want of room, the message converts to the same MIME
// text; and over a memory image nothing is held.
#include "run/message_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-export/message/read_export_message.hpp"
#include "kelvane/pst-export/mime/mime_writer.hpp"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/ndb/pst_source.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

// A memory image read as a file is: with read-ahead, every read recorded.
class RecordingSource final : public ReadAt {
public:
    explicit RecordingSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t len() const override { return bytes_.size(); }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        const std::lock_guard lock(mutex_);
        reads_.emplace_back(offset, destination.size());
        return read_memory_at(bytes_, offset, destination);
    }
    bool read_ahead() const override { return true; }

    std::vector<std::pair<uint64_t, uint64_t>> take() const {
        const std::lock_guard lock(mutex_);
        return std::exchange(reads_, {});
    }

private:
    std::vector<uint8_t> bytes_;
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<uint64_t, uint64_t>> reads_;
};

uint64_t bytes_in(const std::vector<std::pair<uint64_t, uint64_t>>& reads) {
    uint64_t n = 0;
    for (const auto& r : reads) n += r.second;
    return n;
}

// The bytes the reads cover, each counted once.
uint64_t covered(std::vector<std::pair<uint64_t, uint64_t>> reads) {
    std::sort(reads.begin(), reads.end());
    uint64_t n = 0, end = 0;
    for (const auto& [at, size] : reads) {
        const uint64_t from = std::max(at, end);
        if (at + size > from) n += at + size - from;
        end = std::max(end, at + size);
    }
    return n;
}

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((seed + i * 13 + i / 251) & 0xFF);
    return v;
}

std::vector<uint8_t> store_image() {
    PlanFolder inbox{"Inbox", "IPF.Note", {}, {}};
    for (int i = 0; i < 9; ++i) {
        PlanMessage m = testing::plan_message("message " + std::to_string(i));
        m.text_body = "body " + std::to_string(i) + "\r\n";
        m.recipients = {{"Ann", "ann@example.com", 1}, {"Bob", "bob@example.com", 2}};
        if (i == 3) m.attachments = {{"large.bin", pattern(40000, 3), "application/octet-stream", std::nullopt, false}};
        if (i == 6) {
            for (int a = 0; a < 3; ++a) {
                m.attachments.push_back({"part" + std::to_string(a) + ".bin", pattern(3000 + 5000 * a, 9),
                                         "application/octet-stream", std::nullopt, false});
            }
        }
        inbox.messages.push_back(std::move(m));
    }
    return testing::build_store(testing::viewer_plan({inbox}));
}

std::vector<NodeId> message_nids(const PstFile& file) {
    std::vector<NodeId> out;
    for (const NodeEntry& e : file.node_map)
        if (nid::type_of(e.nid) == nid::kTypeNormalMessage) out.push_back(e.nid);
    return out;
}

std::string mime_of(const PstFile& file, NodeId nid) {
    auto message = read_export_message(ReadContext(file, standard_reader_limits()), nid);
    if (!message) return "refused: " + message.error().to_string();
    return export_mime::write_mime_message(*message);
}

// The store over a recording source, and over its image.
class MessageBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        file_.emplace(open_pst(PstSource(static_cast<const ReadAt&>(source_)), standard_reader_limits()));
        plain_.emplace(open_pst(image_, standard_reader_limits()));
        ASSERT_TRUE(*file_ && *plain_);
        index_.emplace(**file_);
    }
    const PstFile& file() const { return **file_; }
    const PstFile& plain() const { return **plain_; }
    const InternalBlockIndex& index() const { return *index_; }

    const std::vector<uint8_t> image_ = store_image();
    const RecordingSource source_{image_};
    std::optional<FormatResult<PstFile>> file_, plain_;
    std::optional<InternalBlockIndex> index_;
};

TEST_F(MessageBlocks, EachBlockIsReadOnceAndTheConversionReadsNothingMore) {
    const RecordingSource& source = source_;
    const PstFile* file = &this->file();
    const PstFile* plain = &this->plain();
    const InternalBlockIndex& index = index_.value();
    const std::vector<NodeId> nids = message_nids(*file);
    ASSERT_EQ(nids.size(), 9u);
    uint64_t most_slots = 0;
    for (const NodeId nid : nids) {
        SCOPED_TRACE(nid);
        drop_read_window();
        (void)source.take();
        HeldBlocks held(*file, nullptr, uint64_t{4} << 20);
        const NoNodeReadAhead whole;  // as the export's workers hold a message
        std::vector<BlockSlot> trees;
        hold_message_blocks(*file, *find_node(*file, nid), index, held, uint64_t{4} << 20, trees);
        const auto reads = source.take();
        EXPECT_EQ(bytes_in(reads), covered(reads));  // no byte twice
        // Everything the hold read is a block of this message: the bytes
        // read are those of the slots it holds.
        uint64_t own = 0, slots = 0;
        for (const auto& [at, size] : reads) {
            for (uint64_t ib = at; ib < at + size;) {
                bool found = false;
                for (const BlockEntry& e : file->block_map) {
                    if (e.ib != ib) continue;
                    const uint64_t slot = block_slot_size(e.cb, file->geometry());
                    EXPECT_NE(held.find(*file, ib, slot), nullptr) << "a slot read and not held at " << ib;
                    own += slot;
                    ++slots;
                    ib += slot;
                    found = true;
                    break;
                }
                ASSERT_TRUE(found) << "a read reaching past the blocks at " << ib;
            }
        }
        EXPECT_EQ(own, bytes_in(reads));
        // Runs: the blocks that lie together come in one read.
        if (slots > 4) {
            EXPECT_LT(2 * reads.size(), slots + 4) << reads.size() << " reads of " << slots << " blocks";
        }
        most_slots = std::max(most_slots, slots);
        EXPECT_FALSE(trees.empty());
        for (const BlockSlot& t : trees) EXPECT_NE(held.find(*file, t.ib, t.size), nullptr);
        // The conversion reads nothing more and gives what a plain read gives.
        EXPECT_EQ(mime_of(*file, nid), mime_of(*plain, nid));
        EXPECT_TRUE(source.take().empty());
    }
    EXPECT_GT(most_slots, 10u);  // the message with three attachments
}

TEST_F(MessageBlocks, ARoomTooSmallHoldsPartAndTheMessageReadsTheSame) {
    const PstFile* file = &this->file();
    const PstFile* plain = &this->plain();
    const InternalBlockIndex& index = index_.value();
    for (const NodeId nid : message_nids(*file)) {
        for (const uint64_t room : {uint64_t{0}, uint64_t{700}, uint64_t{9000}}) {
            SCOPED_TRACE(::testing::Message() << nid << ", room " << room);
            drop_read_window();
            HeldBlocks held(*file, nullptr, room);
            std::vector<BlockSlot> trees;
            hold_message_blocks(*file, *find_node(*file, nid), index, held, room, trees);
            EXPECT_EQ(mime_of(*file, nid), mime_of(*plain, nid));
        }
    }
    // Over a memory image nothing is read or held.
    HeldBlocks held(*plain, nullptr, uint64_t{4} << 20);
    std::vector<BlockSlot> trees;
    const NodeId first = message_nids(*plain).front();
    hold_message_blocks(*plain, *find_node(*plain, first), index, held, uint64_t{4} << 20, trees);
    EXPECT_TRUE(trees.empty());
    const BlockEntry* data = find_block(*plain, find_node(*plain, first)->bid_data);
    EXPECT_EQ(held.find(*plain, data->ib, block_slot_size(data->cb, plain->geometry())), nullptr);
}

}  // namespace
}  // namespace kelvane
