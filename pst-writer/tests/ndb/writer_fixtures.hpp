#pragma once
// Shared helpers of the writer tests: node builders, little-endian field
// readers over written images, and the structural checker run over a file.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "ndb/ndb_writer.hpp"
#include "samples.hpp"

#include "temp_dir.hpp"

namespace kelvane::testing {

// NIDs of the internal type (0x01): the checker treats their data as raw.
inline NodeId raw_nid(uint32_t index) { return (index << 5) | 0x01; }

inline std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> v(size);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345;
        b = uint8_t(x >> 16);
    }
    return v;
}

inline DataChunks chunks_of(size_t count, size_t size, uint32_t seed) {
    DataChunks c;
    c.reserve(count);
    for (size_t i = 0; i < count; ++i) c.push_back(pattern(size, seed + uint32_t(i)));
    return c;
}

inline OutputNode node(NodeId nid, DataChunks data = {}, std::vector<SubnodeSpec> subnodes = {}, NodeId parent = 0) {
    OutputNode n;
    n.nid = nid;
    n.parent_nid = parent;
    n.data = std::move(data);
    n.subnodes = std::move(subnodes);
    return n;
}

inline std::vector<uint8_t> write_to_memory(std::vector<OutputNode> nodes, uint8_t crypt = 0) {
    NodeListSource<NdbWriteError> source(std::move(nodes));
    auto image = write_pst_file(source, crypt, InMemoryImage{});
    if (!image) {
        ADD_FAILURE() << image.error().to_string();
        return {};
    }
    return std::move(*image);
}

// An in-memory writer with a chosen limit, for the pieces and the limits.
inline std::unique_ptr<NdbWriter> memory_writer(uint8_t crypt = 0, uint64_t limit = kMemoryImageLimit) {
    return std::make_unique<NdbWriter>(crypt, std::make_unique<MemorySink>(limit));
}
inline const std::vector<uint8_t>& image_of(NdbWriter& w) { return dynamic_cast<MemorySink&>(w.sink()).image(); }

inline uint16_t u16_at(const std::vector<uint8_t>& b, uint64_t off) { return read_u16_le(b, off); }
inline uint32_t u32_at(const std::vector<uint8_t>& b, uint64_t off) { return read_u32_le(b, off); }
inline uint64_t u64_at(const std::vector<uint8_t>& b, uint64_t off) { return read_u64_le(b, off); }


inline void save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

struct CheckerRun {
    bool ran = false;
    std::vector<std::string> findings;  // "CODE: message", errors and warnings
};

// Runs the structural checker over the bytes. Findings about the store's
// standard nodes are dropped when `store_nodes_expected` is false (files made
// of raw nodes only).
inline CheckerRun run_pstcheck(const std::vector<uint8_t>& bytes, bool store_nodes_expected = false) {
    CheckerRun run;
    if (!std::filesystem::exists(KELVANE_PSTCHECK) || std::system("python3 --version >/dev/null 2>&1") != 0) {
        return run;
    }
    TempDir dir;
    const std::string file = dir.file("checked.pst");
    save(file, bytes);
    const std::string command = "python3 '" + std::string(KELVANE_PSTCHECK) + "' '" + file + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    run.ran = true;
    std::string out;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    ::pclose(pipe);
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.find(" errors, ") != std::string::npos) continue;
        if (!store_nodes_expected && (line.rfind("NODE_MISSING:", 0) == 0 || line.rfind("NODE_EXPECTED:", 0) == 0)) {
            continue;
        }
        run.findings.push_back(line);
    }
    return run;
}

#define KV_EXPECT_PSTCHECK_CLEAN(bytes)                                                          \
    do {                                                                                         \
        auto kv_run_ = ::kelvane::testing::run_pstcheck(bytes);                                  \
        if (!kv_run_.ran) {                                                                      \
            if (::kelvane::testing::in_ci()) ADD_FAILURE() << "pstcheck.py or python3 missing"; \
        } else {                                                                                 \
            EXPECT_TRUE(kv_run_.findings.empty()) << ::testing::PrintToString(kv_run_.findings); \
        }                                                                                        \
    } while (0)

}  // namespace kelvane::testing
