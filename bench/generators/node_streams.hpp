#pragma once
// The node streams of the node-database writer benchmark: unique data, one
// attachment repeated in many messages, and many tiny nodes. Shared with the
// written-bytes guard, which pins the files written from them.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane::bench {

inline std::vector<uint8_t> noise(size_t size, uint64_t seed) {
    std::vector<uint8_t> v(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = uint8_t(x);
    }
    return v;
}

inline DataChunks split(const std::vector<uint8_t>& bytes) {
    DataChunks chunks;
    for (size_t at = 0; at < bytes.size(); at += 8176) {
        chunks.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 8176));
    }
    return chunks;
}

// Makes the data unique to node i by stamping its first bytes.
inline void stamp(DataChunks& chunks, uint64_t i) {
    for (int b = 0; b < 8 && b < int(chunks[0].size()); ++b) chunks[0][b] = uint8_t(i >> (8 * b));
}

// Nodes of `size` bytes of unique data each, from 16 pools of noise.
struct UniqueDataNodes {
    explicit UniqueDataNodes(size_t size) {
        for (uint64_t p = 0; p < 16; ++p) pool.push_back(split(noise(size, p)));
    }
    OutputNode operator()(uint64_t i) const {
        OutputNode n;
        n.nid = uint32_t((0x400 + i) << 5) | 4;
        n.data = pool[i % pool.size()];
        stamp(n.data, i);
        return n;
    }
    std::vector<DataChunks> pool;
};

// Messages of 200 bytes, each with the same attachment of `size` bytes.
struct RepeatedAttachmentNodes {
    explicit RepeatedAttachmentNodes(size_t size) : attachment(split(noise(size, 7))) {}
    OutputNode operator()(uint64_t i) const {
        OutputNode n;
        n.nid = uint32_t((0x400 + i) << 5) | 4;
        n.data = {std::vector<uint8_t>(200, 1)};
        stamp(n.data, i);
        n.subnodes.emplace_back(0x8025, attachment);
        return n;
    }
    DataChunks attachment;
};

// Nodes of 100 bytes each.
struct TinyNodes {
    OutputNode operator()(uint64_t i) const {
        OutputNode n;
        n.nid = uint32_t((0x400 + i) << 5) | 4;
        n.data = {body};
        stamp(n.data, i);
        return n;
    }
    std::vector<uint8_t> body = noise(100, 3);
};

}  // namespace kelvane::bench
