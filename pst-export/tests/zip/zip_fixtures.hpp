#pragma once
// Archives for the ZIP tests: a list of entries written by the ZipWriter
// into a file of a temporary directory, the archive read back as bytes, and
// an in-memory ReadAt over patched copies of those bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "kelvane/pst-export/zip/zip_reader.hpp"
#include "kelvane/pst-export/zip/zip_writer.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "samples.hpp"
#include "temp_dir.hpp"

namespace kelvane::testing {

inline std::vector<uint8_t> bytes_of(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Deterministic bytes that deflate does not shrink.
inline std::vector<uint8_t> noise(size_t n, uint64_t seed = 1) {
    std::vector<uint8_t> out(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// Text-like bytes that deflate shrinks.
inline std::vector<uint8_t> text_bytes(size_t n, uint64_t seed = 1) {
    static const char* words[] = {"From ", "the ", "message ", "folder ", "Inbox ", "\r\n", "archive ", "42 "};
    std::string out;
    uint64_t x = seed;
    while (out.size() < n) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        out += words[(x >> 33) % 8];
    }
    out.resize(n);
    return bytes_of(out);
}

struct WholeEntry {
    std::string name;
    std::vector<uint8_t> data;
};
struct DirectoryEntry {
    std::string name;
};
struct StreamedEntry {
    std::string name;
    std::vector<std::vector<uint8_t>> chunks;
};
using EntrySpec = std::variant<WholeEntry, DirectoryEntry, StreamedEntry>;

// The bytes an entry holds once read back.
inline std::vector<uint8_t> spec_data(const EntrySpec& spec) {
    if (auto* w = std::get_if<WholeEntry>(&spec)) return w->data;
    std::vector<uint8_t> out;
    if (auto* s = std::get_if<StreamedEntry>(&spec)) {
        for (const auto& c : s->chunks) out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}
inline std::string spec_name(const EntrySpec& spec) {
    return std::visit([](const auto& e) { return e.name; }, spec);
}

inline OutputFile create_test_output(const std::string& path) {
    auto file = create_output_file(path);
    if (!file) throw std::runtime_error("cannot create " + path);
    return new_output_file(std::move(*file));
}

// Writes the entries in order and finishes the archive; the entries the
// writer recorded go to `recorded` when given.
inline void write_archive(const std::string& path, const std::vector<EntrySpec>& specs,
                          std::vector<ZipEntry>* recorded = nullptr) {
    ZipWriter writer(create_test_output(path));
    for (const EntrySpec& spec : specs) {
        if (auto* w = std::get_if<WholeEntry>(&spec)) {
            ASSERT_TRUE(add_zip_entry(writer, w->name, w->data));
        } else if (auto* d = std::get_if<DirectoryEntry>(&spec)) {
            ASSERT_TRUE(add_zip_directory_entry(writer, d->name));
        } else {
            const auto& s = std::get<StreamedEntry>(spec);
            auto entry = begin_zip_stream_entry(writer, s.name);
            ASSERT_TRUE(entry);
            for (const auto& chunk : s.chunks) ASSERT_TRUE(write_zip_stream_chunk(writer, *entry, chunk));
            ASSERT_TRUE(finish_zip_stream_entry(writer, std::move(*entry)));
        }
    }
    if (recorded) *recorded = writer.entries();
    auto end = write_zip_central_directory(std::move(writer));
    ASSERT_TRUE(end) << end.error().to_string();
    ASSERT_TRUE(finish_output_file(std::move(end->output)));
}

inline std::vector<uint8_t> archive_bytes(const std::vector<EntrySpec>& specs,
                                          std::vector<ZipEntry>* recorded = nullptr) {
    TempDir dir;
    const std::string path = dir.file("a.zip");
    write_archive(path, specs, recorded);
    return read_whole_file(path);
}

// A ReadAt over bytes in memory.
class MemoryArchive final : public ReadAt {
public:
    explicit MemoryArchive(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t len() const override { return bytes_.size(); }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        return read_memory_at(bytes_, offset, destination);
    }

private:
    std::vector<uint8_t> bytes_;
};

// Every byte of the entry through a stream read, `step` bytes at a time.
inline std::expected<std::vector<uint8_t>, ZipError> stream_all(const ReadAt& file, const ZipEntry& entry,
                                                                size_t step) {
    auto reader = open_zip_entry_stream(file, entry);
    if (!reader) return std::unexpected(reader.error());
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(step);
    for (;;) {
        auto n = read_zip_entry_stream(*reader, buffer);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return out;
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

}  // namespace kelvane::testing
