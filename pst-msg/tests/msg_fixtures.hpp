/*
 * Lets a test make its input at two levels and turn what was read back into text. Property helpers
 * fill the model that the .msg writer takes, while storage(), stream() and property_stream() feed
 * raw_cfb(), which bypasses that writer and so can carry content it would refuse. On the way out,
 * render_msg() prints a message with its attachments nested below it, and render_listing() prints
 * the container entry by entry. Both reduce bulk data to a CRC-32, so their output stays short and
 * can be compared line by line.
 */
#pragma once
// Builders of .msg models and raw compound files for the tests, and the
// renderings that tests compare with tests/olefile_probe.py.
#include <fmt/format.h>

#include <string>
#include <variant>
#include <vector>

#include "kelvane/pst-format/catalog/guids.hpp"
#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-msg/cfb/cfb_reader.hpp"
#include "kelvane/pst-msg/cfb/cfb_writer.hpp"
#include "kelvane/pst-msg/msg_model.hpp"

namespace kelvane::testing {

inline MsgBytes bytes_of(std::string_view s) { return MsgBytes(s.begin(), s.end()); }

// Meant for ASCII alone: each character becomes one little-endian unit with a zero high byte, so
// 'a' gives 61 00. No terminator is added.
inline MsgBytes utf16_of(std::string_view ascii) {
    MsgBytes out;
    for (char c : ascii) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
    return out;
}

// A xorshift generator, so the same size and seed give the same bytes in each run. Its state must
// not be 0, or it would yield zeros forever; the odd factor times seed + 1, which is 1 to 256, is
// never 0 in 32 bits.
inline MsgBytes pattern(size_t n, uint8_t seed) {
    MsgBytes out(n);
    uint32_t x = 0x9E3779B9u * (seed + 1u);
    for (auto& b : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

inline MsgProperty prop(uint16_t id, uint16_t type, MsgBytes v, uint32_t flags = 0) {
    return MsgProperty::make(id, type, std::move(v), flags);
}

inline std::string hex(std::span<const uint8_t> b) {
    std::string out;
    for (uint8_t c : b) out += fmt::format("{:02x}", c);
    return out;
}

// update_crc32 works on the bare running state, so the usual inversions before and after are made
// here.
inline uint32_t zlib_crc32(std::span<const uint8_t> bytes) { return update_crc32(0xFFFFFFFF, bytes) ^ 0xFFFFFFFF; }

// The probe's "msg" rendering of a model.
inline void render_msg_into(std::string& out, const MsgMessage& m, int depth) {
    const std::string ind(2 * depth, ' ');
    // Gives "-" both for a missing property and for one that isn't a string; the type is printed
    // so that 8-bit and UTF-16 values stay distinct.
    auto str = [](const std::vector<MsgProperty>& props, uint16_t id) -> std::string {
        const MsgProperty* p = find_msg_property(props, id);
        if (!p || (p->type != 0x001E && p->type != 0x001F)) return "-";
        return fmt::format("{:04X}:{}", p->type, hex(p->single()));
    };
    out += ind + "class " + str(m.properties, 0x001A) + "\n";
    out += ind + "subject " + str(m.properties, 0x0037) + "\n";
    out += ind + "body " + str(m.properties, 0x1000) + "\n";
    for (size_t n = 0; n < m.recipients.size(); ++n)
        out += fmt::format("{}recipient {} {} {}\n", ind, n, str(m.recipients[n].properties, 0x3001),
                           str(m.recipients[n].properties, 0x3003));
    for (size_t n = 0; n < m.attachments.size(); ++n) {
        const MsgAttachment& a = m.attachments[n];
        std::string digest = "-";
        for (const MsgProperty& p : a.properties)
            if (p.tag() == 0x37010102) {
                digest = fmt::format("{}:{:08x}", p.single().size(), zlib_crc32(p.single()));
                break;
            }
        out += fmt::format("{}attachment {} {} {}\n", ind, n, str(a.properties, 0x3707), digest);
        if (a.embedded) render_msg_into(out, *a.embedded, depth + 1);
    }
}

// Named properties are printed once, from the top-level message, after the whole tree.
inline std::string render_msg(const MsgMessage& m) {
    std::string out;
    render_msg_into(out, m, 0);
    for (const auto& [id, named] : m.named_properties) {
        if (const auto* number = std::get_if<uint32_t>(&named.name))
            out += fmt::format("named {:04X} {} id {:08X}\n", id, hex(named.guid), *number);
        else
            out += fmt::format("named {:04X} {} string {}\n", id, hex(named.guid),
                               hex(bytes_of(std::get<std::string>(named.name))));
    }
    return out;
}

// The probe's "list" rendering of a compound file read by our reader.
inline std::string render_listing(const CfbReader& r) {
    std::string out;
    auto line = [&](const std::string& path, CfbEntryId id) {
        const CfbEntryInfo info = r.info(id);
        std::string digest = "-";
        if (!info.is_storage) {
            auto data = r.read_stream(id);
            // A stream that can't be read becomes a word in its line, so the rest of the listing
            // is still made.
            digest = data ? fmt::format("{:08x}", zlib_crc32(*data)) : "unreadable";
        }
        out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", path, info.is_storage ? "storage" : "stream", info.size,
                           info.creation_time, info.modification_time, digest);
    };
    line("/", CfbReader::kRoot);
    r.walk(line);
    return out;
}

// A raw compound file from (path, bytes) streams and storage paths, for
// content the .msg writer never makes.
struct RawEntry {
    std::string path;
    std::variant<std::monostate, MsgBytes> stream;  // monostate: a storage
};

// Entries are created in the order given, and the callers list a storage before its contents. A
// failure throws, because it means a broken test setup and not a result to check.
inline std::vector<uint8_t> raw_cfb(const std::vector<RawEntry>& entries) {
    CfbWriter w;
    for (const RawEntry& e : entries) {
        auto r = e.stream.index() == 0 ? w.create_storage(e.path) : w.create_stream(e.path, std::get<1>(e.stream));
        if (!r) throw std::runtime_error(r.error().message);
    }
    auto bytes = std::move(w).finish();
    if (!bytes) throw std::runtime_error(bytes.error().message);
    return *bytes;
}

inline RawEntry storage(std::string path) { return {std::move(path), std::monostate{}}; }
inline RawEntry stream(std::string path, MsgBytes bytes) { return {std::move(path), std::move(bytes)}; }

// A property stream: header of `header` zero bytes, then 16-byte entries.
struct RawProp {
    uint32_t tag;
    uint32_t flags;
    uint64_t field;
};
// All fields are little-endian: {0x37050003, 0, 5} becomes 03 00 05 37, four zero bytes, then 05
// and seven zeros. A fixed-size value sits in `field` itself; for others its low half is the
// declared size.
inline MsgBytes property_stream(size_t header, const std::vector<RawProp>& props) {
    MsgBytes out(header, 0);
    for (const RawProp& p : props) {
        append_u32_le(out, p.tag);
        append_u32_le(out, p.flags);
        append_u64_le(out, p.field);
    }
    return out;
}

}  // namespace kelvane::testing
