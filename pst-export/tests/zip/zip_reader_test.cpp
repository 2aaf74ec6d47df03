// The ZIP reader against damaged archives: each case patches the bytes of a
// small archive written by the ZipWriter and expects the reader's exact
// error text from listing, from a whole read or from a streamed read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "byte_patch.hpp"
#include "kelvane/pst-format/le.hpp"
#include "zip/zip_directory.hpp"
#include "zip_fixtures.hpp"

namespace kelvane {
namespace {

using testing::DirectoryEntry;
using testing::StreamedEntry;
using testing::WholeEntry;

// Entries 0 "a.txt" deflated, 1 "b.bin" stored, 2 "Inbox/", 3 "s.mbox" streamed.
struct Base {
    // The finished archive as the writer made it, without patches; tests that damage it work on a
    // copy.
    std::vector<uint8_t> bytes;
    // What the writer recorded for each entry, in the order of the specs, so the same index fits
    // `entries` and `data`.
    std::vector<ZipEntry> entries;
    // The uncompressed content expected back from each entry.
    std::vector<std::vector<uint8_t>> data;
};

// The archive is built on the first call and shared by the tests after that. It is const because
// offsets, sizes and expected texts are all taken from these intact bytes.
const Base& base() {
    static const Base b = [] {
        const std::vector<testing::EntrySpec> specs = {
            WholeEntry{"a.txt", testing::text_bytes(2000)},
            WholeEntry{"b.bin", testing::noise(500)},
            DirectoryEntry{"Inbox/"},
            StreamedEntry{"s.mbox", {testing::text_bytes(3000, 2), testing::text_bytes(4000, 3)}},
        };
        // The order of `specs` fixes the entry numbers that the cases below use, so a new spec
        // belongs at the end, and the cases that count entries (such as "one entry too many")
        // change with it.
        Base out;
        out.bytes = testing::archive_bytes(specs, &out.entries);
        for (const auto& s : specs) out.data.push_back(testing::spec_data(s));
        return out;
    }();
    return b;
}

// Offset of the end of central directory record. This holds only while the archive has no comment
// and is at least kZipEndSize long, so a patch that resizes the archive must call it before the
// resize.
size_t end_at(const std::vector<uint8_t>& a) { return a.size() - kZipEndSize; }

// File offset of central directory header `i`.
size_t central_at(const std::vector<uint8_t>& a, size_t i) {
    // The directory's offset is the 32-bit field at 16 in the end record. It is read from the
    // array passed in, so a patch to that field moves the result.
    size_t pos = read_u32_le(a, end_at(a) + 16);
    // A central header is 46 fixed bytes, then name, extra field and comment, whose lengths stand
    // at 28, 30 and 32. With a 5-byte name and the other two empty, the next header is 51 bytes
    // on. Patching a length of an earlier entry therefore shifts the lookup of later ones.
    for (; i > 0; --i) pos += 46 + read_u16_le(a, pos + 28) + read_u16_le(a, pos + 30) + read_u16_le(a, pos + 32);
    return pos;
}

// Taken from the writer's record and not from the patched bytes, so it stays right after a central
// header has been damaged.
size_t local_at(size_t i) { return base().entries[i].local_header_offset; }
// Offset of the entry's first data byte in the intact archive. It must not be used on bytes whose
// layout before that entry has changed.
size_t data_at(size_t i) {
    const auto& a = base().bytes;
    const size_t l = local_at(i);
    // The local header has 30 fixed bytes, with the name length at 26 and the extra field length
    // at 28. The local extra field can differ in size from the central one, so the local lengths
    // are the ones that count.
    return l + 30 + read_u16_le(a, l + 26) + read_u16_le(a, l + 28);
}

// Expected text of a refused range, made by the same FormatError function so the cases do not
// repeat its wording.
std::string outside(uint64_t offset, uint64_t length, uint64_t size) {
    return FormatError::read_out_of_range(offset, length, size).to_string();
}

// How far a case goes: listing only, or listing followed by a whole or a streamed read of one
// entry.
enum class Op { List, Data, Stream };

struct Case {
    const char* what;
    // Gets its own copy of the intact archive and may change bytes or the length.
    std::function<void(std::vector<uint8_t>&)> patch;
    Op op;
    size_t entry;          // for Data and Stream
    std::string expected;  // empty: succeeds
};

// Applies the patch and returns the error text of the first step that fails, or an empty string
// when they all succeed.
std::string run(const Case& c) {
    std::vector<uint8_t> a = base().bytes;
    c.patch(a);
    testing::MemoryArchive file(a);
    auto listed = read_zip_archive(file);
    // A listing error is returned for Data and Stream cases too. Such a case must therefore patch
    // both headers alike, or the listing fails first and its text does not match the expected one.
    if (c.op == Op::List || !listed) return listed ? std::string() : listed.error().to_string();
    // The entry comes from the patched listing, so the read works with the damaged sizes, method
    // and CRC-32.
    const ZipEntry& e = (*listed)[c.entry];
    if (c.op == Op::Data) {
        auto data = read_zip_entry_data(file, e);
        return data ? std::string() : data.error().to_string();
    }
    // The same outcome whatever the read size.
    std::string texts[2];
    // One byte at a time, then pieces of up to 1000 bytes: an error must not depend on where the
    // caller's buffer ends.
    const size_t steps[2] = {1, 1000};
    for (int i = 0; i < 2; ++i) {
        auto data = testing::stream_all(file, e, steps[i]);
        texts[i] = data ? std::string() : data.error().to_string();
    }
    EXPECT_EQ(texts[0], texts[1]) << c.what;
    return texts[1];
}

// Most patches here touch a single field. A List case changes one of the two headers to provoke a
// difference; a Data or Stream case that changes a header field changes it in both, so that the
// listing passes and the read meets the damage.
TEST(ZipReader, DamagedArchivesGiveTheirErrorTexts) {
    using testing::put_u16;
    using testing::put_u32;
    using testing::put_u64;
    // Size and directory length before patching; the expected range errors are built from them.
    const size_t size = base().bytes.size();
    const size_t cd_size = read_u32_le(base().bytes, end_at(base().bytes) + 12);
    // 30 fixed bytes and the 6 of the name "s.mbox". The field then holds its id at 0, its length
    // at 2, the uncompressed size at 4 and the compressed size at 12.
    const size_t s_extra = local_at(3) + 30 + 6;  // the streamed entry's ZIP64 extra field
    const std::vector<Case> cases = {
        {"intact", [](auto&) {}, Op::List, 0, ""},
        {"21 bytes", [](auto& a) { a.assign(21, 0); }, Op::List, 0, "too short for a ZIP archive"},
        {"22 zero bytes", [](auto& a) { a.assign(22, 0); }, Op::List, 0, "no end of central directory"},
        {"truncated by one byte", [](auto& a) { a.pop_back(); }, Op::List, 0, "no end of central directory"},
        {"truncated to half", [](auto& a) { a.resize(a.size() / 2); }, Op::List, 0, "no end of central directory"},
        {"comment of 65535 bytes",
         [](auto& a) {
             // The length field is set before the resize, since end_at counts back from the end.
             // 65535 is the largest comment a 16-bit length can state, and the end record must
             // still be found in front of it.
             put_u16(a, end_at(a) + 20, 0xFFFF);
             a.resize(a.size() + 0xFFFF, 'c');
         },
         Op::List, 0, ""},
        {"comment past the window",
         [](auto& a) {
             // The same stated length with one byte more behind it, which puts the end record one
             // byte further from the end than the largest comment allows.
             put_u16(a, end_at(a) + 20, 0xFFFF);
             a.resize(a.size() + 0xFFFF + 1, 'c');
         },
         Op::List, 0, "no end of central directory"},
        {"central directory past the end", [](auto& a) { put_u32(a, end_at(a) + 16, static_cast<uint32_t>(a.size())); },
         Op::List, 0, outside(size, cd_size, size)},
        {"central directory longer than the file",
         [](auto& a) { put_u32(a, end_at(a) + 12, static_cast<uint32_t>(a.size())); }, Op::List, 0,
         outside(read_u32_le(base().bytes, end_at(base().bytes) + 16), size, size)},
        {"one entry too many", [](auto& a) { put_u16(a, end_at(a) + 10, 5); }, Op::List, 0,
         "bad central directory entry"},
        {"central signature", [](auto& a) { a[central_at(a, 1)] ^= 1; }, Op::List, 0, "bad central directory entry"},
        {"name past the directory", [](auto& a) { put_u16(a, central_at(a, 3) + 28, 0x100); }, Op::List, 0,
         "central directory entry overruns"},
        {"comment past the directory", [](auto& a) { put_u16(a, central_at(a, 0) + 32, 0xFFFF); }, Op::List, 0,
         "central directory entry overruns"},
        {"name not UTF-8",
         [](auto& a) {
             // 0xFF occurs nowhere in valid UTF-8. Both copies of the name are changed so that
             // they still agree and only the encoding is wrong.
             a[central_at(a, 0) + 46] = 0xFF;
             a[local_at(0) + 30] = 0xFF;
         },
         Op::List, 0, "entry name is not UTF-8"},
        {"ZIP64 marker without a locator", [](auto& a) { put_u16(a, end_at(a) + 10, 0xFFFF); }, Op::List, 0,
         "no ZIP64 locator"},
        {"local signature", [](auto& a) { a[local_at(0)] ^= 1; }, Op::List, 0, "a.txt: bad local header"},
        {"local header offset past the end",
         [](auto& a) { put_u32(a, central_at(a, 1) + 42, static_cast<uint32_t>(a.size())); }, Op::List, 0,
         outside(size, 30, size)},
        {"local name", [](auto& a) { a[local_at(0) + 30] = 'b'; }, Op::List, 0,
         "a.txt: local header differs from the central directory (name)"},
        {"local name length", [](auto& a) { put_u16(a, local_at(1) + 26, 4); }, Op::List, 0,
         "b.bin: local header differs from the central directory (name)"},
        {"local method", [](auto& a) { put_u16(a, local_at(0) + 8, 0); }, Op::List, 0,
         "a.txt: local header differs from the central directory (method)"},
        {"local CRC-32", [](auto& a) { a[local_at(1) + 14] ^= 0x80; }, Op::List, 0,
         "b.bin: local header differs from the central directory (CRC-32)"},
        {"central CRC-32", [](auto& a) { a[central_at(a, 0) + 16] ^= 0x01; }, Op::List, 0,
         "a.txt: local header differs from the central directory (CRC-32)"},
        {"local compressed size", [](auto& a) { a[local_at(0) + 18] ^= 0x01; }, Op::List, 0,
         "a.txt: local header differs from the central directory (compressed size)"},
        {"local uncompressed size", [](auto& a) { a[local_at(1) + 22] ^= 0x01; }, Op::List, 0,
         "b.bin: local header differs from the central directory (uncompressed size)"},
        {"directory's local sizes", [](auto& a) { put_u32(a, local_at(2) + 22, 1); }, Op::List, 0,
         "Inbox/: local header differs from the central directory (uncompressed size)"},
        {"streamed CRC-32 not patched", [](auto& a) { put_u32(a, local_at(3) + 14, 0); }, Op::List, 0,
         "s.mbox: local header differs from the central directory (CRC-32)"},
        {"streamed sizes not patched", [=](auto& a) { put_u64(a, s_extra + 4, 0); }, Op::List, 0,
         "s.mbox: local header differs from the central directory (ZIP64 extra field)"},
        {"streamed compressed size off by one", [=](auto& a) { a[s_extra + 12] ^= 1; }, Op::List, 0,
         "s.mbox: local header differs from the central directory (ZIP64 extra field)"},
        {"streamed sizes swapped",
         [=](auto& a) {
             // The first size is kept aside because the next line overwrites it. Both values
             // remain plausible sizes, so only a check of each against its own central value
             // notices the swap.
             const uint64_t u = read_u64_le(a, s_extra + 4);
             put_u64(a, s_extra + 4, read_u64_le(a, s_extra + 12));
             put_u64(a, s_extra + 12, u);
         },
         Op::List, 0, "s.mbox: local header differs from the central directory (ZIP64 extra field)"},
        {"streamed ZIP64 field shortened", [=](auto& a) { put_u16(a, s_extra + 2, 8); }, Op::List, 0,
         "s.mbox: local header differs from the central directory (ZIP64 extra field)"},
        {"streamed ZIP64 field overruns", [=](auto& a) { put_u16(a, s_extra + 2, 17); }, Op::List, 0,
         "s.mbox: local header differs from the central directory (ZIP64 extra field)"},
        {"streamed extra field dropped", [](auto& a) { put_u16(a, local_at(3) + 28, 0); }, Op::List, 0,
         "s.mbox: local header differs from the central directory (ZIP64 extra field)"},
        {"streamed ZIP64 field renamed", [=](auto& a) { put_u16(a, s_extra, 0x5455); }, Op::List, 0,
         "s.mbox: local header differs from the central directory (ZIP64 extra field)"},
        {"data past the end",
         [](auto& a) {
             // 1 MiB is more than the whole archive holds. With both headers agreeing on it, the
             // listing has to compare the data's range with the file's length.
             put_u32(a, central_at(a, 1) + 20, 0x100000);
             put_u32(a, local_at(1) + 18, 0x100000);
         },
         Op::List, 0, outside(data_at(1), 0x100000, size)},
        {"stored byte changed (whole)", [](auto& a) { a[data_at(1) + 100] ^= 0x20; }, Op::Data, 1,
         "b.bin: size or CRC-32 mismatch"},
        {"stored byte changed (stream)", [](auto& a) { a[data_at(1) + 100] ^= 0x20; }, Op::Stream, 1,
         "b.bin: size or CRC-32 mismatch"},
        {"CRC-32 flipped in both headers (whole)",
         [](auto& a) {
             // The headers agree with each other but not with the data, so the listing passes and
             // only the check after inflating can fail.
             a[central_at(a, 0) + 16] ^= 4;
             a[local_at(0) + 14] ^= 4;
         },
         Op::Data, 0, "a.txt: size or CRC-32 mismatch"},
        {"CRC-32 flipped in both headers (stream)",
         [](auto& a) {
             a[central_at(a, 3) + 16] ^= 4;
             a[local_at(3) + 14] ^= 4;
         },
         Op::Stream, 3, "s.mbox: size or CRC-32 mismatch"},
        {"bad deflate block (whole)", [](auto& a) { a[data_at(0)] = 0xFF; }, Op::Data, 0,
         "a.txt: cannot inflate: Z_DATA_ERROR"},
        {"bad deflate block (stream)", [](auto& a) { a[data_at(3)] = 0xFF; }, Op::Stream, 3,
         "s.mbox: cannot inflate: Z_DATA_ERROR"},
        {"method 9 (whole)",
         [](auto& a) {
             // The method stands at 10 in the central header and at 8 in the local one. The
             // listing accepts an unknown method; reading the entry refuses it.
             put_u16(a, central_at(a, 0) + 10, 9);
             put_u16(a, local_at(0) + 8, 9);
         },
         Op::Data, 0, "a.txt: compression method 9"},
        {"method 9 (stream)",
         [](auto& a) {
             put_u16(a, central_at(a, 1) + 10, 9);
             put_u16(a, local_at(1) + 8, 9);
         },
         Op::Stream, 1, "b.bin: compression method 9"},
        {"recorded size too small (whole)",
         [](auto& a) {
             // The data inflates to 2000 bytes. With room for the recorded 1999, the whole read
             // runs out of output and reports zlib's Z_BUF_ERROR.
             put_u32(a, central_at(a, 0) + 24, 1999);
             put_u32(a, local_at(0) + 22, 1999);
         },
         Op::Data, 0, "a.txt: cannot inflate: Z_BUF_ERROR"},
        {"recorded size too small (stream)",
         [](auto& a) {
             // The same damage as in the case before, but the streamed read words it differently.
             put_u32(a, central_at(a, 0) + 24, 1999);
             put_u32(a, local_at(0) + 22, 1999);
         },
         Op::Stream, 0, "a.txt: longer than its recorded size"},
        {"stored size too small (stream)",
         [](auto& a) {
             // Only the uncompressed size changes; the compressed size stays 500, so a stored
             // entry has one byte more than it claims.
             put_u32(a, central_at(a, 1) + 24, 499);
             put_u32(a, local_at(1) + 22, 499);
         },
         Op::Stream, 1, "b.bin: longer than its recorded size"},
        {"recorded size too large (whole)",
         [](auto& a) {
             // Inflating ends properly at 2000 bytes, one short of the recorded 2001. The CRC-32
             // still fits the data, so the size comparison has to catch this.
             put_u32(a, central_at(a, 0) + 24, 2001);
             put_u32(a, local_at(0) + 22, 2001);
         },
         Op::Data, 0, "a.txt: size or CRC-32 mismatch"},
        {"recorded size too large (stream)",
         [](auto& a) {
             put_u32(a, central_at(a, 0) + 24, 2001);
             put_u32(a, local_at(0) + 22, 2001);
         },
         Op::Stream, 0, "a.txt: size or CRC-32 mismatch"},
        {"deflate data cut short (whole)",
         [](auto& a) {
             // Without its last two bytes the deflate stream has no proper end. The compressed
             // size is lowered in both headers and the bytes themselves stay in place.
             const uint32_t c = read_u32_le(a, central_at(a, 0) + 20) - 2;
             put_u32(a, central_at(a, 0) + 20, c);
             put_u32(a, local_at(0) + 18, c);
         },
         Op::Data, 0, "a.txt: cannot inflate: Z_BUF_ERROR"},
        {"deflate data cut short (stream)",
         [](auto& a) {
             // Cut to half, the streamed read does not give an inflate error as the whole read
             // does; the missing output shows up in the closing size and CRC-32 check.
             const uint32_t c = read_u32_le(a, central_at(a, 0) + 20) / 2;
             put_u32(a, central_at(a, 0) + 20, c);
             put_u32(a, local_at(0) + 18, c);
         },
         Op::Stream, 0, "a.txt: size or CRC-32 mismatch"},
    };
    for (const Case& c : cases) {
        // EXPECT and not ASSERT, so one failing case does not hide the ones after it.
        EXPECT_EQ(run(c), c.expected) << c.what;
    }
}

TEST(ZipReader, EveryEntryReadsBackWholeAndStreamed) {
    testing::MemoryArchive file(base().bytes);
    auto listed = read_zip_archive(file);
    ASSERT_TRUE(listed) << listed.error().to_string();
    ASSERT_EQ(*listed, base().entries);
    for (size_t i = 0; i < listed->size(); ++i) {
        SCOPED_TRACE(i);
        auto whole = read_zip_entry_data(file, (*listed)[i]);
        ASSERT_TRUE(whole) << whole.error().to_string();
        EXPECT_EQ(*whole, base().data[i]);
        // The steps are a single byte, a size that does not divide the content (7000 is 9 times
        // 777 and 7 over), and a buffer larger than any entry here.
        for (size_t step : {size_t{1}, size_t{777}, size_t{1} << 20}) {
            auto streamed = testing::stream_all(file, (*listed)[i], step);
            ASSERT_TRUE(streamed) << streamed.error().to_string();
            EXPECT_EQ(*streamed, base().data[i]);
        }
    }
}

// The reads the reader makes: the listing one for the tail, one for the
// central directory and one for each local header the writer made for a
// whole entry (a streamed entry's header, with its ZIP64 field, in two);
// a whole entry read back in one read, its header with its data.
TEST(ZipReader, LocalHeadersAndWholeEntriesAreReadInOnePiece) {
    // Passes each read on to the wrapped archive and counts it. It keeps only a reference, so the
    // archive must outlive it.
    struct Counted final : ReadAt {
        explicit Counted(const ReadAt& f) : file(f) {}
        uint64_t len() const override { return file.len(); }
        FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
            ++calls;
            return file.read_at(offset, destination);
        }
        const ReadAt& file;
        // Mutable because read_at is const; this also lets the test reset the count on a const
        // object.
        mutable uint64_t calls = 0;
    };
    const testing::MemoryArchive archive(base().bytes);
    const Counted file(archive);
    auto listed = read_zip_archive(file);
    ASSERT_TRUE(listed) << listed.error().to_string();
    // Tail and central directory, then one read for each of the three whole entries and two for
    // the streamed one: 7 in all.
    EXPECT_EQ(file.calls, 2u + 3u + 2u);
    // Entry 3 is left out because its header with the ZIP64 field takes more than one read.
    for (size_t i : {size_t{0}, size_t{1}, size_t{2}}) {
        SCOPED_TRACE(i);
        file.calls = 0;
        auto whole = read_zip_entry_data(file, (*listed)[i]);
        ASSERT_TRUE(whole) << whole.error().to_string();
        EXPECT_EQ(*whole, base().data[i]);
        EXPECT_EQ(file.calls, 1u);
    }
}

TEST(ZipReader, StreamedMismatchIsReportedAfterEveryByte) {
    std::vector<uint8_t> a = base().bytes;
    // With the damage in the last byte, no earlier read could have noticed it.
    a[data_at(1) + 499] ^= 1;  // the last stored byte
    testing::MemoryArchive file(a);
    auto listed = read_zip_archive(file);
    ASSERT_TRUE(listed);
    auto reader = open_zip_entry_stream(file, (*listed)[1]);
    ASSERT_TRUE(reader);
    std::vector<uint8_t> buffer(100);
    uint64_t handed = 0;
    for (;;) {
        auto n = read_zip_entry_stream(*reader, buffer);
        if (!n) {
            EXPECT_EQ(n.error().to_string(), "b.bin: size or CRC-32 mismatch");
            break;
        }
        // Zero means a proper end, which would be wrong here; stopping also keeps the loop from
        // running on.
        ASSERT_GT(*n, 0u) << "ended without the mismatch";
        handed += *n;
    }
    // The CRC-32 is known only after the last byte, so the caller has already been handed all 500
    // bytes when the error comes. Callers must not treat streamed data as verified before the
    // stream ends.
    EXPECT_EQ(handed, 500u);
    // A failed stream never turns into an ended one.
    EXPECT_FALSE(reader->finished());
    // The error is kept: a further read repeats it and does not return zero.
    auto again = read_zip_entry_stream(*reader, buffer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "b.bin: size or CRC-32 mismatch");
}

TEST(ZipReader, EndedStreamKeepsGivingZero) {
    testing::MemoryArchive file(base().bytes);
    // Opened from the writer's own record, without a listing first.
    auto reader = open_zip_entry_stream(file, base().entries[3]);
    ASSERT_TRUE(reader);
    std::vector<uint8_t> buffer(1 << 16);
    uint64_t total = 0;
    for (;;) {
        auto n = read_zip_entry_stream(*reader, buffer);
        ASSERT_TRUE(n) << n.error().to_string();
        if (*n == 0) break;
        total += *n;
    }
    EXPECT_EQ(total, base().data[3].size());
    EXPECT_TRUE(reader->finished());
    // Reading past the end is allowed and must neither fail nor start again.
    for (int i = 0; i < 2; ++i) {
        auto n = read_zip_entry_stream(*reader, buffer);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 0u);
    }
}

TEST(ZipReader, Zip64RecordsAreFollowedAndChecked) {
    std::vector<testing::EntrySpec> specs;
    // 65535 directories and one more entry make 65536, which the end record's 16-bit count cannot
    // hold, so the writer has to add the ZIP64 records.
    for (size_t i = 0; i < 0xFFFF; ++i) specs.push_back(DirectoryEntry{std::to_string(i) + "/"});
    specs.push_back(WholeEntry{"last", testing::bytes_of("last entry")});
    std::vector<ZipEntry> recorded;
    const std::vector<uint8_t> a = testing::archive_bytes(specs, &recorded);
    // The file ends with the 20-byte ZIP64 locator and the 22-byte end record, which has no
    // comment here.
    const size_t locator = a.size() - 22 - 20;
    // The locator's 64-bit field at 8 gives the offset of the ZIP64 end record, whose total entry
    // count stands at 32.
    const size_t record = read_u64_le(a, locator + 8);
    struct Damage {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> patch;
        std::string expected;
    };
    const std::vector<Damage> cases = {
        {"intact", [](auto&) {}, ""},
        {"locator signature", [&](auto& a) { a[locator] ^= 1; }, "no ZIP64 locator"},
        {"ZIP64 end record signature", [&](auto& a) { a[record] ^= 1; }, "bad ZIP64 end record"},
        {"locator past the end", [&](auto& a) { testing::put_u64(a, locator + 8, a.size()); },
         outside(a.size(), 56, a.size())},
        {"ZIP64 count one more", [&](auto& a) { testing::put_u64(a, record + 32, 0x10001); },
         "bad central directory entry"},
    };
    for (const Damage& d : cases) {
        std::vector<uint8_t> copy = a;
        d.patch(copy);
        testing::MemoryArchive file(copy);
        auto listed = read_zip_archive(file);
        EXPECT_EQ(listed ? std::string() : listed.error().to_string(), d.expected) << d.what;
        if (listed) {
            EXPECT_EQ(*listed, recorded);
        }
    }
}

TEST(ZipDirectory, Zip64ExtraFieldsInTheCentralDirectory) {
    // One central header for "n" with the given extra field and 32-bit
    // fields set to 0xFFFFFFFF where `large` says.
    auto header = [](std::vector<uint8_t> extra, bool large) {
        // Fields not set below stay zero, among them flags, method, CRC-32 and comment length.
        std::vector<uint8_t> h(46, 0);
        testing::put_u32(h, 0, kZipCentralHeaderSignature);
        // The small values 3, 4 and 5 all differ, so a mix-up of compressed size, uncompressed
        // size and offset would show.
        testing::put_u32(h, 20, large ? 0xFFFFFFFF : 3);
        testing::put_u32(h, 24, large ? 0xFFFFFFFF : 4);
        testing::put_u32(h, 42, large ? 0xFFFFFFFF : 5);
        testing::put_u16(h, 28, 1);
        // The true length of the extra bytes, so the header itself always fits and only a length
        // declared inside the extra field can be wrong.
        testing::put_u16(h, 30, static_cast<uint16_t>(extra.size()));
        h.push_back('n');
        h.insert(h.end(), extra.begin(), extra.end());
        return h;
    };
    // `size` is written as given and not derived from `values`, so a field can claim more than it
    // holds: field(1, 24, {7}) declares 24 bytes and carries 8.
    auto field = [](uint16_t id, uint16_t size, std::vector<uint64_t> values) {
        std::vector<uint8_t> f;
        append_u16_le(f, id);
        append_u16_le(f, size);
        for (uint64_t v : values) append_u64_le(f, v);
        return f;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> directory;
        std::string expected;  // empty: parses
        uint64_t uncompressed, compressed, offset;
    };
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // ZIP64 values come in a fixed order, uncompressed size, compressed size, offset, and only for
    // fields holding the 0xFFFFFFFF marker. Hence {7, 8, 9} gives 7, 8 and 9 for a large header,
    // while a small one keeps 4, 3 and 5.
    const std::vector<Case> cases = {
        {"all three", header(field(1, 24, {7, 8, 9}), true), "", 7, 8, 9},
        {"after another field", header(cat(field(0x5455, 8, {1}), field(1, 24, {7, 8, 9})), true), "", 7, 8, 9},
        {"field ignored for small values", header(field(1, 24, {7, 8, 9}), false), "", 4, 3, 5},
        {"values that do not fit keep the marker", header(field(1, 8, {7}), true), "", 7, 0xFFFFFFFF, 0xFFFFFFFF},
        {"declared past the extra field", header(cat(field(1, 24, {7}), {}), true), "ZIP64 extra field overruns", 0,
         0, 0},
        {"other field past the extra field ends the walk", header(field(0x5455, 40, {1}), true), "", 0xFFFFFFFF,
         0xFFFFFFFF, 0xFFFFFFFF},
        {"three bytes of extra field", header({1, 0, 0}, true), "", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        auto parsed = parse_zip_central_directory(c.directory, 1);
        if (!c.expected.empty()) {
            ASSERT_FALSE(parsed) << c.what;
            EXPECT_EQ(parsed.error().to_string(), c.expected) << c.what;
            // A failed parse has no entries to compare.
            continue;
        }
        ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().to_string();
        EXPECT_EQ((*parsed)[0].uncompressed_size, c.uncompressed) << c.what;
        EXPECT_EQ((*parsed)[0].compressed_size, c.compressed) << c.what;
        EXPECT_EQ((*parsed)[0].local_header_offset, c.offset) << c.what;
    }
    // A count far beyond what the directory holds fails on the first missing
    // header, without setting memory aside for the count.
    auto huge = parse_zip_central_directory(header({}, false), UINT64_MAX);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().to_string(), "bad central directory entry");
}

TEST(ZipReader, ReadArchiveBytesHoldsEveryRangeToTheFile) {
    testing::MemoryArchive file(std::vector<uint8_t>(100, 7));
    EXPECT_EQ(read_archive_bytes(file, 0, 100)->size(), 100u);
    // An empty range right at the end is valid; one that starts at 101 is refused below.
    EXPECT_EQ(read_archive_bytes(file, 100, 0)->size(), 0u);
    // For {1, UINT64_MAX} and {UINT64_MAX, 2} the sum of offset and length wraps round to 0 and 1,
    // so a plain check of the sum against 100 would let them through. The last pair does not wrap
    // but is far too long to set memory aside for.
    for (auto [offset, length] : {std::pair<uint64_t, uint64_t>{0, 101}, {101, 0}, {1, UINT64_MAX},
                                  {UINT64_MAX, 2}, {50, 1ull << 62}}) {
        auto r = read_archive_bytes(file, offset, length);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ZipErrorKind::InvalidData);
        EXPECT_EQ(r.error().to_string(), outside(offset, length, 100));
    }
}

TEST(ZipReader, EmptyArchive) {
    const auto a = testing::archive_bytes({});
    // Just the end record, the smallest archive there is; the 21-byte case above falls one byte
    // short of it.
    EXPECT_EQ(a.size(), 22u);
    testing::MemoryArchive file(a);
    auto listed = read_zip_archive(file);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace kelvane
