// How often each command reads its sources and its output, counted by the
// read tally over whole runs (operation and report) on a store of a few
// thousand small messages, one in twenty with an attachment of its own (and
// the import on an MBOX of as many messages without attachments): each
// command's bytes read per byte of each source and of the output, and its
// reads per MiB of each, stay within its bounds. Counts, not timings: the same on any machine (up to the
// order in which workers take their messages). A split of one part copies
// its messages ahead on workers, one of several parts each part on a
// thread of its own. KELVANE_READ_COUNTS=1 prints
// each count.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-cli/call_result.hpp"
#include "kelvane/pst-cli/run_request.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-reader/file/read_tally.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// `messages` messages in five folders over two years: a subject, a sender,
// a body of three paragraphs, two recipients; every twentieth with an
// attachment of 16 KiB that no other message shares.
std::vector<uint8_t> store_image(int messages, uint8_t seed) {
    StorePlan plan;
    plan.name = "Read counts " + std::to_string(seed);
    for (int i = 0; i < 16; ++i) plan.record_key[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + seed);
    plan.crypt_method = 1;
    for (int f = 0; f < 5; ++f) plan.top_folders.push_back(PlanFolder{"Folder " + std::to_string(f), "IPF.Note", {}, {}});
    const std::string paragraph =
        "This paragraph stands for the text of a message: a few sentences of plain words, long enough to be "
        "stored in the heap of the message beside its other properties.\r\n";
    uint32_t x = 2463534242u + seed;
    for (int i = 0; i < messages; ++i) {
        PlanMessage m;
        m.message_class = "IPM.Note";
        m.subject = "Message " + std::to_string(i) + " of " + std::to_string(seed);
        m.sender_name = "Sender " + std::to_string(i % 37);
        m.sender_address = "sender" + std::to_string(i % 37) + "@example.com";
        m.text_body = "Message " + std::to_string(i) + ".\r\n" + paragraph + paragraph + paragraph;
        m.sent_time = 132539328000000000ull + static_cast<uint64_t>(i) * 200'000'000'000ull;  // 2021 on, 5.5 h apart
        m.delivery_time = m.sent_time;
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Bob Stone", "bob.stone@example.com", 2}};
        if (i % 20 == 0) {
            std::vector<uint8_t> data(16 * 1024);
            for (auto& b : data) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<uint8_t>(x);
            }
            m.attachments.push_back(PlanAttachment{"data" + std::to_string(i) + ".bin", std::move(data), {}, {}, false});
        }
        plan.top_folders[static_cast<size_t>(i % 5)].messages.push_back(std::move(m));
    }
    auto image = build_store_image(plan);
    if (!image) throw std::runtime_error(image.error().to_string());
    return std::move(*image);
}

// The image with a flipped byte in the first data block of every hundredth
// message: damage that a repair recovers around.
std::vector<uint8_t> damaged(std::vector<uint8_t> image) {
    std::vector<uint64_t> at;
    {
        auto file = open_pst(std::span<const uint8_t>(image), standard_reader_limits());
        if (!file) throw std::runtime_error(file.error().to_string());
        uint64_t k = 0;
        for (const NodeEntry& e : file->node_map) {
            if ((e.nid & 0x1F) != 0x04 || k++ % 100 != 0) continue;
            if (const BlockEntry* block = find_block(*file, e.bid_data)) at.push_back(block->ib + 5);
        }
    }
    for (uint64_t offset : at) image[offset] ^= 0x40;
    return image;
}

// An MBOX of `messages` mail messages: a subject, a sender, two recipients
// and a body of three paragraphs each.
std::string mbox_text(int messages) {
    std::string out;
    for (int i = 0; i < messages; ++i) {
        out += "From sender" + std::to_string(i % 37) + "@example.com Mon Jan  4 10:00:00 2021\n";
        out += "From: Sender " + std::to_string(i % 37) + " <sender" + std::to_string(i % 37) + "@example.com>\n";
        out += "To: Ann Lee <ann.lee@example.com>, Bob Stone <bob.stone@example.com>\n";
        out += "Subject: Message " + std::to_string(i) + "\n";
        out += "Date: Mon, 4 Jan 2021 10:00:00 +0000\n";
        out += "Message-ID: <m" + std::to_string(i) + "@example.com>\n\n";
        for (int p = 0; p < 3; ++p)
            out += "This paragraph stands for the text of a message: a few sentences of plain words, long enough "
                   "to be stored in the heap of the message beside its other properties.\n";
        out += "\n";
    }
    return out;
}

// The sum of `of` over the file at `path`, or over every file below it.
template <class Of>
uint64_t sum_below(const std::string& path, Of of) {
    if (!fs::is_directory(path)) return of(path);
    uint64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(path))
        if (e.is_regular_file()) n += of(e.path().string());
    return n;
}

uint64_t size_below(const std::string& path) {
    return sum_below(path, [](const std::string& p) -> uint64_t { return fs::exists(p) ? fs::file_size(p) : 0; });
}
uint64_t read_below(const ReadTally& tally, const std::string& path) {
    return sum_below(path, [&](const std::string& p) { return tally.bytes_of(p); });
}
uint64_t reads_below(const ReadTally& tally, const std::string& path) {
    return sum_below(path, [&](const std::string& p) { return tally.reads_of(p); });
}

double per_mib(uint64_t reads, uint64_t bytes) {
    return static_cast<double>(reads) * 1048576.0 / static_cast<double>(bytes);
}

struct ReadBound {
    const char* name;
    json request;                       // "out" is filled in for commands that write
    std::vector<std::string> sources;   // the request's inputs
    bool writes;
    double per_source;                  // bytes read of each source, per byte of it
    double per_output;                  // bytes read of the output, per byte of it
    double source_reads_per_mib = 1e9;  // reads of each source, per MiB of it
    double output_reads_per_mib = 1e9;  // reads of the output, per MiB of it
};

TEST(ReadCounts, EachCommandReadsItsFilesWithinItsBounds) {
    testing::TempDir dir;
    const std::string store = dir.file("store.pst"), other = dir.file("other.pst"), broken = dir.file("damaged.pst"),
                      mail = dir.file("mail.mbox");
    {
        const std::vector<uint8_t> image = store_image(2000, 1);
        write_file(store, image);
        write_file(broken, damaged(image));
        write_file(other, store_image(600, 2));
        std::ofstream(mail) << mbox_text(2000);
    }
    // The ceilings: what each command reads now (bytes per byte, then reads
    // per MiB), with room for the reads ahead that workers take in their own
    // order. Each one fell when a pass was shared or reads were joined; none
    // may creep back up.
    const ReadBound bounds[] = {
        {"inspect", {{"op", "inspect"}, {"input", store}}, {store}, false, 2.25, 0, 30},
        {"repair scan", {{"op", "repair"}, {"input", broken}}, {broken}, false, 2.2, 0, 80},
        {"dedup scan", {{"op", "dedup"}, {"mode", "content"}, {"input", store}}, {store}, false, 2.1, 0, 70},
        {"export eml", {{"op", "export"}, {"format", "eml"}, {"input", store}}, {store}, true, 3.02, 3.5, 445, 1700},
        {"export msg", {{"op", "export"}, {"format", "msg"}, {"input", store}}, {store}, true, 3.01, 3.5, 445, 1000},
        {"convert", {{"op", "convert"}, {"input", store}}, {store}, true, 3.75, 3.45, 120, 80},
        {"merge", {{"op", "merge"}, {"folders", "merge"}, {"inputs", {store, other}}}, {store, other}, true, 3.9, 3.45, 180, 95},
        {"split", {{"op", "split"}, {"by", "year"}, {"input", store}}, {store}, true, 3.8, 3.45, 120, 120},
        {"split into one part", {{"op", "split"}, {"max-items", "5000"}, {"input", store}}, {store}, true, 3.8, 3.45, 120, 120},
        {"split into small parts", {{"op", "split"}, {"max-items", "50"}, {"input", store}}, {store}, true, 3.8, 2.8, 130, 200},
        {"dedup", {{"op", "dedup"}, {"mode", "exact"}, {"input", store}}, {store}, true, 3.2, 3.15, 90, 65},
        {"repair", {{"op", "repair"}, {"input", broken}}, {broken}, true, 4.1, 3.25, 115, 95},
        {"import", {{"op", "import"}, {"input", mail}}, {mail}, true, 2.1, 2.6, 30, 100},
    };
    int n = 0;
    for (const ReadBound& b : bounds) {
        SCOPED_TRACE(b.name);
        json request = b.request;
        const std::string out = dir.file("out" + std::to_string(n++) + (request["op"] == "export" ? ".zip" : ".pst"));
        if (b.writes) request["out"] = request["op"] == "split" ? dir.file("parts" + std::to_string(n)) : out;
        const std::string written = b.writes ? request["out"].get<std::string>() : std::string();
        ReadTally tally;
        const CallResult result = run_request(request.dump());
        ASSERT_TRUE(result.status == 0 || result.status == 3) << result.text;
        for (const std::string& source : b.sources) {
            const double per_byte = static_cast<double>(tally.bytes_of(source)) / static_cast<double>(fs::file_size(source));
            const double reads = per_mib(tally.reads_of(source), fs::file_size(source));
            EXPECT_LE(per_byte, b.per_source) << source;
            EXPECT_LE(reads, b.source_reads_per_mib) << source;
            if (std::getenv("KELVANE_READ_COUNTS"))
                std::printf("MEASURE %s source %.3f, %.0f reads/MiB\n", b.name, per_byte, reads);
        }
        if (b.writes) {
            ASSERT_GT(size_below(written), 0u);
            const double per_byte = static_cast<double>(read_below(tally, written)) / static_cast<double>(size_below(written));
            const double reads = per_mib(reads_below(tally, written), size_below(written));
            EXPECT_LE(per_byte, b.per_output);
            EXPECT_LE(reads, b.output_reads_per_mib);
            if (std::getenv("KELVANE_READ_COUNTS"))
                std::printf("MEASURE %s output %.3f, %.0f reads/MiB\n", b.name, per_byte, reads);
        }
    }
}

}  // namespace
}  // namespace kelvane
