#pragma once
// The file images of the reading benchmarks, made with the test image
// builder: version-23 files of empty blocks (the open benchmark) and files of
// full or compressed blocks of mail-like bytes (the block benchmark). Shared
// with the written-bytes guard, which pins them.
#include <cstdint>
#include <string>
#include <vector>

#include "pst_image.hpp"
#include "tree_blocks.hpp"

namespace kelvane::bench {

// `blocks` empty (cb 0) blocks, one node for every ten blocks.
inline testing::PstImageBuilder empty_blocks_image(int64_t blocks) {
    testing::PstImageBuilder b({.version = 23});
    for (int64_t i = 0; i < blocks; ++i) {
        const BlockId bid = b.add_empty_block();
        if (i % 10 == 0)
            b.add_node({.nid = static_cast<NodeId>((i / 10 + 1) << 5) | 0x04, .nid_parent = 0x122,
                        .bid_data = bid, .bid_sub = 0});
    }
    return b;
}

// Mail-like bytes: words from a small vocabulary, so that deflate has
// something to do but not everything repeats.
inline std::vector<uint8_t> mail_text(std::size_t n, uint32_t seed) {
    static const char* words[] = {"the ", "message ", "folder ", "Received: ", "from ", "by ", "with ", "id ",
                                  "2024 ", "\r\n", "Subject: ", "quarterly ", "report ", "=?utf-8?", "attached ", "; "};
    std::vector<uint8_t> v;
    v.reserve(n + 16);
    uint32_t x = seed * 2654435761u + 1;
    while (v.size() < n) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        const char* w = words[x % 16];
        v.insert(v.end(), w, w + std::char_traits<char>::length(w));
        if (x % 7 == 0) v.push_back(static_cast<uint8_t>('0' + x % 10));
    }
    v.resize(n);
    return v;
}

struct BlocksImage {
    testing::PstImage image;
    std::vector<BlockId> bids;
    BlockId tree = 0;
};

// 512 blocks: full 8176-byte blocks in version 23 with the encoding `kind`
// (0 none, 1 permute, 2 cyclic) and one XBLOCK over them, or (kind 3)
// 64 KiB-inflated compressed blocks in version 36.
inline BlocksImage blocks_image(int kind) {
    const bool compressed = kind == 3;
    testing::PstImageBuilder b({.version = static_cast<uint16_t>(compressed ? 36 : 23),
                                .crypt = compressed ? CryptMethod::none : static_cast<CryptMethod>(kind),
                                .whole_amap_intervals = false});
    BlocksImage f;
    for (uint32_t i = 0; i < 512; ++i) {
        if (compressed) {
            f.bids.push_back(testing::add_compressed_block(b, mail_text(65535, i)));
        } else {
            f.bids.push_back(b.add_data_block(mail_text(8176, i)));
        }
    }
    if (!compressed) f.tree = b.add_internal_block(testing::xblock_bytes(1, 512 * 8176, f.bids));
    f.image = b.build();
    return f;
}

}  // namespace kelvane::bench
