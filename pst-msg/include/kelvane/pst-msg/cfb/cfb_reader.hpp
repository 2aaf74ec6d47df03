#pragma once
// A compound file ([MS-CFB], major version 3 or 4) read from bytes in memory.
// Opening checks the whole structure once: the header, the DIFAT, the FAT,
// the directory (walked without recursion; an entry reached twice is a
// cycle or a shared subtree and refused), the mini FAT and every sector
// chain of the directory, the mini stream and each stream, no sector or mini
// sector belonging to two chains or twice to one. After that no read can
// loop or see another stream's sectors, so reading every stream once reads
// at most the file's size. A stream that declares more bytes than the file
// holds is left unchecked and cannot be read.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-msg/cfb/cfb_error.hpp"

namespace kelvane {

using CfbEntryId = uint32_t;

struct CfbEntryInfo {
    std::string name;       // UTF-8; an unpaired surrogate shows as U+FFFD
    bool is_storage = false;  // the root storage counts as a storage
    uint64_t size = 0;        // a stream's declared length; 0 for storages
    uint64_t creation_time = 0;
    uint64_t modification_time = 0;
};

class CfbReader {
public:
    // `file` must outlive the reader.
    [[nodiscard]] static CfbResult<CfbReader> open(std::span<const uint8_t> file);

    static constexpr CfbEntryId kRoot = 0;

    // The entry at a path ("/" is the root; names compare case-insensitively
    // as [MS-CFB] 2.6.4 orders them), or nothing.
    std::optional<CfbEntryId> find(std::string_view path) const;
    CfbEntryInfo info(CfbEntryId id) const;
    std::string name(CfbEntryId id) const;  // as in info()
    bool is_storage(CfbEntryId id) const;
    uint64_t stream_size(CfbEntryId id) const;
    // The direct children of a storage in [MS-CFB] 2.6.4 order; empty for a
    // stream.
    std::span<const CfbEntryId> children(CfbEntryId storage) const;
    // A stream's bytes, exactly its declared length.
    [[nodiscard]] CfbResult<std::vector<uint8_t>> read_stream(CfbEntryId stream) const;
    // Every entry below the root, depth first, children in [MS-CFB] order,
    // with its path.
    void walk(const std::function<void(const std::string& path, CfbEntryId id)>& visit) const;

    uint64_t file_size() const { return file_.size(); }
    uint16_t major_version() const { return major_; }

    struct Entry;  // the parsed directory entry, internal

private:
    CfbReader() = default;

    std::span<const uint8_t> file_;
    uint16_t major_ = 3;
    uint32_t sector_size_ = 512;
    std::vector<uint32_t> fat_;
    std::vector<uint32_t> minifat_;
    std::vector<uint32_t> ministream_sectors_;
    std::vector<Entry> entries_;
    std::vector<std::vector<CfbEntryId>> children_;  // by storage ordinal
};

struct CfbReader::Entry {
    uint64_t offset = 0;  // of the 128-byte entry in the file
    uint64_t size = 0;
    uint32_t start = 0;
    uint32_t storage_ordinal = 0xFFFFFFFF;  // index into children_ for storages
    uint8_t name_units = 0;
    uint8_t type = 0;
    bool readable = false;
    bool reachable = false;
};

}  // namespace kelvane
