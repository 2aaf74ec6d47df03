// The ZIP writer's bytes: the local and central headers of whole,
// directory and streamed entries, the ZIP64 decisions of each record, the
// end records, and the archive read back entry for entry.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-format/le.hpp"
#include "zip/zip_directory.hpp"
#include "zip/zip_records.hpp"
#include "zip_fixtures.hpp"

namespace kelvane {
namespace {

using testing::DirectoryEntry;
using testing::StreamedEntry;
using testing::WholeEntry;

// The end record at the end of `a`.
std::span<const uint8_t> end_record(const std::vector<uint8_t>& a) {
    // Nothing follows the end record in these archives, so it is exactly the last kZipEndSize
    // bytes; an archive shorter than that would make the subtraction wrap.
    return std::span<const uint8_t>(a).subspan(a.size() - kZipEndSize);
}

// The first central directory header (the archive holds no ZIP64 end
// record).
std::span<const uint8_t> first_central_header(const std::vector<uint8_t>& a) {
    // Offset 16 of the end record is the 32-bit start of the central directory. The span runs on
    // to the end of the archive, so the tests read header fields at offsets relative to the header
    // itself.
    return std::span<const uint8_t>(a).subspan(read_u32_le(end_record(a), 16));
}

// Each case writes an archive of one entry and checks it three ways: the entry the writer
// recorded, the raw header bytes, and what the reader gets back.
TEST(ZipWriter, WholeEntriesAreDeflatedOnlyWhenThatIsSmaller) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        uint16_t method;
    };
    // Deflate has to win outright. An empty deflate stream still takes bytes, and a single literal
    // byte needs three with the fixed codes, so both of these inputs stay stored, as does noise.
    const std::vector<Case> cases = {
        {"empty", {}, kZipMethodStored},
        {"1000 identical bytes", std::vector<uint8_t>(1000, 'x'), kZipMethodDeflated},
        {"incompressible", testing::noise(1000), kZipMethodStored},
        {"one byte", {0x41}, kZipMethodStored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ZipEntry> recorded;
        const auto a = testing::archive_bytes({WholeEntry{"e", c.data}}, &recorded);
        // An assertion rather than an expectation, since the next line indexes the vector.
        ASSERT_EQ(recorded.size(), 1u);
        const ZipEntry& e = recorded[0];
        EXPECT_EQ(e.method, c.method);
        EXPECT_EQ(e.uncompressed_size, c.data.size());
        EXPECT_EQ(e.crc32, zip_crc32(c.data));
        if (c.data.empty()) {
            // The check above compares against the same CRC function; this one pins the absolute
            // value for no data.
            EXPECT_EQ(e.crc32, 0u);
        }
        if (c.method == kZipMethodStored) {
            EXPECT_EQ(e.compressed_size, c.data.size());
        } else {
            EXPECT_LT(e.compressed_size, c.data.size());
        }
        // Local header: version 20, UTF-8 flag, the fixed date, no extra field.
        EXPECT_EQ(read_u32_le(a, 0), kZipLocalHeaderSignature);
        EXPECT_EQ(read_u16_le(a, 4), 20);
        // Bit 11 marks the name as UTF-8. Bit 3 is clear, so no data descriptor follows the data
        // and the sizes in this header must be the final ones.
        EXPECT_EQ(read_u16_le(a, 6), 0x0800);
        EXPECT_EQ(read_u16_le(a, 8), c.method);
        EXPECT_EQ(read_u16_le(a, 10), 0);
        // A DOS date of 1 January 1980: year offset 0, month 1 shifted left by five (0x20), day 1.
        // With the zero time above, no clock value enters the archive.
        EXPECT_EQ(read_u16_le(a, 12), 0x0021);
        EXPECT_EQ(read_u32_le(a, 14), e.crc32);
        EXPECT_EQ(read_u32_le(a, 18), e.compressed_size);
        EXPECT_EQ(read_u32_le(a, 22), e.uncompressed_size);
        EXPECT_EQ(read_u16_le(a, 26), 1);
        EXPECT_EQ(read_u16_le(a, 28), 0);
        // The whole archive: local header, data, one central header, end.
        EXPECT_EQ(a.size(), 30 + 1 + e.compressed_size + 46 + 1 + 22);
        testing::MemoryArchive file(a);
        auto listed = read_zip_archive(file);
        ASSERT_TRUE(listed) << listed.error().to_string();
        EXPECT_EQ(*listed, recorded);
        // Reads through the listed entry, not the recorded one, so the offset and sizes taken from
        // the central directory are what locate the data.
        auto data = read_zip_entry_data(file, (*listed)[0]);
        ASSERT_TRUE(data) << data.error().to_string();
        EXPECT_EQ(*data, c.data);
    }
}

// A directory is an entry without data: its name ends in a slash, and the attribute in the central
// header marks it as well.
TEST(ZipWriter, DirectoryEntryHasTheDirectoryAttribute) {
    std::vector<ZipEntry> recorded;
    const auto a = testing::archive_bytes({DirectoryEntry{"Inbox/"}}, &recorded);
    ASSERT_EQ(recorded.size(), 1u);
    // The four zeros are compressed size, uncompressed size, local header offset and CRC-32, in
    // that order.
    EXPECT_EQ(recorded[0], (ZipEntry{"Inbox/", 0, 0, 0, 0, kZipMethodStored, true}));
    const auto c = first_central_header(a);
    EXPECT_EQ(read_u32_le(c, 0), kZipCentralHeaderSignature);
    // The low byte is the version that made the entry (0x2D = 45), the high byte the host system
    // (0x0A = 10). The version needed to extract, checked next, is separate and stays at 20.
    EXPECT_EQ(read_u16_le(c, 4), 0x0A2D);  // 4.5, NTFS
    EXPECT_EQ(read_u16_le(c, 6), 20);
    EXPECT_EQ(read_u16_le(c, 8), 0x0800);
    EXPECT_EQ(read_u16_le(c, 10), 0);   // method
    EXPECT_EQ(read_u32_le(c, 16), 0u);  // CRC-32
    EXPECT_EQ(read_u32_le(c, 20), 0u);
    EXPECT_EQ(read_u32_le(c, 24), 0u);
    EXPECT_EQ(read_u16_le(c, 30), 0);  // no extra field
    // The external attributes, where 0x10 is the DOS directory bit.
    EXPECT_EQ(read_u32_le(c, 38), 0x10u);
    EXPECT_EQ(read_u32_le(c, 42), 0u);
    testing::MemoryArchive file(a);
    auto listed = read_zip_archive(file);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, recorded);
}

// A streamed entry's sizes and CRC-32 are known only after its last chunk, while its local header
// stands before the data. The header therefore reserves the ZIP64 field from the start and is
// patched on finishing.
TEST(ZipWriter, StreamedEntryPatchesItsZip64LocalHeader) {
    const std::vector<std::vector<std::vector<uint8_t>>> chunk_lists = {
        {},                                                                  // no chunks
        {{}},                                                                // one empty chunk
        {testing::bytes_of("From a\r\n"), {}, testing::text_bytes(300000)},  // several, one past the 64 KiB buffer
        {testing::noise(200000)},
    };
    for (const auto& chunks : chunk_lists) {
        SCOPED_TRACE(chunks.size());
        const StreamedEntry spec{"Inbox.mbox", chunks};
        const auto data = testing::spec_data(spec);
        std::vector<ZipEntry> recorded;
        // The second entry shows that writing goes on at the end of the archive after the patch,
        // not behind the patched header.
        const auto a = testing::archive_bytes({spec, WholeEntry{"after", testing::bytes_of("x")}}, &recorded);
        ASSERT_EQ(recorded.size(), 2u);
        const ZipEntry& e = recorded[0];
        // Streamed entries are deflated even when empty or incompressible; the comparison that
        // lets a whole entry fall back to stored does not apply here.
        EXPECT_EQ(e.method, kZipMethodDeflated);
        EXPECT_EQ(e.uncompressed_size, data.size());
        EXPECT_EQ(e.crc32, zip_crc32(data));
        // 50 is the 30-byte fixed header plus the 20-byte ZIP64 field. With the 10-byte name, the
        // next entry starts at 60 plus the compressed size, so no data descriptor lies between
        // them.
        EXPECT_EQ(recorded[1].local_header_offset, 50 + spec.name.size() + e.compressed_size);
        // Local header: ZIP64 always, 32-bit sizes 0xFFFFFFFF, the patched
        // CRC-32 and the two 64-bit sizes in the extra field.
        EXPECT_EQ(read_u16_le(a, 4), 45);
        EXPECT_EQ(read_u16_le(a, 8), 8);
        EXPECT_EQ(read_u32_le(a, 14), e.crc32);
        EXPECT_EQ(read_u32_le(a, 18), 0xFFFFFFFFu);
        EXPECT_EQ(read_u32_le(a, 22), 0xFFFFFFFFu);
        // 20 bytes: a 4-byte field header (ID 1, length 16) and two 8-byte sizes.
        EXPECT_EQ(read_u16_le(a, 28), 20);
        const size_t x = 30 + spec.name.size();
        EXPECT_EQ(read_u16_le(a, x), 1);
        EXPECT_EQ(read_u16_le(a, x + 2), 16);
        // The uncompressed size comes first in the ZIP64 field, the reverse of the 32-bit fields
        // at 18 and 22.
        EXPECT_EQ(read_u64_le(a, x + 4), data.size());
        EXPECT_EQ(read_u64_le(a, x + 12), e.compressed_size);
        // The central header decides ZIP64 from its own values: none here.
        const auto c = first_central_header(a);
        // By the time this header is written the sizes are known and small, so it needs version 20
        // only, although the local header of the same entry says 45.
        EXPECT_EQ(read_u16_le(c, 6), 20);
        EXPECT_EQ(read_u16_le(c, 30), 0);
        EXPECT_EQ(read_u32_le(c, 24), data.size());
        testing::MemoryArchive file(a);
        auto listed = read_zip_archive(file);
        ASSERT_TRUE(listed) << listed.error().to_string();
        EXPECT_EQ(*listed, recorded);
        // 4093 is no power of two, so its steps drift across buffer boundaries; 1 MiB is larger
        // than any of the entries.
        for (size_t step : {size_t{1}, size_t{4093}, size_t{1} << 20}) {
            // Stepping byte by byte through the large entries would only cost time.
            if (step == 1 && data.size() > 10000) continue;
            auto streamed = testing::stream_all(file, e, step);
            ASSERT_TRUE(streamed) << streamed.error().to_string();
            EXPECT_EQ(*streamed, data);
        }
        auto whole = read_zip_entry_data(file, e);
        ASSERT_TRUE(whole) << whole.error().to_string();
        EXPECT_EQ(*whole, data);
    }
}

// 65535 is the value that marks a saturated 16-bit count, so it cannot stand for itself: 65534
// entries still fit the plain end record, one more needs the ZIP64 records.
TEST(ZipWriter, Zip64EndRecordsFromTheEntryCount) {
    for (size_t count : {size_t{65534}, size_t{65535}}) {
        SCOPED_TRACE(count);
        std::vector<testing::EntrySpec> specs;
        // Directory entries keep the archive small, and the index makes each name unique.
        for (size_t i = 0; i < count; ++i) specs.push_back(DirectoryEntry{std::to_string(i) + "/"});
        std::vector<ZipEntry> recorded;
        const auto a = testing::archive_bytes(specs, &recorded);
        const auto end = end_record(a);
        EXPECT_EQ(read_u16_le(end, 8), std::min<size_t>(count, 0xFFFF));
        EXPECT_EQ(read_u16_le(end, 10), std::min<size_t>(count, 0xFFFF));
        const bool zip64 = count >= 0xFFFF;
        const size_t before = a.size() - kZipEndSize;
        // 76 is the 56-byte ZIP64 end record plus its 20-byte locator; below that, the offsets
        // computed next would wrap.
        ASSERT_GE(before, 76u);
        // Checks both directions: the locator must stand right before the end record at 65535
        // entries and must be absent at 65534.
        EXPECT_EQ(read_u32_le(a, before - 20) == kZip64LocatorSignature, zip64);
        if (zip64) {
            const uint64_t record = read_u64_le(a, before - 20 + 8);
            EXPECT_EQ(record, before - 20 - 56);
            EXPECT_EQ(read_u32_le(a, record), kZip64EndSignature);
            // The record's size field leaves out the signature and itself: 56 - 12 = 44.
            EXPECT_EQ(read_u64_le(a, record + 4), 44u);
            EXPECT_EQ(read_u64_le(a, record + 24), count);
            EXPECT_EQ(read_u64_le(a, record + 32), count);
            // Only the count is saturated here, so the plain end record still holds the real
            // directory offset and the two must agree.
            EXPECT_EQ(read_u64_le(a, record + 48), read_u32_le(end, 16));
            // Directory size plus directory offset must lead exactly to the ZIP64 end record, with
            // no gap.
            EXPECT_EQ(read_u64_le(a, record + 40) + read_u64_le(a, record + 48), record);
            EXPECT_EQ(read_u32_le(a, before - 20 + 16), 1u);
        }
        testing::MemoryArchive file(a);
        auto listed = read_zip_archive(file);
        ASSERT_TRUE(listed) << listed.error().to_string();
        EXPECT_EQ(*listed, recorded);
    }
}

// A central header moves a value to the ZIP64 field only if it does not fit its 32-bit field, so
// the field's length varies and a reader must know which values to expect from the saturated
// fields.
TEST(ZipRecords, CentralHeaderZip64FieldHoldsOnlyTheLargeValues) {
    struct Case {
        uint64_t compressed, uncompressed, offset;
        std::vector<uint64_t> extra;  // expected values of the ZIP64 field, in order
    };
    const uint64_t big = 0x100000000ull;
    // 0xFFFFFFFE is the largest offset that stays in place; 0xFFFFFFFF itself is the marker and
    // moves out. When all three move, the order is uncompressed, compressed, offset: big + 3, big
    // + 2, big + 4.
    const std::vector<Case> cases = {
        {10, 20, 0xFFFFFFFEull, {}},
        {10, 20, 0xFFFFFFFFull, {0xFFFFFFFFull}},
        {10, 20, big, {big}},
        {10, big + 1, 5, {big + 1}},
        {big + 2, big + 3, big + 4, {big + 3, big + 2, big + 4}},
        {0xFFFFFFFFull, 7, 0, {0xFFFFFFFFull}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const ZipEntry e{"n", c.compressed, c.uncompressed, c.offset, 0x12345678, kZipMethodDeflated, false};
        std::vector<uint8_t> h;
        append_zip_central_header(h, e);
        // Fixed part, one-byte name, then the field if there is one: 47 bytes without it, 59 with
        // one value, 75 with three.
        ASSERT_EQ(h.size(), 46 + 1 + (c.extra.empty() ? 0 : 4 + 8 * c.extra.size()));
        EXPECT_EQ(read_u16_le(h, 6), c.extra.empty() ? 20 : 45);
        EXPECT_EQ(read_u32_le(h, 20), std::min<uint64_t>(c.compressed, 0xFFFFFFFF));
        EXPECT_EQ(read_u32_le(h, 24), std::min<uint64_t>(c.uncompressed, 0xFFFFFFFF));
        EXPECT_EQ(read_u32_le(h, 42), std::min<uint64_t>(c.offset, 0xFFFFFFFF));
        if (!c.extra.empty()) {
            EXPECT_EQ(read_u16_le(h, 30), 4 + 8 * c.extra.size());
            // The field starts at 47, behind the 46 fixed bytes and the name; its values start at
            // 51, behind ID and length.
            EXPECT_EQ(read_u16_le(h, 47), 1);
            EXPECT_EQ(read_u16_le(h, 49), 8 * c.extra.size());
            for (size_t i = 0; i < c.extra.size(); ++i) EXPECT_EQ(read_u64_le(h, 51 + 8 * i), c.extra[i]);
        }
        // The reader's parse of the same header gives the entry back.
        std::vector<uint8_t> directory = h;
        auto parsed = parse_zip_central_directory(directory, 1);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ((*parsed)[0], e);
    }
}

// Unlike the central header, a local header carries both sizes in its ZIP64 field as soon as one
// of them is too large, so the field has a fixed 20 bytes.
TEST(ZipRecords, LocalHeaderTurnsZip64WhenEitherSizeReachesTheMaximum) {
    struct Case {
        uint64_t compressed, uncompressed;
        bool zip64;
    };
    const std::vector<Case> cases = {
        {0xFFFFFFFE, 0xFFFFFFFE, false},
        {0xFFFFFFFF, 0xFFFFFFFF, true},
        {100, 0xFFFFFFFF, true},
        {0x1FFFFFFFFull, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uncompressed);
        std::vector<uint8_t> h;
        append_zip_local_header(h, "ab", kZipMethodDeflated, 0xCAFEBABE, c.compressed, c.uncompressed);
        ASSERT_EQ(h.size(), 30 + 2 + (c.zip64 ? 20u : 0u));
        EXPECT_EQ(read_u16_le(h, 4), c.zip64 ? 45 : 20);
        EXPECT_EQ(read_u32_le(h, 14), 0xCAFEBABEu);
        // In the case of 100 compressed bytes, even the 100 gives way to the marker and is found
        // only in the 64-bit field.
        EXPECT_EQ(read_u32_le(h, 18), c.zip64 ? 0xFFFFFFFF : c.compressed);
        EXPECT_EQ(read_u32_le(h, 22), c.zip64 ? 0xFFFFFFFF : c.uncompressed);
        EXPECT_EQ(read_u16_le(h, 28), c.zip64 ? 20 : 0);
        if (c.zip64) {
            // 32 is the fixed header plus the two-byte name "ab".
            EXPECT_EQ(read_u16_le(h, 32), 1);
            EXPECT_EQ(read_u16_le(h, 34), 16);
            EXPECT_EQ(read_u64_le(h, 36), c.uncompressed);
            EXPECT_EQ(read_u64_le(h, 44), c.compressed);
        }
    }
}

// Any one of count, offset and size at its maximum brings in the ZIP64 records; the fields that
// still fit keep their real values in the plain end record.
TEST(ZipRecords, EndRecordsTurnZip64AtEachMaximum) {
    struct Case {
        uint64_t count, offset, size;
        bool zip64;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, false},
        {0xFFFE, 0xFFFFFFFE, 0xFFFFFFFE, false},
        {0xFFFF, 0, 0, true},
        {1, 0xFFFFFFFF, 0, true},
        {1, 0, 0xFFFFFFFF, true},
        {70000, 0x123456789ull, 0x100000001ull, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<uint8_t> r;
        append_zip_end_records(r, c.count, c.offset, c.size);
        // 98 = 56 (ZIP64 end record) + 20 (locator) + 22 (end record).
        ASSERT_EQ(r.size(), c.zip64 ? 98u : 22u);
        const auto end = std::span<const uint8_t>(r).subspan(r.size() - 22);
        EXPECT_EQ(read_u16_le(end, 8), std::min<uint64_t>(c.count, 0xFFFF));
        EXPECT_EQ(read_u32_le(end, 12), std::min<uint64_t>(c.size, 0xFFFFFFFF));
        EXPECT_EQ(read_u32_le(end, 16), std::min<uint64_t>(c.offset, 0xFFFFFFFF));
        if (c.zip64) {
            EXPECT_EQ(read_u64_le(r, 32), c.count);
            EXPECT_EQ(read_u64_le(r, 40), c.size);
            EXPECT_EQ(read_u64_le(r, 48), c.offset);
            // The locator begins at 56 and points to the ZIP64 end record, which follows the
            // directory directly: 0x123456789 + 0x100000001 = 0x22345678A in the last case.
            EXPECT_EQ(read_u64_le(r, 56 + 8), c.offset + c.size);
        }
    }
}

// One archive with all three kinds of entry and a non-ASCII name, written twice; a timestamp or
// any other varying state would make the bytes differ.
TEST(ZipWriter, SameEntriesGiveTheSameBytes) {
    const std::vector<testing::EntrySpec> specs = {
        DirectoryEntry{"Inbox/"},
        WholeEntry{"Inbox/Grüße – 日本.eml", testing::text_bytes(5000)},
        StreamedEntry{"Inbox.mbox", {testing::text_bytes(70000, 3), testing::text_bytes(10, 4)}},
        WholeEntry{"raw.bin", testing::noise(3000)},
    };
    const auto a = testing::archive_bytes(specs);
    EXPECT_EQ(testing::archive_bytes(specs), a);
}

TEST(ZipWriter, OverlongNameIsRefused) {
    testing::TempDir dir;
    ZipWriter writer(testing::create_test_output(dir.file("a.zip")));
    // One byte more than the 16-bit name length field can express.
    const std::string name(65536, 'n');
    auto added = add_zip_entry(writer, name, testing::bytes_of("x"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), ZipErrorKind::InvalidData);
    EXPECT_EQ(added.error().to_string(), "entry name of 65536 bytes is longer than 65535 bytes");
    EXPECT_FALSE(begin_zip_stream_entry(writer, name));
    // The refusal comes before anything is written or recorded, so the same writer still accepts
    // the longest legal name below.
    EXPECT_TRUE(writer.entries().empty());
    EXPECT_EQ(writer.offset(), 0u);
    EXPECT_TRUE(add_zip_entry(writer, std::string(65535, 'n'), testing::bytes_of("x")));
}

// Another entry's bytes would land in the middle of the open stream's data. This is a caller's
// mistake, so it throws InternalFault instead of returning a ZipError.
TEST(ZipWriter, NoOtherEntryWhileAStreamIsOpen) {
    testing::TempDir dir;
    ZipWriter writer(testing::create_test_output(dir.file("a.zip")));
    auto entry = begin_zip_stream_entry(writer, "a.mbox");
    ASSERT_TRUE(entry);
    EXPECT_THROW((void)add_zip_entry(writer, "b", testing::bytes_of("x")), InternalFault);
    EXPECT_THROW((void)add_zip_directory_entry(writer, "d/"), InternalFault);
    EXPECT_THROW((void)begin_zip_stream_entry(writer, "c.mbox"), InternalFault);
    // Finishing consumes the entry and frees the writer for the next one.
    ASSERT_TRUE(finish_zip_stream_entry(writer, std::move(*entry)));
    EXPECT_TRUE(add_zip_directory_entry(writer, "d/"));
    // Just the stream and the directory: the three refused calls recorded nothing.
    EXPECT_EQ(writer.entries().size(), 2u);
}

TEST(ZipWriter, OutputFailureIsAnIoError) {
    // /dev/full takes the buffered writes' pwrite with ENOSPC.
    const int fd = ::open("/dev/full", O_RDWR | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    ZipWriter writer(new_output_file(OwnedFile(fd)));
    // 100 bytes stay in the buffer, so adding the entry succeeds; the device's error appears only
    // when the directory is written and the buffer has to go out.
    ASSERT_TRUE(add_zip_entry(writer, "a", testing::noise(100)));
    auto end = write_zip_central_directory(std::move(writer));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), ZipErrorKind::Io);
    EXPECT_TRUE(end.error().io_code());
}

}  // namespace
}  // namespace kelvane
