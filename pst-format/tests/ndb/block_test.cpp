// Reading single blocks: every encoding, trailer and CRC damage in check
// order, compressed blocks of the 4 KiB variant with every inflater failure,
// and the data-tree child read.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <functional>

#include <string>

#include "kelvane/pst-format/ndb/block.hpp"
#include "allocation_count.hpp"
#include "ndb/inflate.hpp"
#include "pst_image.hpp"
#include "tree_blocks.hpp"

namespace kelvane {
namespace {

using testing::ImageOptions;
using testing::PstImage;
using testing::PstImageBuilder;

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 5));
    return v;
}

template <class R>
std::string error_text(const R& r) {
    return r ? std::string("ok") : r.error().to_string();
}

PstFile open_image(const std::vector<uint8_t>& bytes) {
    auto f = open_pst(bytes, standard_reader_limits());
    if (!f) throw std::runtime_error(f.error().to_string());
    return std::move(*f);
}

TEST(ReadBlock, ReturnsEveryKindOfBlockAsWritten) {
    const ImageOptions variants[] = {{.version = 23, .crypt = CryptMethod::none},
                                     {.version = 23, .crypt = CryptMethod::permute},
                                     {.version = 23, .crypt = CryptMethod::cyclic},
                                     {.version = 36, .crypt = CryptMethod::cyclic, .whole_amap_intervals = false}};
    for (const ImageOptions& o : variants) {
        SCOPED_TRACE(::testing::Message() << "version " << o.version << " " << crypt_method_name(o.crypt));
        PstImageBuilder b(o);
        const std::size_t sizes[] = {0, 1, 100, 111, 112, b.geometry().max_block_data};
        std::vector<std::pair<BlockId, std::vector<uint8_t>>> blocks;
        for (std::size_t n : sizes) {
            auto data = pattern(n, static_cast<uint8_t>(n));
            blocks.push_back({b.add_data_block(data), data});
        }
        // Internal blocks come back as stored, whatever the encoding.
        const auto internal = pattern(40, 9);
        blocks.push_back({b.add_internal_block(internal), internal});
        const PstImage image = b.build();
        const PstFile f = open_image(image.bytes);
        for (const auto& [bid, data] : blocks) {
            for (BlockId asked : {bid, bid | 1}) {
                auto r = read_block(f, asked);
                ASSERT_TRUE(r) << r.error().to_string();
                EXPECT_EQ(*r, data) << "block 0x" << std::hex << asked;
            }
        }
        // A full block fills its slot exactly; one of 100 bytes takes a
        // 128-byte slot in the 512-byte variant.
        const BlockEntry* full = find_block(f, blocks[5].first);
        EXPECT_EQ(block_slot_size(full->cb, f.geometry()), o.version == 23 ? 8192u : 65536u);
        if (o.version == 23) {
            EXPECT_EQ(block_slot_size(100, f.geometry()), 128u);
        }
        if (o.crypt != CryptMethod::none) {
            // The stored bytes really are encoded.
            const BlockEntry* e = find_block(f, blocks[2].first);
            EXPECT_NE(std::vector<uint8_t>(image.bytes.begin() + e->ib, image.bytes.begin() + e->ib + 100),
                      blocks[2].second);
        }
    }
}

TEST(ReadBlock, DamageIsReportedInCheckOrder) {
    PstImageBuilder b({.crypt = CryptMethod::permute});
    const BlockId bid = b.add_data_block(pattern(100));
    const PstImage image = b.build();
    const uint64_t t = image.block_trailer_offset(bid);
    const uint64_t ib = image.block_offset(bid);
    const std::string hex = fmt::format("{:X}", bid);
    const uint16_t sig = static_cast<uint16_t>(image.get_le(t + 2, 2));

    struct Case {
        const char* name;
        std::function<void(PstImage&)> patch;
        BlockId asked;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"sound", [](PstImage&) {}, bid, "ok"},
        {"asked with bit 0x1", [](PstImage&) {}, bid | 1, "ok"},
        {"trailer BID differs in bit 0x1 only", [&](PstImage& i) { i.put_u64(t + 8, bid | 1); }, bid, "ok"},
        {"not in the block map", [](PstImage&) {}, 0x7770,
         "PST-N012: block 0x7770 not in block B-tree"},
        {"trailer size, CRC also wrong",
         [&](PstImage& i) {
             i.put_u16(t, 99);
             i.put_u8(ib, 0xEE);
         },
         bid, "PST-N014: block 0x" + hex + ": trailer mismatch: size 99, block B-tree says 100"},
        {"trailer BID before signature",
         [&](PstImage& i) {
             i.put_u64(t + 8, bid + 4);
             i.put_u16(t + 2, sig ^ 1);
         },
         bid | 1, fmt::format("PST-N014: block 0x{:X}: trailer mismatch: BID 0x{:X}", bid | 1, bid + 4)},
        {"trailer BID with the internal bit", [&](PstImage& i) { i.put_u64(t + 8, bid | 2); }, bid,
         fmt::format("PST-N014: block 0x{}: trailer mismatch: BID 0x{:X}", hex, bid | 2)},
        {"signature before CRC",
         [&](PstImage& i) {
             i.put_u16(t + 2, sig ^ 0x100);
             i.put_u8(ib + 5, 0xEE);
         },
         bid, "PST-N014: block 0x" + hex + ": trailer mismatch: signature"},
        {"CRC", [&](PstImage& i) { i.put_u8(ib + 99, i.get_u8(ib + 99) ^ 1); }, bid,
         "PST-N013: block 0x" + hex + ": CRC mismatch"},
        {"CRC field", [&](PstImage& i) { i.put_u32(t + 4, 0); }, bid | 1,
         fmt::format("PST-N013: block 0x{:X}: CRC mismatch", bid | 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PstImage damaged = image;
        c.patch(damaged);
        const PstFile f = open_image(damaged.bytes);
        EXPECT_EQ(error_text(read_block(f, c.asked)), c.expected);
        std::vector<uint8_t> buffer;
        EXPECT_EQ(error_text(check_block(f, c.asked, buffer)), c.expected);
    }
}

// A source that copies the first half of what a read asks for and then fails
// it, as a read cut short by the system would, when told to.
class HalfReadSource final : public ReadAt {
public:
    explicit HalfReadSource(std::vector<uint8_t> image) : image_(std::move(image)) {}
    uint64_t len() const override { return image_.size(); }
    [[nodiscard]] FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        if (!cut) return read_memory_at(image_, offset, destination);
        (void)read_memory_at(image_, offset, destination.first(destination.size() / 2));
        return std::unexpected(FormatError::read_out_of_range(offset, destination.size(), image_.size()));
    }
    bool cut = false;

private:
    std::vector<uint8_t> image_;
};

// Blocks read from an object without read-ahead land in storage that is not
// cleared first: each read delivers exactly the block, whatever larger block
// or failed read came before it on the thread, and the checks alone agree.
TEST(ReadBlock, ReadsFromAnObjectAsFromTheImage) {
    const ImageOptions variants[] = {{.version = 23, .crypt = CryptMethod::none},
                                     {.version = 23, .crypt = CryptMethod::cyclic},
                                     {.version = 36, .crypt = CryptMethod::permute, .whole_amap_intervals = false}};
    for (const ImageOptions& o : variants) {
        SCOPED_TRACE(::testing::Message() << "version " << o.version << " " << crypt_method_name(o.crypt));
        PstImageBuilder b(o);
        std::vector<std::pair<BlockId, std::vector<uint8_t>>> blocks;
        const std::size_t sizes[] = {b.geometry().max_block_data, 0, 3, 500, 1};
        for (std::size_t n : sizes) {
            auto data = pattern(n, static_cast<uint8_t>(n + 5));
            blocks.push_back({b.add_data_block(data), data});
        }
        const PstImage image = b.build();
        HalfReadSource source(image.bytes);
        auto f = open_pst(static_cast<const ReadAt&>(source), standard_reader_limits());
        ASSERT_TRUE(f) << f.error().to_string();
        std::vector<uint8_t> out(100000, 0xEE);
        std::vector<uint8_t> scratch;
        for (const auto& [bid, data] : blocks) {
            ASSERT_TRUE(read_block_into(*f, bid, out));
            EXPECT_EQ(out, data);
            EXPECT_TRUE(check_block(*f, bid, scratch));
            auto fresh = read_block(*f, bid);
            ASSERT_TRUE(fresh);
            EXPECT_EQ(*fresh, data);
        }
        // A read cut short fails with the source's error; the next reads of
        // smaller blocks are exact again.
        source.cut = true;
        EXPECT_EQ(error_text(read_block(*f, blocks[0].first)),
                  fmt::format("PST-N001: read of {} bytes at offset {} is outside the file ({} bytes)",
                              block_slot_size(blocks[0].second.size(), f->geometry()),
                              image.block_offset(blocks[0].first), image.bytes.size()));
        source.cut = false;
        for (std::size_t i = 1; i < blocks.size(); ++i) {
            auto r = read_block(*f, blocks[i].first);
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, blocks[i].second);
        }
    }
}

// While a HeldBlocks is alive each block is read from the source once; a
// later read of it takes the held bytes with every check run again (a
// damaged block fails as it fails without them), and once it has ended the
// source is read again.
TEST(HeldBlocks, ABlockReadTwiceIsReadFromTheSourceOnce) {
    PstImageBuilder b;
    const BlockId sound = b.add_data_block(pattern(500));
    const BlockId damaged = b.add_data_block(pattern(300, 9));
    PstImage image = b.build();
    const uint64_t at = image.block_offset(damaged) + 7;
    image.put_u8(at, image.get_u8(at) ^ 1);
    testing::CountingSource source(image.bytes);
    auto f = open_pst(static_cast<const ReadAt&>(source), standard_reader_limits());
    ASSERT_TRUE(f) << f.error().to_string();
    const std::string damaged_error = error_text(read_block(*f, damaged));
    EXPECT_NE(damaged_error, "ok");
    {
        const HeldBlocks held(*f);
        source.reads = 0;
        for (int pass = 0; pass < 3; ++pass) {
            EXPECT_EQ(read_block(*f, sound).value(), pattern(500));
            EXPECT_EQ(error_text(read_block(*f, damaged)), damaged_error);
        }
        EXPECT_EQ(source.reads, 2u);
    }
    source.reads = 0;
    EXPECT_TRUE(read_block(*f, sound));
    EXPECT_EQ(source.reads, 1u);
    // A second file over the same bytes shares the held blocks; the held
    // bytes are checked against its own block map.
    auto g = open_pst(f->byte_source.sharing_windows(), standard_reader_limits());
    ASSERT_TRUE(g) << g.error().to_string();
    {
        const HeldBlocks held(*f, &*g, 1024);
        source.reads = 0;
        EXPECT_TRUE(read_block(*f, sound));
        EXPECT_EQ(read_block(*g, sound).value(), pattern(500));
        EXPECT_EQ(error_text(read_block(*g, damaged)), damaged_error);
        EXPECT_EQ(error_text(read_block(*f, damaged)), damaged_error);
        EXPECT_EQ(source.reads, 2u);
        // Past its room a HeldBlocks holds nothing more.
        const HeldBlocks small(*f, nullptr, 100);
        source.reads = 0;
        EXPECT_TRUE(read_block(*f, sound));
        EXPECT_EQ(source.reads, 1u);
    }
}

// A block that passed its checks while a HeldBlocks is alive is held
// decoded: reading or checking it again neither checks nor inflates it
// again (the thread's inflater room still holds the last stream inflated
// elsewhere), while a damaged block fails as it fails without them every
// time, and a second file over the same bytes gets its own decoded bytes.
TEST(HeldBlocks, ABlockThatPassedIsInflatedOnceAndADamagedOneFailsEveryTime) {
    PstImageBuilder b({.version = 36, .whole_amap_intervals = false});
    const auto plain = pattern(3000, 4);
    const BlockId sound = testing::add_compressed_block(b, plain);
    auto broken = testing::zlib_compress(plain);
    broken.back() ^= 0x55;
    const BlockId damaged = testing::add_raw_compressed_block(b, broken, 3000);
    const PstImage image = b.build();
    const PstFile f = open_image(image.bytes);
    const std::string damaged_error = error_text(read_block(f, damaged));
    ASSERT_NE(damaged_error, "ok");
    const auto marker = pattern(4000, 7);
    const auto marker_stream = testing::zlib_compress(marker);

    const HeldBlocks held(f);
    ASSERT_EQ(read_block(f, sound).value(), plain);
    const auto room = inflate_limited_view(marker_stream, marker.size());
    ASSERT_TRUE(room);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(read_block(f, sound).value(), plain);
        std::vector<uint8_t> scratch;
        EXPECT_TRUE(check_block(f, sound, scratch));
        EXPECT_TRUE(std::equal(room->begin(), room->end(), marker.begin(), marker.end()));
    }
    for (int pass = 0; pass < 2; ++pass) EXPECT_EQ(error_text(read_block(f, damaged)), damaged_error);
    const PstFile g = open_image(image.bytes);
    const HeldBlocks both(f, &g);
    EXPECT_EQ(read_block(g, sound).value(), plain);
    EXPECT_EQ(read_block(f, sound).value(), plain);
    EXPECT_EQ(error_text(read_block(g, damaged)), damaged_error);
}

TEST(ReadBlock, SourceFailuresAndBlocksOutsideTheFile) {
    PstImageBuilder b;
    const BlockId bid = b.add_data_block(pattern(10));
    const PstImage image = b.build();
    // A failing read of the byte source is returned unchanged.
    testing::CountingSource source(image.bytes);
    auto f = open_pst(static_cast<const ReadAt&>(source), standard_reader_limits());
    ASSERT_TRUE(f);
    source.failing = true;
    EXPECT_EQ(error_text(read_block(*f, bid)),
              fmt::format("PST-N001: read of 64 bytes at offset {} is outside the file ({} bytes)",
                          image.block_offset(bid), image.bytes.size()));
    // The block map refuses a block whose slot passes the end of the file, so
    // no read can leave the file.
    PstImageBuilder b2;
    b2.add_data_block(pattern(10));
    b2.add_bbt_entry({.bid = 0x9004, .ib = 0, .cb = 0, .cref = 1});
    PstImage image2 = b2.build();
    const uint64_t eof = image2.file_eof;
    const auto& leaf = *image2.level_pages(0x80, 0).back();
    image2.put_u64(image2.entry_offset(leaf, static_cast<uint32_t>(leaf.keys.size() - 1)) + 8, eof);
    image2.reseal_page(leaf.ib);
    EXPECT_EQ(error_text(open_pst(image2.bytes, standard_reader_limits())),
              fmt::format("PST-N015: block 0x9004: offset {} + size runs past end of file {}", eof, eof));
}

TEST(ReadBlock, CompressedBlocksAndEveryInflaterFailure) {
    const auto plain = pattern(3000);
    const auto stream = testing::zlib_compress(plain);
    ASSERT_LT(stream.size(), plain.size());
    auto edited = [&](auto edit) {
        auto s = stream;
        edit(s);
        return s;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> stored;
        uint16_t inflated;
        bool internal;
        const char* expected;  // detail of PST-N020, or "ok"
    };
    const std::vector<Case> cases = {
        {"sound", stream, 3000, false, "ok"},
        {"internal, inflated and not decoded", stream, 3000, true, "ok"},
        {"bytes after the end of the stream", edited([](auto& s) { s.insert(s.end(), {1, 2, 3, 4}); }), 3000, false,
         "ok"},
        {"fewer bytes than the trailer says", stream, 3001, false, "3000 bytes, trailer says 3001"},
        {"more bytes than the trailer says", stream, 2999, false, "HasMoreOutput"},
        // One byte more than the limit, with a checksum that is wrong too: the
        // inflater stops at the limit and never reaches the checksum.
        {"one byte too many and a wrong Adler-32", edited([](auto& s) { s.back() ^= 0x55; }), 2999, false,
         "HasMoreOutput"},
        {"truncated stream", edited([](auto& s) { s.resize(s.size() - 10); }), 3000, false,
         "FailedCannotMakeProgress"},
        {"truncated inside the checksum", edited([](auto& s) { s.pop_back(); }), 3000, false,
         "FailedCannotMakeProgress"},
        {"no stream at all", {}, 3000, false, "FailedCannotMakeProgress"},
        {"wrong Adler-32", edited([](auto& s) { s.back() ^= 0x55; }), 3000, false, "Adler32Mismatch"},
        {"bad zlib header", edited([](auto& s) { s[1] ^= 0x01; }), 3000, false, "Failed"},
        {"preset dictionary asked for", {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00}, 3000, false, "Failed"},
        {"bad deflate block type", edited([](auto& s) { s[2] |= 0x06; }), 3000, false, "Failed"},
    };
    PstImageBuilder b({.version = 36, .whole_amap_intervals = false});
    std::vector<BlockId> bids;
    for (const Case& c : cases) bids.push_back(testing::add_raw_compressed_block(b, c.stored, c.inflated, c.internal));
    // An inflated size equal to the stored size: an ordinary block.
    const BlockId plain_bid = testing::add_raw_compressed_block(b, pattern(64, 3), 64);
    const PstImage image = b.build();
    const PstFile f = open_image(image.bytes);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto r = read_block(f, bids[i]);
        std::vector<uint8_t> buffer;
        EXPECT_EQ(error_text(check_block(f, bids[i], buffer)), error_text(r));
        if (std::string(cases[i].expected) == "ok") {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(*r, plain);
        } else {
            EXPECT_EQ(error_text(r), fmt::format("PST-N020: block 0x{:X}: compressed data is damaged: {}", bids[i],
                                                 cases[i].expected));
        }
    }
    EXPECT_EQ(*read_block(f, plain_bid), pattern(64, 3));

    // Compressed blocks in an encoded file are refused before inflating.
    PstImageBuilder enc({.version = 36, .crypt = CryptMethod::permute, .whole_amap_intervals = false});
    const BlockId c = testing::add_compressed_block(enc, plain);
    const BlockId p = enc.add_data_block(plain);
    const PstImage enc_image = enc.build();
    const PstFile ef = open_image(enc_image.bytes);
    EXPECT_EQ(error_text(read_block(ef, c)),
              fmt::format("PST-N020: block 0x{:X}: compressed data is damaged: compressed block in an encrypted "
                          "file is not supported",
                          c));
    EXPECT_EQ(*read_block(ef, p), plain);
}

// A reader's buffer keeps its storage from one compressed block to the
// next: the inflater's output is copied into it, not handed over in fresh
// storage for every block, and a check alone allocates nothing.
TEST(ReadBlock, CompressedBlocksLandInTheCallersStorage) {
    PstImageBuilder b({.version = 36, .whole_amap_intervals = false});
    const auto first = pattern(3000, 1);
    const auto second = pattern(2500, 9);
    const BlockId a = testing::add_compressed_block(b, first);
    const BlockId c = testing::add_compressed_block(b, second);
    const PstImage image = b.build();
    const PstFile f = open_image(image.bytes);

    // The thread's own room and slot have grown for both blocks before.
    ASSERT_TRUE(read_block(f, a) && read_block(f, c));
    std::vector<uint8_t> buffer;
    ASSERT_TRUE(read_block_into(f, a, buffer));
    ASSERT_EQ(buffer, first);
    const uint8_t* storage = buffer.data();
    testing::CountedAllocations counted;
    ASSERT_TRUE(read_block_into(f, c, buffer));
    EXPECT_EQ(buffer, second);
    EXPECT_EQ(buffer.data(), storage);
    std::vector<uint8_t> scratch;
    ASSERT_TRUE(check_block(f, a, scratch));
    EXPECT_EQ(counted.count(), 0u);
}

TEST(ReadBlock, InflaterStatusNames) {
    // Statuses zlib cannot be driven to by a block's bytes: a misused stream
    // and a stall with input left.
    EXPECT_EQ(inflate_status_of(Z_STREAM_ERROR, nullptr, 10, 10), InflateStatus::BadParam);
    EXPECT_EQ(inflate_status_of(Z_BUF_ERROR, nullptr, 10, 10), InflateStatus::NeedsMoreInput);
    EXPECT_EQ(inflate_status_of(Z_NEED_DICT, nullptr, 10, 10), InflateStatus::Failed);
    EXPECT_EQ(inflate_status_of(Z_DATA_ERROR, "incorrect data check", 0, 10), InflateStatus::Adler32Mismatch);
    EXPECT_EQ(inflate_status_of(Z_DATA_ERROR, "invalid distance too far back", 0, 10), InflateStatus::Failed);
    EXPECT_EQ(inflate_status_of(Z_STREAM_END, nullptr, 3, 10), InflateStatus::Done);
    const std::pair<InflateStatus, const char*> names[] = {
        {InflateStatus::Failed, "Failed"},
        {InflateStatus::Adler32Mismatch, "Adler32Mismatch"},
        {InflateStatus::FailedCannotMakeProgress, "FailedCannotMakeProgress"},
        {InflateStatus::HasMoreOutput, "HasMoreOutput"},
        {InflateStatus::BadParam, "BadParam"},
        {InflateStatus::NeedsMoreInput, "NeedsMoreInput"},
    };
    for (const auto& [status, name] : names) {
        EXPECT_EQ(inflate_error(0x1A4, status, {1, 2, 3}).to_string(),
                  std::string("PST-N020: block 0x1A4: compressed data is damaged: ") + name);
    }
    // A stream that ends exactly one byte past the limit holds too much.
    const auto s = testing::zlib_compress(pattern(11));
    EXPECT_EQ(inflate_limited_view(s, 10).error().status, InflateStatus::HasMoreOutput);
    EXPECT_EQ(inflate_limited_view(s, 11)->size(), 11u);
}

TEST(ReadTreeDataBlock, RefusesInternalChildrenAndCountsTheTotal) {
    PstImageBuilder b;
    const BlockId c1 = b.add_data_block(pattern(4000));
    const BlockId c2 = b.add_data_block(pattern(4000));
    const BlockId c3 = b.add_data_block(pattern(4000));
    const PstImage image = b.build();
    const PstFile f = open_image(image.bytes);
    uint64_t total = 0;
    // An internal child is refused before anything is read (0x9996 is not in
    // the block map).
    EXPECT_EQ(error_text(read_tree_data_block(f, 0x1A2, 0x9996, 10000, total)),
              "PST-N016: data tree block 0x1A2: child 0x9996 is internal where a data block is required");
    EXPECT_TRUE(read_tree_data_block(f, 0x1A2, c1, 10000, total));
    EXPECT_TRUE(read_tree_data_block(f, 0x1A2, c2, 10000, total));
    EXPECT_EQ(error_text(read_tree_data_block(f, 0x1A2, c3, 10000, total)),
              "PST-N016: data tree block 0x1A2: children exceed declared size 10000");
    EXPECT_EQ(total, 12000u);
    total = 8000;
    auto last = read_tree_data_block(f, 0x1A2, c3, 12000, total);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->size(), 4000u);
    EXPECT_EQ(error_text(read_tree_data_block(f, 0x1A2, 0x7770, 12000, total)),
              "PST-N012: block 0x7770 not in block B-tree");
}

}  // namespace
}  // namespace kelvane
