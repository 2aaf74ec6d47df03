// The bytes Kelvane writes, pinned: the SHA-256 of the sample store (built in
// memory and written by make_sample_store) and of what every benchmark
// generator makes (stores from plans, NDB files from node streams, LTP nodes,
// and the test images the reading benchmarks open). A change to the writers
// or generators that alters one byte fails here.
//
// The cases of the benchmarks' large sizes run only with
// KELVANE_WRITTEN_BYTES_FULL=1 (scripts/written_bytes.sh).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "generators/image_fixtures.hpp"
#include "generators/ltp_inputs.hpp"
#include "generators/node_streams.hpp"
#include "generators/store_plans.hpp"
#include "generators/table_fixtures.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-writer/ltp/heap_builder.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "kelvane/pst-writer/store/store_node_stream.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "plan_fixtures.hpp"
#include "temp_dir.hpp"

namespace {

using namespace kelvane;
using Bytes = std::vector<uint8_t>;

// Feeds a SHA-256 with length-prefixed pieces, so that a list of blocks
// hashes differently from their concatenation.
class Hasher {
public:
    // Hashing has to be begun before the first update, so the constructor does it and a fresh
    // object is ready to be fed. One Hasher makes one digest.
    Hasher() { sha_.begin(); }
    // The length goes in before the content. Blocks {1, 2} and {3} feed 2, 1, 2, 1, 3, while a
    // single block {1, 2, 3} feeds 3, 1, 2, 3, so moving a block boundary changes the digest even
    // when the joined bytes stay the same.
    void bytes(std::span<const uint8_t> b) {
        number(b.size());
        sha_.update(b);
    }
    // Spelled out byte by byte, lowest first, so the digest does not depend on the byte order or
    // the size_t width of the host: 258 is fed as 02 01 and six zero bytes.
    void number(uint64_t n) {
        uint8_t le[8];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(n >> (8 * i));
        sha_.update(le);
    }
    // The number of blocks comes first, so an empty list still feeds eight zero bytes and differs
    // from a list holding one empty block, which feeds a 1 and then a 0.
    void chunks(const DataChunks& c) {
        number(c.size());
        for (const auto& b : c) bytes(b);
    }
    // Walks the subnode tree depth first: each node feeds its nid, its data blocks and then its
    // children. The count written at every level marks where a list of children ends, so a child
    // cannot be mistaken for a sibling of its parent. A node without children feeds a zero count,
    // which ends the recursion. The order of the list counts; swapping two subnodes changes the
    // digest.
    void subnodes(const std::vector<SubnodeSpec>& s) {
        number(s.size());
        for (const auto& n : s) {
            number(n.nid);
            chunks(n.data);
            subnodes(n.children);
        }
    }
    // Ends the running hash, so call it once, after the last piece has been fed.
    std::string hex() { return kelvane::sha256_hex(sha_.end()); }

private:
    Sha256 sha_;
};

// The plain SHA-256 of the bytes with no length prefix, unlike Hasher, so it equals what a command
// line tool prints for the same file. The call inside is qualified because the bare name finds
// this function first, which hashes its argument rather than formatting a finished digest.
std::string sha256_hex(std::span<const uint8_t> b) {
    Sha256 sha;
    return kelvane::sha256_hex(sha.digest(b));
}

// Binary mode keeps line ending translation away from the bytes. A file that cannot be opened
// yields an empty vector rather than an exception, which then shows up as a digest mismatch.
Bytes read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The in-memory route to a store's bytes, the counterpart of store_via_file. An error from the
// builder becomes an exception, which gtest reports as a failure of the running test together with
// the error text.
Bytes store_image(const StorePlan& plan) {
    auto image = build_store_image(plan);
    if (!image) throw std::runtime_error(image.error().to_string());
    // Moves the image out of the result, because copying a large store would briefly hold it
    // twice.
    return std::move(*image);
}

// The store of `plan` written into a scratch file the way the build benchmark
// does (the streaming builder into the file), read back.
Bytes store_via_file(const StorePlan& plan) {
    auto scratch = create_scratch_file();
    if (!scratch) throw std::runtime_error(scratch.error().message());
    // The worker count comes from the machine, yet the pinned digest is the one of the in-memory
    // build, so neither the number of workers nor their timing may change a byte of the output.
    auto written = write_store_file(plan, new_output_file(std::move(*scratch)), default_pool_workers());
    if (!written) throw std::runtime_error(written.error().to_string());
    // The length reported by the writer, not the size of the file, sets how much is read back and
    // hashed.
    const uint64_t length = written->length;
    // The output file is given up here and a readable one is returned. This has to succeed before
    // the read below, which uses the descriptor it hands back.
    auto file = finish_output_file(std::move(written->file));
    if (!file) throw std::runtime_error(file.error().message());
    Bytes back(length);
    if (auto r = read_exact_at(file->fd(), 0, back.data(), back.size()); !r) throw std::runtime_error("read back");
    return back;
}

// `count` nodes made by `make`, written by the NDB writer into memory or a
// scratch file (read back).
template <class Make>
Bytes node_stream(uint64_t count, const Make& make, bool to_file) {
    // The source below captures this counter by reference and advances it, so the source can be
    // drained once and must not outlive this call.
    uint64_t i = 0;
    auto source = make_node_source<NdbWriteError>([&]() -> NodeItem<NdbWriteError> {
        // An empty optional tells the writer that the stream has ended. With a count of 0 the
        // first pull already returns it, and `make` is never called.
        if (i == count) return std::optional<OutputNode>{};
        // The post-increment hands `make` the indexes 0 to count - 1 in order. Nodes are made one
        // at a time as the writer pulls them, so the stream is never held whole here.
        return std::optional<OutputNode>{make(i++)};
    });
    // One call takes one of the two routes, since either uses up the source. Both pass the same
    // arguments apart from the output, which is why the paired cases can share one digest.
    if (!to_file) {
        auto image = write_pst_file(source, 1, InMemoryImage{});
        if (!image) throw std::runtime_error(image.error().to_string());
        return std::move(*image);
    }
    auto scratch = create_scratch_file();
    if (!scratch) throw std::runtime_error(scratch.error().message());
    auto written = write_pst_file(source, 1, new_output_file(std::move(*scratch)));
    if (!written) throw std::runtime_error(written.error().to_string());
    const uint64_t length = written->length;
    auto file = finish_output_file(std::move(written->file));
    if (!file) throw std::runtime_error(file.error().message());
    Bytes back(length);
    if (auto r = read_exact_at(file->fd(), 0, back.data(), back.size()); !r) throw std::runtime_error("read back");
    return back;
}

// Covers both parts of an encoded node, its data blocks and then its subnode tree, so a value that
// moves from the heap into a subnode changes the digest. A failed encoding throws before anything
// is hashed.
std::string encoded_hash(const WriterResult<EncodedNode>& node) {
    if (!node) throw std::runtime_error(node.error().to_string());
    Hasher h;
    h.chunks(node->data);
    h.subnodes(node->subnodes);
    return h.hex();
}

// The sample store as the program writes it, into a fresh directory.
std::string sample_store_program_hash() {
    // The directory lives until this function returns. The file is read and hashed within the
    // return statement, before the directory object is destroyed.
    const kelvane::testing::TempDir dir;
    const std::string path = dir.file("sample.pst");
    // The single quotes keep a path with spaces as one word for the shell. Only standard output is
    // discarded, so error messages of the program still reach the test log.
    const std::string command = std::string("'") + KELVANE_MAKE_SAMPLE_STORE + "' '" + path + "' >/dev/null";
    const int status = std::system(command.c_str());
    // Any nonzero status counts as failure, whether the shell could not start the program, a
    // signal ended it or it returned an error code.
    if (status != 0) throw std::runtime_error("make_sample_store failed");
    return sha256_hex(read_whole(path));
}

// One pinned output. The name becomes part of the gtest name, so it must be unique and consist of
// letters, digits and underscores.
struct Case {
    const char* name;
    bool full_only;
    // Held as a function so that listing the cases costs nothing; the data is generated only when
    // the test of this case runs.
    std::function<std::string()> hash;
    const char* expected;
};

std::string image_hash(const Bytes& b) { return sha256_hex(b); }

// A name and the same name with _file (or _program for the sample store) carry the same digest:
// the two routes must agree byte for byte, and an intended change of output means updating both
// entries.
const std::vector<Case>& cases() {
    // Built once, on the first call, and constant afterwards, so references to its elements stay
    // valid for the whole run.
    static const std::vector<Case> all = {
        {"sample_store", false, [] { return image_hash(store_image(kelvane::testing::sample_plan())); },
         "9c14023c6f6593e689f023b5d085e7c4ff34a374856007f08136c987165c6705"},
        {"sample_store_program", false, [] { return sample_store_program_hash(); }, "9c14023c6f6593e689f023b5d085e7c4ff34a374856007f08136c987165c6705"},
        {"store_build_10000", false, [] { return image_hash(store_image(bench::build_bench_plan(10000))); },
         "48f3d2f070a3234bf8db08318fe3e25602bd4efc1740ced6403637bc70b90f16"},
        {"store_build_10000_file", false, [] { return image_hash(store_via_file(bench::build_bench_plan(10000))); },
         "48f3d2f070a3234bf8db08318fe3e25602bd4efc1740ced6403637bc70b90f16"},
        {"store_build_100000", true, [] { return image_hash(store_image(bench::build_bench_plan(100000))); },
         "b136c5567fd07d010b61036b8a09e1730a9184a97da68da5ba2608409961901a"},
        {"store_build_100000_file", true,
         [] { return image_hash(store_via_file(bench::build_bench_plan(100000))); }, "b136c5567fd07d010b61036b8a09e1730a9184a97da68da5ba2608409961901a"},
        {"store_open_messages_10000", false,
         [] { return image_hash(store_image(bench::open_bench_messages_plan(10000))); }, "1092bce29fb97451604a1c1dee4b962593aea4a21e52280e40491b9140ed35e8"},
        {"store_open_messages_100000", true,
         [] { return image_hash(store_image(bench::open_bench_messages_plan(100000))); }, "9bf6a53bf24fc780724f45ac4c66aa207e41bcda72b5881f2ef5d69fb4a71ec8"},
        {"store_open_folders_1000_flat", false,
         [] { return image_hash(store_image(bench::open_bench_folders_plan(1000, false))); }, "0b484e6cbd9eced761a63dd703cb4a84dab756e8029b154747bc72d097033774"},
        {"store_open_folders_10000_flat", true,
         [] { return image_hash(store_image(bench::open_bench_folders_plan(10000, false))); },
         "b2e73a435e714ba65cf43bd38360219d7aaaa054c42e4db833ef11982c468389"},
        {"store_open_folders_1000_nested", false,
         [] { return image_hash(store_image(bench::open_bench_folders_plan(1000, true))); },
         "bd32a4c0eab26c23979da63219e88ee0b3fde121ab4449e82dc776b95b2d38f4"},
        {"store_open_folders_10000_nested", true,
         [] { return image_hash(store_image(bench::open_bench_folders_plan(10000, true))); },
         "3d6816a5fd78b57a4cbdbe16c87dfb467d76b6c1d58dc5a9c2b6452b90344743"},
        // The writer benchmark's streams at reduced counts, then at its own.
        {"writer_unique_16", false, [] { return image_hash(node_stream(16, bench::UniqueDataNodes(1 << 20), false)); },
         "184bbf1e041d9e6699fc3351b5750b20be0fd2ee532faa38e1481073e5160abd"},
        {"writer_unique_16_file", false,
         [] { return image_hash(node_stream(16, bench::UniqueDataNodes(1 << 20), true)); }, "184bbf1e041d9e6699fc3351b5750b20be0fd2ee532faa38e1481073e5160abd"},
        {"writer_repeated_8", false,
         [] { return image_hash(node_stream(8, bench::RepeatedAttachmentNodes(5 * 1000 * 1000), false)); },
         "97e06d73433e9d4b8b9c93f69178fa232249843c2b4d741c0c6f897774fbd96e"},
        {"writer_repeated_8_file", false,
         [] { return image_hash(node_stream(8, bench::RepeatedAttachmentNodes(5 * 1000 * 1000), true)); },
         "97e06d73433e9d4b8b9c93f69178fa232249843c2b4d741c0c6f897774fbd96e"},
        {"writer_tiny_20000", false, [] { return image_hash(node_stream(20000, bench::TinyNodes{}, false)); },
         "4465e9837acc6b9d4ab0be44cb51a73d9b77691174e11c9c532909682528be92"},
        {"writer_tiny_20000_file", false, [] { return image_hash(node_stream(20000, bench::TinyNodes{}, true)); },
         "4465e9837acc6b9d4ab0be44cb51a73d9b77691174e11c9c532909682528be92"},
        {"writer_unique_256", true, [] { return image_hash(node_stream(256, bench::UniqueDataNodes(1 << 20), false)); },
         "cc6e50e7ade1a3255e5c7b69c38de8f9af35f177b5ee1a57da24aa9ae37695ab"},
        {"writer_unique_256_file", true,
         [] { return image_hash(node_stream(256, bench::UniqueDataNodes(1 << 20), true)); }, "cc6e50e7ade1a3255e5c7b69c38de8f9af35f177b5ee1a57da24aa9ae37695ab"},
        {"writer_repeated_1000", true,
         [] { return image_hash(node_stream(1000, bench::RepeatedAttachmentNodes(5 * 1000 * 1000), false)); },
         "46637134ef3288a58796afa2e9db8fde8148e7bf07fd3ff1bb103f90fa92fc0b"},
        {"writer_repeated_1000_file", true,
         [] { return image_hash(node_stream(1000, bench::RepeatedAttachmentNodes(5 * 1000 * 1000), true)); },
         "46637134ef3288a58796afa2e9db8fde8148e7bf07fd3ff1bb103f90fa92fc0b"},
        {"writer_tiny_1000000", true, [] { return image_hash(node_stream(1000000, bench::TinyNodes{}, false)); },
         "770100dd0eabc61bf0df0e658cb70088d61e9341a0fd43cecf7370c80d3ce947"},
        {"writer_tiny_1000000_file", true, [] { return image_hash(node_stream(1000000, bench::TinyNodes{}, true)); },
         "770100dd0eabc61bf0df0e658cb70088d61e9341a0fd43cecf7370c80d3ce947"},
        // The LTP writers.
        {"ltp_contents_10000", false,
         [] {
             // Each LTP case starts its own counter at the same value, so its digest does not
             // depend on which cases ran before it.
             uint32_t counter = 1025;
             return encoded_hash(write_table_context(bench::kContentsColumns, bench::contents_rows(10000), counter));
         },
         "b3fc659d21a67b659a44e171686d57415293ed2d873f019693b7b2262c3cc20c"},
        {"ltp_contents_100000", true,
         [] {
             uint32_t counter = 1025;
             return encoded_hash(write_table_context(bench::kContentsColumns, bench::contents_rows(100000), counter));
         },
         "4d8fd1530d6dffaa3c2cccf162c48cc9b3e50709f30501d1f2740ef5d75b7dea"},
        {"ltp_contents_1000000", true,
         [] {
             uint32_t counter = 1025;
             return encoded_hash(write_table_context(bench::kContentsColumns, bench::contents_rows(1000000), counter));
         },
         "c98ba442b99a5fa9dc57e3f800fca7cc0a209bf0f9a947fcc2cf881fa0ffce65"},
        {"ltp_properties_100", false,
         [] {
             uint32_t counter = 1025;
             return encoded_hash(write_property_context(bench::many_properties(100), counter));
         },
         "d59cf949cb5de769b652e5eba19b6b571f8658f9564ddb959fcb000a0fd5f424"},
        {"ltp_properties_10000", false,
         [] {
             uint32_t counter = 1025;
             return encoded_hash(write_property_context(bench::many_properties(10000), counter));
         },
         "e8f2db63429f5442f3cac0827677a01b967834cd2409d126100e69972e85aa95"},
        {"ltp_heap_1000000", true,
         [] {
             // A million items of 12 bytes make 12,000,000 bytes of items, so the digest covers
             // how the heap is spread over many blocks.
             const Bytes item(12, 5);
             HeapBuilder heap;
             for (int i = 0; i < 1000000; ++i)
                 if (!add_heap_item(heap, item)) throw std::runtime_error("heap item");
             Hasher h;
             // The heap is moved into finish_heap, so all items must have been added by now.
             h.chunks(finish_heap(std::move(heap), 0x7C, 0x20));
             return h.hex();
         },
         "8a458893f1025b8c64074e5a478305f436911f2289d8f87cd85a34187e860028"},
        // The test images of the reading benchmarks.
        {"open_blocks_100000", false,
         [] {
             // The sink gathers the image in memory. The result of build_into is dropped; the
             // check rests on the bytes collected.
             kelvane::testing::MemorySink sink;
             (void)bench::empty_blocks_image(100000).build_into(sink);
             return image_hash(sink.bytes);
         },
         "c183ad0dd56512c9f18dd371c3068ba1a1f13141323aa44749b7854303b3c212"},
        {"open_blocks_1000000", true,
         [] {
             kelvane::testing::MemorySink sink;
             (void)bench::empty_blocks_image(1000000).build_into(sink);
             return image_hash(sink.bytes);
         },
         "1a1081299c1f588c715425b466f42e34c941cd23d7348f18f796afa1e6f13f49"},
        {"blocks_none", false, [] { return image_hash(bench::blocks_image(0).image.bytes); }, "ab7c135543556b7777ba80742df9c41d853e6e7d1fca79be22533a8217b53e38"},
        {"blocks_permute", false, [] { return image_hash(bench::blocks_image(1).image.bytes); }, "d8b4a75d44eeeb661d72f6ffc8d2bcfca52353757f27bb7e49c05ebc10ea86df"},
        {"blocks_cyclic", false, [] { return image_hash(bench::blocks_image(2).image.bytes); }, "60928b5a3f16bfee1322634546977e0acaef333d2e27d7952c4d81af71592c0f"},
        {"blocks_compressed", false, [] { return image_hash(bench::blocks_image(3).image.bytes); },
         "a64704fb605976240b02af612a48ebef247b3a03a224996eb8cff8ea33efb80e"},
        {"table_10000", false,
         [] {
             const auto t = bench::contents_table(10000);
             Hasher h;
             // Heap and row matrix are hashed as two counted lists, so a block that moves from one
             // to the other is noticed.
             h.chunks(t.heap_blocks);
             h.chunks(t.matrix_blocks);
             return h.hex();
         },
         "cc43ef78b0c0a14906b2fcfd47ae154abb449cbc8eed583a3314db150565a966"},
        {"table_1000000", true,
         [] {
             // The row ids still fit 32 bits at this size: the last one is 1000000 << 5 | 4 =
             // 32000004.
             const auto t = bench::contents_table(1000000);
             Hasher h;
             h.chunks(t.heap_blocks);
             h.chunks(t.matrix_blocks);
             return h.hex();
         },
         "aa363d6f0df4fb83c91cec1ad5f9a15719ab3f412e43bd81dffac0fc69a7ca03"},
        {"table_properties_30000", false,
         [] {
             Hasher h;
             // Half of the 30000 properties are inline numbers and half are 40-byte heap strings.
             // The ids run from 0x1000 to 0x852F and so stay distinct within 16 bits; from 61441
             // properties on they would wrap.
             h.chunks(bench::many_properties_pc(30000));
             return h.hex();
         },
         "d2c56cd5af73b5506cef9bebc0c7b50f97c8425ce9de83ee3020739ea5a265db"},
    };
    return all;
}

// Only the exact value 1 turns the large sizes on; unset, empty, 0 or true leave them skipped. The
// null test comes first because a std::string must not be made from a null pointer.
bool full_run() {
    const char* v = std::getenv("KELVANE_WRITTEN_BYTES_FULL");
    return v && std::string(v) == "1";
}

// The parameter is an index into cases(), not a Case, so the list stays the single place where
// cases are defined.
class WrittenBytes : public ::testing::TestWithParam<size_t> {};

TEST_P(WrittenBytes, Sha256IsPinned) {
    const Case& c = cases()[GetParam()];
    // Tested before c.hash() is called, so a skipped case generates no data.
    if (c.full_only && !full_run()) GTEST_SKIP() << "large size: KELVANE_WRITTEN_BYTES_FULL=1";
    // The computed std::string is compared with the expected text by content, and an exception
    // thrown while hashing fails this test only.
    EXPECT_EQ(c.hash(), c.expected) << c.name;
}

// The program takes one path: "--help" prints the usage and writes nothing;
// any other argument starting with "-" is refused and writes nothing.
TEST(SampleStoreProgram, OptionsAreNeverFileNames) {
    const kelvane::testing::TempDir temp;
    const std::string dir = temp.path().string();
    // A local type that hides the outer Case within this test.
    struct Case {
        const char* argument;
        int exit_code;
    };
    for (const Case& c : {Case{"--help", 0}, Case{"-x", 2}, Case{"--output", 2}, Case{"-", 2}}) {
        // The program runs inside the empty directory, so an argument wrongly taken as a file name
        // would create the file where the check below looks. The path of the program must
        // therefore be absolute, or it would no longer resolve after the cd.
        const std::string command = std::string("cd '") + dir + "' && '" + KELVANE_MAKE_SAMPLE_STORE + "' '" +
                                    c.argument + "' >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        // std::system returns a wait status, not an exit code. WEXITSTATUS has a meaning only
        // after a normal exit, hence ASSERT, which ends the test here.
        ASSERT_TRUE(WIFEXITED(status)) << c.argument;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code) << c.argument;
        // access returns 0 when the path exists, so a nonzero result means that no file of that
        // name was made.
        EXPECT_NE(::access((std::string(dir) + "/" + c.argument).c_str(), F_OK), 0) << c.argument << " was written";
    }
}

// The range excludes its end, so the indexes are 0 to size - 1 and a case added to the list
// becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(Generators, WrittenBytes, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // Names the test after its case instead of its index, so a filter
                             // such as *writer_tiny* picks cases by name and keeps working when
                             // entries are inserted.
                             return std::string(cases()[info.param].name);
                         });

}  // namespace
