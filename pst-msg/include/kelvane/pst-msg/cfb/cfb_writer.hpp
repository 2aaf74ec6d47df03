#pragma once
// A compound file ([MS-CFB]) of major version 3 with 512-byte sectors, built
// in memory: storages and streams created by path, time stamps set per
// storage, then laid out into one byte string. The layout depends on nothing
// but the entries, so the same entries give the same bytes:
//   - sectors in the order FAT, DIFAT (past 109 FAT sectors), directory,
//     mini FAT, mini stream, then the streams of 4096 bytes and more in the
//     order of their creation;
//   - streams below 4096 bytes in the mini stream, in creation order;
//   - directory entries numbered in creation order (the root is entry 0), the
//     children of each storage as a balanced binary tree in [MS-CFB] 2.6.4
//     order, coloured as a valid red-black tree;
//   - an empty stream has the start sector ENDOFCHAIN.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-msg/cfb/cfb_error.hpp"

namespace kelvane {

struct CfbWalkEntry {
    std::string path;  // "/" for the root storage
    bool is_storage = false;
};

class CfbWriter {
public:
    CfbWriter();
    ~CfbWriter();
    CfbWriter(CfbWriter&&) noexcept;
    CfbWriter& operator=(CfbWriter&&) noexcept;

    // A new storage; its parent must exist and hold no entry of the same
    // name (names compare case-insensitively). A name has 1 to 31 UTF-16
    // units and none of "/", "\", ":", "!".
    [[nodiscard]] CfbResult<void> create_storage(std::string_view path);
    // A new stream holding `bytes` (at most 2 GiB, the version 3 limit).
    [[nodiscard]] CfbResult<void> create_stream(std::string_view path, std::vector<uint8_t> bytes);
    // The same without a copy: `bytes` must stay valid and unchanged until
    // finish() has returned.
    [[nodiscard]] CfbResult<void> create_stream_view(std::string_view path, std::span<const uint8_t> bytes);

    // Every entry, the root storage first, then depth first with children in
    // creation order.
    std::vector<CfbWalkEntry> walk() const;

    // Creation and modification time (FILETIME) of a storage. [MS-CFB] 2.6.3
    // wants streams without times and the root without a creation time, so
    // both are refused.
    [[nodiscard]] CfbResult<void> set_times(std::string_view path, uint64_t creation, uint64_t modification);

    // The finished file. The writer is left empty.
    [[nodiscard]] CfbResult<std::vector<uint8_t>> finish() &&;

private:
    struct Entry;
    [[nodiscard]] CfbResult<uint32_t> add_entry(std::string_view path, bool storage);
    [[nodiscard]] CfbResult<uint32_t> find(std::string_view path) const;

    std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace kelvane
