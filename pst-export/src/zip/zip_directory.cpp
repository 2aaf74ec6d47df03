#include "zip/zip_directory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "kelvane/pst-export/zip/zip_reader.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/result.hpp"

namespace kelvane {

namespace {

ZipError invalid(std::string text) { return ZipError::invalid_data(std::move(text)); }

std::string_view as_text(std::span<const uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The data of the first extra field with `id`, walking the fields while a
// whole 4-byte field header fits. A field with `id` whose data runs past the
// extra field is an error; other such fields end the walk.
std::expected<std::optional<std::span<const uint8_t>>, bool> find_extra_field(std::span<const uint8_t> extra,
                                                                              uint16_t id) {
    size_t pos = 0;
    while (extra.size() - pos >= 4) {
        const uint16_t field_id = read_u16_le(extra, pos);
        const uint16_t size = read_u16_le(extra, pos + 2);
        if (size > extra.size() - pos - 4) {
            if (field_id == id) return std::unexpected(true);
            break;
        }
        if (field_id == id) return std::span<const uint8_t>(extra.subspan(pos + 4, size));
        pos += 4 + size;
    }
    return std::optional<std::span<const uint8_t>>();
}

}  // namespace

std::expected<ZipDirectoryLocation, ZipError> locate_zip_directory(const ReadAt& file) {
    const uint64_t size = file.len();
    if (size < kZipEndSize) return std::unexpected(invalid("too short for a ZIP archive"));
    const uint64_t window = std::min(size, kZipEndSearchWindow);
    const uint64_t window_start = size - window;
    KV_TRY_ASSIGN(const std::vector<uint8_t> tail, read_archive_bytes(file, window_start, window));
    std::optional<size_t> found;
    for (size_t pos = tail.size() - kZipEndSize + 1; pos-- > 0;) {
        if (load_u32_le(tail.data() + pos) == kZipEndSignature) {
            found = pos;
            break;
        }
    }
    if (!found) return std::unexpected(invalid("no end of central directory"));
    const std::span<const uint8_t> end(tail.data() + *found, kZipEndSize);
    ZipDirectoryLocation location{read_u16_le(end, 10), read_u32_le(end, 12), read_u32_le(end, 16)};
    if (location.entry_count != kZip16Max && location.size != kZip32Max && location.offset != kZip32Max) {
        return location;
    }
    const uint64_t end_offset = window_start + *found;
    if (end_offset < kZip64LocatorSize) return std::unexpected(invalid("no ZIP64 locator"));
    KV_TRY_ASSIGN(const std::vector<uint8_t> locator,
                  read_archive_bytes(file, end_offset - kZip64LocatorSize, kZip64LocatorSize));
    if (read_u32_le(locator, 0) != kZip64LocatorSignature) return std::unexpected(invalid("no ZIP64 locator"));
    KV_TRY_ASSIGN(const std::vector<uint8_t> record, read_archive_bytes(file, read_u64_le(locator, 8), kZip64EndSize));
    if (read_u32_le(record, 0) != kZip64EndSignature) return std::unexpected(invalid("bad ZIP64 end record"));
    return ZipDirectoryLocation{read_u64_le(record, 32), read_u64_le(record, 40), read_u64_le(record, 48)};
}

std::expected<std::vector<ZipEntry>, ZipError> parse_zip_central_directory(std::span<const uint8_t> directory,
                                                                           uint64_t entry_count) {
    std::vector<ZipEntry> entries;
    size_t pos = 0;
    for (uint64_t i = 0; i < entry_count; ++i) {
        if (directory.size() - pos < kZipCentralHeaderSize ||
            read_u32_le(directory, pos) != kZipCentralHeaderSignature) {
            return std::unexpected(invalid("bad central directory entry"));
        }
        const std::span<const uint8_t> header = directory.subspan(pos, kZipCentralHeaderSize);
        const size_t name_length = read_u16_le(header, 28);
        const size_t extra_length = read_u16_le(header, 30);
        const size_t comment_length = read_u16_le(header, 32);
        const size_t variable = name_length + extra_length + comment_length;
        if (variable > directory.size() - pos - kZipCentralHeaderSize) {
            return std::unexpected(invalid("central directory entry overruns"));
        }
        const std::string_view name = as_text(directory.subspan(pos + kZipCentralHeaderSize, name_length));
        if (!is_valid_utf8(name)) return std::unexpected(invalid("entry name is not UTF-8"));
        ZipEntry entry;
        entry.name = std::string(name);
        entry.method = read_u16_le(header, 10);
        entry.crc32 = read_u32_le(header, 16);
        entry.compressed_size = read_u32_le(header, 20);
        entry.uncompressed_size = read_u32_le(header, 24);
        entry.local_header_offset = read_u32_le(header, 42);
        const auto extra = directory.subspan(pos + kZipCentralHeaderSize + name_length, extra_length);
        auto zip64 = find_extra_field(extra, kZip64ExtraId);
        if (!zip64) return std::unexpected(invalid("ZIP64 extra field overruns"));
        if (*zip64) {
            const std::span<const uint8_t> data = **zip64;
            size_t at = 0;
            for (uint64_t* value : {&entry.uncompressed_size, &entry.compressed_size, &entry.local_header_offset}) {
                if (*value != kZip32Max) continue;
                if (data.size() - at < 8) break;  // does not fit: keeps 0xFFFFFFFF
                *value = read_u64_le(data, at);
                at += 8;
            }
        }
        entry.is_directory = !entry.name.empty() && entry.name.back() == '/';
        entries.push_back(std::move(entry));
        pos += kZipCentralHeaderSize + variable;
    }
    return entries;
}

namespace {

// The extra field the writer gives a local header whose sizes need ZIP64:
// a ZIP64 field of both sizes. Other whole entries have none (a streamed
// one has the ZIP64 field too: its header is then read in two pieces).
constexpr uint64_t kLocalZip64Extra = 20;

// Checks the header at the start of `piece` (the bytes read at the local
// header offset, at least its 30), reading its name and extra field
// separately when `piece` does not hold them; the data offset and the
// length of the header within the piece's bytes.
std::expected<uint64_t, ZipError> check_local_header_in(const ReadAt& file, const ZipEntry& entry,
                                                        std::span<const uint8_t> piece) {
    const std::span<const uint8_t> head = piece.first(kZipLocalHeaderSize);
    if (read_u32_le(head, 0) != kZipLocalHeaderSignature) {
        return std::unexpected(invalid(fmt::format("{}: bad local header", entry.name)));
    }
    const size_t name_length = read_u16_le(head, 26);
    const size_t extra_length = read_u16_le(head, 28);
    std::vector<uint8_t> read_apart;
    std::span<const uint8_t> rest;
    if (kZipLocalHeaderSize + name_length + extra_length <= piece.size()) {
        rest = piece.subspan(kZipLocalHeaderSize, name_length + extra_length);
    } else {
        KV_TRY_ASSIGN(read_apart, read_archive_bytes(file, entry.local_header_offset + kZipLocalHeaderSize,
                                                     name_length + extra_length));
        rest = read_apart;
    }
    auto differs = [&](const char* field) {
        return std::unexpected(
            invalid(fmt::format("{}: local header differs from the central directory ({})", entry.name, field)));
    };
    if (as_text(rest.first(name_length)) != entry.name) return differs("name");
    if (read_u16_le(head, 8) != entry.method) return differs("method");
    if (read_u32_le(head, 14) != entry.crc32) return differs("CRC-32");
    const auto zip64 = find_extra_field(rest.subspan(name_length), kZip64ExtraId);
    if (!zip64) return differs("ZIP64 extra field");
    uint64_t compressed = read_u32_le(head, 18);
    uint64_t uncompressed = read_u32_le(head, 22);
    if (*zip64) {
        // In a local header the field holds both sizes (APPNOTE.TXT 4.5.3).
        const std::span<const uint8_t> data = **zip64;
        if (data.size() < 16 || read_u64_le(data, 0) != entry.uncompressed_size ||
            read_u64_le(data, 8) != entry.compressed_size) {
            return differs("ZIP64 extra field");
        }
        if (uncompressed == kZip32Max) uncompressed = entry.uncompressed_size;
        if (compressed == kZip32Max) compressed = entry.compressed_size;
    } else if (compressed == kZip32Max || uncompressed == kZip32Max) {
        return differs("ZIP64 extra field");
    }
    if (compressed != entry.compressed_size) return differs("compressed size");
    if (uncompressed != entry.uncompressed_size) return differs("uncompressed size");
    return entry.local_header_offset + kZipLocalHeaderSize + name_length + extra_length;
}

// The local header, with the compressed data after it when `data` is
// given: one read of the header as the writer makes it (and of the data
// behind it, where the file holds it all), within the file. A header that
// does not lie within the file, or a read that fails, is read as its 30
// bytes alone, so every failure is the one of reading those.
std::expected<uint64_t, ZipError> check_local_header(const ReadAt& file, const ZipEntry& entry,
                                                     std::vector<uint8_t>* data) {
    const uint64_t size = file.len(), at = entry.local_header_offset;
    if (at <= size && kZipLocalHeaderSize <= size - at) {
        const uint64_t left = size - at;
        const bool zip64 = entry.compressed_size >= kZip32Max || entry.uncompressed_size >= kZip32Max;
        const uint64_t header = kZipLocalHeaderSize + entry.name.size() + (zip64 ? kLocalZip64Extra : 0);
        uint64_t want = std::min(left, header);
        const bool with_data = data && entry.compressed_size <= left - want;
        if (with_data) want += entry.compressed_size;
        std::vector<uint8_t> piece(static_cast<size_t>(want));
        if (file.read_at(at, piece)) {
            auto data_offset = check_local_header_in(file, entry, piece);
            if (data_offset && with_data) {
                const uint64_t skip = *data_offset - at;
                if (skip <= piece.size() && entry.compressed_size <= piece.size() - skip) {
                    piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(skip));
                    piece.resize(static_cast<size_t>(entry.compressed_size));
                    *data = std::move(piece);
                }
            }
            return data_offset;
        }
    }
    KV_TRY_ASSIGN(const std::vector<uint8_t> head, read_archive_bytes(file, at, kZipLocalHeaderSize));
    return check_local_header_in(file, entry, head);
}

}  // namespace

std::expected<uint64_t, ZipError> check_zip_local_header(const ReadAt& file, const ZipEntry& entry) {
    return check_local_header(file, entry, nullptr);
}

std::expected<uint64_t, ZipError> check_zip_local_header(const ReadAt& file, const ZipEntry& entry,
                                                         std::vector<uint8_t>& data) {
    data.clear();
    return check_local_header(file, entry, &data);
}

}  // namespace kelvane
