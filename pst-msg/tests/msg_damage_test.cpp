// Damaged and hostile .msg files: each gives its PST-Q001..Q003 error with
// the exact text, never a crash, a hang or a read beyond the file.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-msg/cfb/cfb_reader.hpp"
#include "kelvane/pst-msg/msg_reader.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"
#include "msg_fixtures.hpp"

namespace kelvane {
namespace {

using testing::bytes_of;
using testing::pattern;
using testing::prop;
using testing::property_stream;
using testing::raw_cfb;
using testing::storage;
using testing::stream;
using testing::utf16_of;

// The first property's value 1 is stored as four little-endian bytes. It is any method but 5, so
// the reader looks for no embedded message here. The second carries the raw bytes whose chain the
// damage cases corrupt.
MsgAttachment data_attachment(MsgBytes data) {
    MsgAttachment a;
    a.properties.push_back(prop(0x3705, 0x0003, {1, 0, 0, 0}));
    a.properties.push_back(prop(0x3701, 0x0102, std::move(data)));
    return a;
}

// A message with two regular-sector attachments, mini-stream values and a
// recipient, written by our writer.
std::vector<uint8_t> make_base_file(size_t attachments) {
    MsgMessage m;
    m.properties.push_back(prop(0x0037, 0x001F, utf16_of("subject")));
    m.properties.push_back(prop(0x1000, 0x001F, utf16_of("body")));
    MsgRecipient r;
    r.properties.push_back(prop(0x3001, 0x001F, utf16_of("Someone")));
    m.recipients.push_back(r);
    // At 10,000 bytes each payload is above the 4,096-byte mini-stream cutoff of compound files,
    // so it takes 20 regular sectors of its own, the last holding 272 bytes. The short strings
    // above go to the mini stream instead, which gives the cases both kinds of chain.
    for (size_t i = 0; i < attachments; ++i) m.attachments.push_back(data_attachment(pattern(10000, uint8_t(i))));
    auto bytes = write_msg(m);
    EXPECT_TRUE(bytes);
    return *bytes;
}

// Returns a copy, so a case may damage its bytes freely while the cached files stay intact. The
// two sizes in use are built once, both on the first call; another count is built anew each time.
std::vector<uint8_t> base_file(size_t attachments = 2) {
    static const std::vector<uint8_t> two = make_base_file(2);
    static const std::vector<uint8_t> many = make_base_file(300);
    return attachments == 2 ? two : attachments == 300 ? many : make_base_file(attachments);
}

// Where our writer put things: one FAT sector first, the directory in
// consecutive sectors.
struct Layout {
    // Members are initialised in the order they are declared, so `file` copies the bytes before
    // `original` takes them by move. With `original` declared first, `file` would copy a
    // moved-from vector.
    explicit Layout(std::vector<uint8_t> bytes) : file(bytes), original(std::move(bytes)) {
        auto r = CfbReader::open(original);
        EXPECT_TRUE(r);
        if (r) reader.emplace(std::move(*r));
    }
    std::vector<uint8_t> file;  // the copy to damage
    std::vector<uint8_t> original;
    std::optional<CfbReader> reader;  // over the original

    // An unknown path records a test failure and goes on with entry 0, so the offsets derived from
    // it stay computable.
    CfbEntryId id(const std::string& path) const {
        auto id = reader ? reader->find(path) : std::nullopt;
        EXPECT_TRUE(id) << path;
        return id.value_or(0);
    }
    // Byte offset of a directory entry. Header offset 48 holds the first directory sector, sector
    // n starts at (n + 1) * 512 because the header fills the first 512 bytes, and an entry takes
    // 128 bytes. With the directory at sector 1, entry 5 lies at 1024 + 640 = 1664. The lookup
    // uses `original`, so edits already made to `file` don't shift it.
    size_t entry(const std::string& path) const {
        return (read_u32_le(original, 48) + 1) * 512ull + id(path) * 128ull;
    }
    // Offset 116 of an entry is its first sector. For a stream below the mini-stream cutoff the
    // number counts 64-byte mini sectors, not file sectors.
    uint32_t start(const std::string& path) const { return read_u32_le(original, entry(path) + 116); }
    // Sector 0 starts at byte 512 and holds four bytes for each sector's successor, so the link of
    // sector 10 is at 552. One FAT sector covers sectors 0 to 127, enough for the two-attachment
    // file this is used on.
    void set_fat(uint32_t sector, uint32_t next) { write_u32_le(file, 512 + 4ull * sector, next); }
};

const std::string kA0 = "/__attach_version1.0_#00000000/__substg1.0_37010102";
const std::string kA1 = "/__attach_version1.0_#00000001/__substg1.0_37010102";

// One damaged file and the error it must give. The file is a builder rather than bytes, so the
// list stays small and each file exists only while its case runs; `display` gets the finished file
// because some texts quote its size or a number read from it.
struct DamageCase {
    std::string what;
    std::function<std::vector<uint8_t>()> file;
    std::function<std::string(const std::vector<uint8_t>&)> display;  // of the file built
    MsgReadLimits limits = {};
};

// The prefixes are spelled out here instead of being taken from MsgError, so a change of code or
// wording there makes these tests fail.
std::string q1(const std::string& text) { return "PST-Q001: not a readable .msg file: " + text; }
std::string q2(const std::string& text) { return "PST-Q002: invalid .msg content: " + text; }
std::string q3(const std::string& text) { return "PST-Q003: .msg limit reached: " + text; }

// For texts that don't depend on the file; it has the signature `display` needs and ignores its
// argument.
auto fixed(std::string display) {
    return [display](const std::vector<uint8_t>&) { return display; };
}

// A message storage nested `levels` deep through attachments with method 5,
// written as raw streams (the writer stops at 65 levels).
std::vector<uint8_t> nested_file(int levels) {
    std::vector<testing::RawEntry> entries;
    std::string p = "/";
    for (int level = 0; level < levels; ++level) {
        // The top-level message has a 32-byte property header and an embedded one 24 bytes.
        // All-zero headers with no entries after them make valid, empty messages.
        entries.push_back(stream(p + "__properties_version1.0", MsgBytes(level == 0 ? 32 : 24, 0)));
        // The innermost message gets no attachment, so the chain ends in a complete message and
        // depth is the one thing that can be refused.
        if (level + 1 == levels) break;
        const std::string a = p + "__attach_version1.0_#00000000";
        entries.push_back(storage(a));
        entries.push_back(stream(a + "/__properties_version1.0", property_stream(8, {{0x37050003, 0, 5}})));
        p = a + "/__substg1.0_3701000D";
        entries.push_back(storage(p));
        p += "/";
    }
    return raw_cfb(entries);
}

// A top-level message whose property stream holds `entries`, with
// `streams` beside it and a named-property map of the given streams.
std::vector<uint8_t> with_props(const std::vector<testing::RawProp>& entries, std::vector<testing::RawEntry> streams = {}) {
    // The property stream goes in front; the tests pass in `streams` just what the entries refer
    // to, or leave it out to make a value missing.
    streams.insert(streams.begin(), stream("/__properties_version1.0", property_stream(32, entries)));
    return raw_cfb(streams);
}

// The message itself has no properties, so an error can come only from the map. The three streams
// hold, in order, the GUIDs, the 8-byte entries and the strings.
std::vector<uint8_t> with_name_map(MsgBytes guids, MsgBytes entries, MsgBytes strings) {
    return raw_cfb({stream("/__properties_version1.0", MsgBytes(32, 0)), storage("/__nameid_version1.0"),
                    stream("/__nameid_version1.0/__substg1.0_00020102", std::move(guids)),
                    stream("/__nameid_version1.0/__substg1.0_00030102", std::move(entries)),
                    stream("/__nameid_version1.0/__substg1.0_00040102", std::move(strings))});
}

// Builds one 8-byte map entry. `name` is a number, or an offset into the string stream when the
// low bit of `guid_and_kind` is set; the bits above it are the GUID index. So 2 means GUID index 1
// with a number, and (1 << 1) | 1 the same index with a string. `index` is added to 0x8000 to give
// the property id.
MsgBytes nameid_entry(uint32_t name, uint16_t guid_and_kind, uint16_t index) {
    MsgBytes out;
    append_u32_le(out, name);
    append_u16_le(out, guid_and_kind);
    append_u16_le(out, index);
    return out;
}

// 200,001 counted lookups: the property stream and 200,000 entries of one
// binary property, each looking up the same empty value stream.
const std::vector<uint8_t>& lookups_file() {
    // The value stream is empty on purpose: reading it 200,000 times adds nothing to the count of
    // bytes read, so the limit on lookups is reached and not the one on bytes. The file is static
    // because two tests use it.
    static const std::vector<uint8_t> file = raw_cfb(
        {stream("/__properties_version1.0", property_stream(32, std::vector<testing::RawProp>(200000, {0x80000102, 0, 0}))),
         stream("/__substg1.0_80000102", {})});
    return file;
}

std::vector<DamageCase> cases() {
    std::vector<DamageCase> out;
    out.push_back({"shorter than a header", [] {
                       auto f = base_file();
                       f.resize(100);
                       return f;
                   },
                   fixed(q1("100 bytes, too short for a compound-file header"))});
    out.push_back({"bad signature",
                   [] {
                       auto f = base_file();
                       f[0] = 0;
                       return f;
                   },
                   fixed(q1("no compound-file signature"))});
    out.push_back({"major version 5",
                   [] {
                       auto f = base_file();
                       // Offset 26 of the header is the major version.
                       write_u16_le(f, 26, 5);
                       return f;
                   },
                   fixed(q1("major version 5 (expected 3 or 4)"))});
    out.push_back({"4096-byte sectors in version 3",
                   [] {
                       auto f = base_file();
                       // Offset 30 is the sector shift, and 1 << 12 is 4096. The version stays 3,
                       // which goes with a shift of 9, so the pair is what gets refused.
                       write_u16_le(f, 30, 12);
                       return f;
                   },
                   fixed(q1("sector shift 12 in a version 3 file"))});
    out.push_back({"no FAT sector",
                   [] {
                       auto f = base_file();
                       // Offset 44 is the number of FAT sectors; the list of their positions is
                       // left as it was.
                       write_u32_le(f, 44, 0);
                       return f;
                   },
                   fixed(q1("the header lists no FAT sector"))});
    out.push_back({"truncated by two sectors",
                   [] {
                       auto f = base_file();
                       f.resize(f.size() - 1024);
                       return f;
                   },
                   [](const std::vector<uint8_t>& f) {
                       // The first sector that is gone. The header takes one 512-byte block, so a
                       // file cut to 51,200 bytes has 100 blocks and sectors 0 to 98, and the text
                       // names sector 99.
                       return q1(fmt::format("sector {} lies outside the {}-byte file", f.size() / 512 - 1, f.size()));
                   }});
    out.push_back({"truncated inside the last sector",
                   [] {
                       auto f = base_file();
                       // The cut must reach real data. The file ends with the second attachment's
                       // last sector, where 272 of 512 bytes are used; removing 400 leaves 112, so
                       // 160 bytes of the stream are missing. A cut of 240 or less would remove
                       // padding alone.
                       f.resize(f.size() - 400);
                       return f;
                   },
                   [](const std::vector<uint8_t>& f) {
                       Layout l{base_file()};
                       return q1(fmt::format("directory entry {}: data past the end of the {}-byte file", l.id(kA1),
                                             f.size()));
                   }});
    out.push_back({"FAT loop in a stream",
                   [] {
                       Layout l{base_file()};
                       // The second sector of the stream points back to its first, so the chain
                       // runs start, start + 1, start, and the error names the sector met again.
                       l.set_fat(l.start(kA0) + 1, l.start(kA0));
                       return l.file;
                   },
                   [](const std::vector<uint8_t>&) {
                       Layout l{base_file()};
                       return q1(fmt::format("the sector chain of directory entry {} loops at sector {}", l.id(kA0),
                                             l.start(kA0)));
                   }});
    out.push_back({"FAT loop in the directory",
                   [] {
                       Layout l{base_file()};
                       const uint32_t first = read_u32_le(l.file, 48);
                       // Links the third directory sector back to the first. A sector holds four
                       // entries, so the directory needs at least nine entries for this sector to
                       // be part of its chain; the base file has them.
                       l.set_fat(first + 2, first);
                       return l.file;
                   },
                   [](const std::vector<uint8_t>& f) {
                       return q1(fmt::format("the sector chain of the directory loops at sector {}", read_u32_le(f, 48)));
                   }});
    out.push_back({"cross-linked chains",
                   [] {
                       Layout l{base_file()};
                       // Both attachments are the same length, so the borrowed chain fits the
                       // second one exactly and the sharing is the one thing wrong.
                       write_u32_le(l.file, l.entry(kA1) + 116, l.start(kA0));
                       return l.file;
                   },
                   [](const std::vector<uint8_t>&) {
                       Layout l{base_file()};
                       return q1(fmt::format("sector {} belongs to directory entry {} and to directory entry {}",
                                             l.start(kA0), l.id(kA0), l.id(kA1)));
                   }});
    // Many entries on one chain would each read the whole chain; the first
    // shared sector refuses the file.
    out.push_back({"300 streams on one chain",
                   [] {
                       Layout l{base_file(300)};
                       // Starts at 1 because attachment 0 is the rightful owner. The expected text
                       // names attachments 0 and 1, the first pair to collide, which shows that
                       // the other 298 are not followed first.
                       for (int i = 1; i < 300; ++i)
                           write_u32_le(l.file,
                                        l.entry(fmt::format("/__attach_version1.0_#{:08X}/__substg1.0_37010102", i)) + 116,
                                        l.start(kA0));
                       return l.file;
                   },
                   [](const std::vector<uint8_t>&) {
                       Layout l{base_file(300)};
                       return q1(fmt::format("sector {} belongs to directory entry {} and to directory entry {}",
                                             l.start(kA0), l.id(kA0), l.id(kA1)));
                   }});
    out.push_back({"cross-linked mini chains",
                   [] {
                       Layout l{base_file()};
                       // Both strings are small, so the two start fields are mini-sector numbers;
                       // the text says "mini sector" to tell this from a clash in the FAT.
                       write_u32_le(l.file, l.entry("/__substg1.0_1000001F") + 116, l.start("/__substg1.0_0037001F"));
                       return l.file;
                   },
                   [](const std::vector<uint8_t>&) {
                       Layout l{base_file()};
                       return q1(fmt::format("mini sector {} belongs to directory entry {} and to directory entry {}",
                                             l.start("/__substg1.0_0037001F"), l.id("/__substg1.0_0037001F"),
                                             l.id("/__substg1.0_1000001F")));
                   }});
    out.push_back({"directory cycle",
                   [] {
                       Layout l{base_file()};
                       // The root is entry 0, so it sits at the very start of the directory.
                       // Offset 76 of an entry is its child, the top of the tree of names inside
                       // that storage.
                       const size_t root = (read_u32_le(l.file, 48) + 1) * 512ull;
                       const uint32_t top = read_u32_le(l.file, root + 76);
                       // The recipient storage's children start at the root's tree.
                       write_u32_le(l.file, l.entry("/__recip_version1.0_#00000000") + 76, top);
                       return l.file;
                   },
                   [](const std::vector<uint8_t>& f) {
                       const size_t root = (read_u32_le(f, 48) + 1) * 512ull;
                       return q1(fmt::format("directory entry {} is reached twice", read_u32_le(f, root + 76)));
                   }});
    out.push_back({"a name of 32 characters",
                   [] {
                       Layout l{base_file()};
                       // Offset 64 is the name length in bytes, terminator included. The name
                       // field holds 64 bytes, that is 31 characters and a terminator; 66 would
                       // read past it into the next field.
                       write_u16_le(l.file, l.entry("/__properties_version1.0") + 64, 66);
                       return l.file;
                   },
                   [](const std::vector<uint8_t>&) {
                       Layout l{base_file()};
                       return q1(fmt::format("directory entry {} has a name length of 66 bytes (at most 64, even, with "
                                             "a terminator)",
                                             l.id("/__properties_version1.0")));
                   }});
    out.push_back({"a name of 32 characters without terminator",
                   [] {
                       Layout l{base_file()};
                       const size_t e = l.entry("/__properties_version1.0");
                       // Fills the whole name field, then declares all 64 bytes. The length is now
                       // even and within range, so the missing terminator alone has to be noticed.
                       for (size_t i = 0; i < 32; ++i) write_u16_le(l.file, e + 2 * i, 'x');
                       write_u16_le(l.file, e + 64, 64);
                       return l.file;
                   },
                   [](const std::vector<uint8_t>&) {
                       Layout l{base_file()};
                       return q1(fmt::format("directory entry {} has a name length of 64 bytes (at most 64, even, with "
                                             "a terminator)",
                                             l.id("/__properties_version1.0")));
                   }});
    out.push_back({"a stream longer than the file",
                   [] {
                       Layout l{base_file()};
                       // Offset 120 is the stream's size. This error carries PST-Q002 and the
                       // stream's path, where the mini stream's size below gives PST-Q001.
                       write_u32_le(l.file, l.entry("/__properties_version1.0") + 120, 0x40000000);
                       return l.file;
                   },
                   [](const std::vector<uint8_t>& f) {
                       return q2(fmt::format("/__properties_version1.0 declares 1073741824 bytes in a {}-byte file", f.size()));
                   }});
    out.push_back({"the mini stream longer than the file",
                   [] {
                       Layout l{base_file()};
                       // The root entry's size field is the size of the mini stream, hence the
                       // offset of the directory itself plus 120.
                       write_u32_le(l.file, (read_u32_le(l.file, 48) + 1) * 512ull + 120, 0x7FFFFFFF);
                       return l.file;
                   },
                   [](const std::vector<uint8_t>& f) {
                       return q1(fmt::format("the mini stream declares 2147483647 bytes in a {}-byte file", f.size()));
                   }});
    // The same stream listed again and again would read it again and again.
    out.push_back({"one value stream read for 100 entries",
                   [] {
                       // 100 reads of 5,000 bytes would come to 500,000, while the file stores the
                       // value once and stays far smaller. The budget is the file's own size, so
                       // an honest file, which reads each stream once, fits in it.
                       std::vector<testing::RawProp> entries(100, {0x00370102, 0, 5000});
                       return with_props(entries, {stream("/__substg1.0_00370102", pattern(5000, 1))});
                   },
                   [](const std::vector<uint8_t>& f) {
                       return q3(fmt::format("more than {} bytes of streams read (the file's size)", f.size()));
                   }});
    out.push_back({"2049 recipient storages",
                   [] {
                       std::vector<testing::RawEntry> e{stream("/__properties_version1.0", MsgBytes(32, 0))};
                       // The storages are left empty. The expected text is about their number and
                       // not about a missing property stream, so the count has to be checked
                       // before any recipient is read.
                       for (int i = 0; i < 2049; ++i) e.push_back(storage(fmt::format("/__recip_version1.0_#{:08X}", i)));
                       return raw_cfb(e);
                   },
                   fixed(q3("2049 __recip_version1.0_#* storages in / (at most 2048)"))});
    out.push_back({"no property stream", [] { return raw_cfb({}); }, fixed(q2("/: no property stream"))});
    // Entries are 16 bytes, so the one byte left after the header is no whole entry. The size in
    // the text includes the header.
    out.push_back({"top-level property stream of 33 bytes",
                   [] { return raw_cfb({stream("/__properties_version1.0", MsgBytes(33, 0))}); },
                   fixed(q2("/: property stream of 33 bytes after a 32-byte header"))});
    // Shorter than the 8-byte header that recipients have, so taking the header off an unsigned
    // size without a check would wrap around.
    out.push_back({"recipient property stream of 4 bytes",
                   [] {
                       return raw_cfb({stream("/__properties_version1.0", MsgBytes(32, 0)), storage("/__recip_version1.0_#00000000"),
                                       stream("/__recip_version1.0_#00000000/__properties_version1.0", MsgBytes(4, 0))});
                   },
                   fixed(q2("/__recip_version1.0_#00000000/: property stream of 4 bytes after a 8-byte header"))});
    out.push_back({"a missing value stream", [] { return with_props({{0x0037001F, 0, 6}}); },
                   fixed(q2("/: no stream for 0037001F"))});
    out.push_back({"a storage where a stream belongs",
                   [] { return with_props({{0x0037001F, 0, 6}}, {storage("/__substg1.0_0037001F")}); },
                   fixed(q2("/__substg1.0_0037001F is a storage, expected a stream"))});
    out.push_back({"a PT_LONG list of 6 bytes",
                   [] { return with_props({{0x80001003, 0, 6}}, {stream("/__substg1.0_80001003", MsgBytes(6, 0))}); },
                   fixed(q2("/: 80001003 has 6 bytes, not a multiple of 4"))});
    // A list of strings keeps one 4-byte length for each value in this stream and the values in
    // streams of their own; 6 bytes are one and a half records.
    out.push_back({"a length stream of 6 bytes",
                   [] { return with_props({{0x8000101F, 0, 6}}, {stream("/__substg1.0_8000101F", MsgBytes(6, 0))}); },
                   fixed(q2("/: length stream of 8000101F has 6 bytes"))});
    // 65,537 * 4 = 262,148, a whole number of records, so the count is what is refused. No value
    // stream exists, and the text shows that the count is checked before the first value is looked
    // up.
    out.push_back({"a length stream of 65,537 records",
                   [] {
                       return with_props({{0x8000101F, 0, 262148}}, {stream("/__substg1.0_8000101F", MsgBytes(262148, 0))});
                   },
                   fixed(q2("/: length stream of 8000101F has 262148 bytes"))});
    // Eight bytes announce two values, and the stream with suffix 00000000 supplies value 0; the
    // lookup of value 1 fails.
    out.push_back({"a missing list value",
                   [] {
                       return with_props({{0x8000101F, 0, 8}}, {stream("/__substg1.0_8000101F", MsgBytes(8, 0)),
                                                                stream("/__substg1.0_8000101F-00000000", {0, 0})});
                   },
                   fixed(q2("/: no value 1 of 8000101F"))});
    out.push_back({"a name-map entry stream of 12 bytes", [] { return with_name_map({}, MsgBytes(12, 0), {}); },
                   fixed(q2("named property entry stream of 12 bytes"))});
    out.push_back({"32,768 name-map entries",
                   [] {
                       MsgBytes entries;
                       for (int i = 0; i < 32768; ++i) {
                           // Each entry is valid by itself, with property indexes running from 0
                           // to 32767, so the total of 32,768 * 8 = 262,144 bytes is the reason
                           // for the error.
                           auto e = nameid_entry(1, 2, static_cast<uint16_t>(i));
                           entries.insert(entries.end(), e.begin(), e.end());
                       }
                       return with_name_map({}, entries, {});
                   },
                   fixed(q2("named property entry stream of 262144 bytes"))});
    out.push_back({"GUID index 0", [] { return with_name_map({}, nameid_entry(1, 0, 0), {}); },
                   fixed(q2("named property GUID index 0"))});
    // Indexes 1 and 2 stand for fixed property sets and 3 is the first GUID of the stream. The 16
    // bytes given hold one GUID, so 4 is the first index out of range.
    out.push_back({"GUID index past the GUID stream",
                   [] { return with_name_map(MsgBytes(16, 1), nameid_entry(1, 4 << 1, 0), {}); },
                   fixed(q2("named property GUID index 4 out of range"))});
    // Offsets and lengths near 2^32 must not wrap around.
    out.push_back({"string offset near 2^32",
                   [] { return with_name_map({}, nameid_entry(0xFFFFFFFE, (1 << 1) | 1, 0), MsgBytes(8, 0)); },
                   fixed(q2("named property string offset out of range"))});
    out.push_back({"string length near 2^32",
                   [] {
                       MsgBytes strings;
                       // The length 0xFFFFFFFC plus the 4 bytes before the text would wrap to 0 in
                       // 32 bits. It is even, so it can't be refused as half a UTF-16 unit
                       // instead.
                       append_u32_le(strings, 0xFFFFFFFC);
                       strings.resize(8, 0);
                       return with_name_map({}, nameid_entry(0, (1 << 1) | 1, 0), strings);
                   },
                   fixed(q2("named property string runs past its stream"))});
    // Ids start at 0x8000, so index 0x7FFF gives 0xFFFF, the last 16-bit id, and 0x8000 would
    // overflow to 0x10000.
    out.push_back({"property index 0x8000", [] { return with_name_map({}, nameid_entry(1, 2, 0x8000), {}); },
                   fixed(q2("named property index 32768"))});
    out.push_back({"66 levels", [] { return nested_file(66); },
                   fixed(q3("embedded messages nested more than 64 deep"))});
    // The third number is the depth limit. Asking for 1000 doesn't raise it above 64, so the text
    // is the same as with the default.
    out.push_back({"66 levels under a larger limit", [] { return nested_file(66); },
                   fixed(q3("embedded messages nested more than 64 deep")), MsgReadLimits{0x40000000, 200000, 1000}});
    // 34 levels are a top message and 33 embedded ones, one more than the limit.
    out.push_back({"34 levels under the limit 32", [] { return nested_file(34); },
                   fixed(q3("embedded messages nested more than 32 deep")), MsgReadLimits{0x40000000, 200000, 32}});
    out.push_back({"200,001 lookups", [] { return lookups_file(); },
                   fixed(q3("more than 200000 storages and streams"))});
    // The map's three streams are missing: lookups that find nothing count.
    out.push_back({"lookups that find nothing",
                   [] { return raw_cfb({stream("/__properties_version1.0", MsgBytes(32, 0)), storage("/__nameid_version1.0")}); },
                   fixed(q3("more than 3 storages and streams")), MsgReadLimits{0x40000000, 3, 64}});
    return out;
}

TEST(MsgReader, DamagedFilesGiveTheirErrors) {
    for (const DamageCase& c : cases()) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = c.file();
        // Both the reader and `display` get the same bytes, so sizes in the expected text match
        // the file that was read.
        auto r = read_msg(file, c.limits);
        // A file that is wrongly accepted ends the whole test here, since there is no error to
        // compare; a wrong text below lets the remaining cases run.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.display(file));
    }
}

TEST(MsgReader, LimitsAtTheirEdge) {
    // The file of 200,001 counted lookups reads under a limit of 200,001.
    EXPECT_TRUE(read_msg(lookups_file(), MsgReadLimits{0x40000000, 200001, 64}));
    // The same file as in the damage case with limit 3: its four lookups just fit here.
    EXPECT_TRUE(read_msg(raw_cfb({stream("/__properties_version1.0", MsgBytes(32, 0)), storage("/__nameid_version1.0")}),
                         MsgReadLimits{0x40000000, 4, 64}));
    // 65 levels read with the default limits.
    EXPECT_TRUE(read_msg(nested_file(65)));
    // 33 levels have 32 embedded messages, exactly the limit.
    EXPECT_TRUE(read_msg(nested_file(33), MsgReadLimits{0x40000000, 200000, 32}));

    // A file of exactly 1 GiB passes the size check; one byte more does not.
    // The pages past the small message at the start are never touched.
    const size_t gib = size_t{1} << 30;
    // An anonymous mapping reads as zeros and gets memory only for pages that are touched, so a
    // region of this size costs little; MAP_NORESERVE asks for no swap to be set aside for it.
    void* map = mmap(nullptr, gib + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const auto base = base_file();
    std::copy(base.begin(), base.end(), static_cast<uint8_t*>(map));
    const std::span<const uint8_t> region(static_cast<const uint8_t*>(map), gib + 1);
    // Also shows that zeros after the last sector in use don't disturb the reader.
    auto exact = read_msg(region.first(gib));
    EXPECT_TRUE(exact) << exact.error().to_string();
    auto over = read_msg(region);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().to_string(), q3("1073741825 bytes (at most 1073741824)"));
    // Both spans point into the mapping, so it is released after the last read.
    munmap(map, gib + 1);
}

TEST(MsgReader, EdgeCases) {
    // Storage numbers need not start at 0 or follow each other.
    const auto recips = raw_cfb({stream("/__properties_version1.0", MsgBytes(32, 0)),
                                 storage("/__recip_version1.0_#00000002"),
                                 stream("/__recip_version1.0_#00000002/__properties_version1.0",
                                        property_stream(8, {{0x0C150003, 0, 2}})),
                                 storage("/__recip_version1.0_#00000000"),
                                 stream("/__recip_version1.0_#00000000/__properties_version1.0",
                                        property_stream(8, {{0x0C150003, 0, 0}}))});
    // The storages were added as 2, then 0, yet recipients come back by number: the value 0 first,
    // then 2.
    auto m = read_msg(recips);
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_EQ(m->recipients.size(), 2u);
    EXPECT_EQ(m->recipients[0].properties[0].single(), (MsgBytes{0, 0, 0, 0}));
    EXPECT_EQ(m->recipients[1].properties[0].single(), (MsgBytes{2, 0, 0, 0}));

    // Method 5 without the storage, and the storage without a method: no
    // embedded message, no error. Type 0x000D entries give no property.
    const std::string a = "/__attach_version1.0_#00000000";
    const std::string b = "/__attach_version1.0_#00000001";
    // The first attachment's 0x3701000D entry declares 0xFFFFFFFF bytes in its low half. Nothing
    // may act on that size, and the entry must not be listed, which leaves the method as the
    // single property.
    const auto atts = raw_cfb({stream("/__properties_version1.0", MsgBytes(32, 0)), storage(a),
                               stream(a + "/__properties_version1.0",
                                      property_stream(8, {{0x37050003, 0, 5}, {0x3701000D, 6, 0x1FFFFFFFFull}})),
                               storage(b), stream(b + "/__properties_version1.0", MsgBytes(8, 0)),
                               storage(b + "/__substg1.0_3701000D"),
                               stream(b + "/__substg1.0_3701000D/__properties_version1.0", MsgBytes(24, 0))});
    m = read_msg(atts);
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_EQ(m->attachments.size(), 2u);
    EXPECT_FALSE(m->attachments[0].embedded);
    EXPECT_EQ(m->attachments[0].properties.size(), 1u);
    EXPECT_FALSE(m->attachments[1].embedded);

    // String values lose their terminators: PT_STRING8 every trailing zero
    // byte; PT_UNICODE an odd last byte first, then the trailing zero units.
    const auto strings = with_props({{0x0037001E, 0, 7}, {0x1000001F, 0, 9}},
                                    {stream("/__substg1.0_0037001E", {'a', 'b', 'c', 0, 0, 0}),
                                     stream("/__substg1.0_1000001F", {'a', 0, 'b', 0, 0, 0, 'x'})});
    m = read_msg(strings);
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->properties[0].single(), bytes_of("abc"));
    EXPECT_EQ(m->properties[1].single(), (MsgBytes{'a', 0, 'b', 0}));

    // Two map entries with one property index: the second stays.
    MsgBytes entries = nameid_entry(0x10, 2, 0);
    const auto second = nameid_entry(0x20, 2, 0);
    entries.insert(entries.end(), second.begin(), second.end());
    m = read_msg(with_name_map({}, entries, {}));
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_EQ(m->named_properties.size(), 1u);
    EXPECT_EQ(std::get<uint32_t>(m->named_properties.at(0x8000).name), 0x20u);
    // No map at all: no named properties.
    m = read_msg(raw_cfb({stream("/__properties_version1.0", MsgBytes(32, 0))}));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->named_properties.empty());
}

}  // namespace
}  // namespace kelvane
