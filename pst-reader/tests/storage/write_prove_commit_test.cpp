// The write-prove-commit procedure, one failure at each of its steps: what
// stays on disk (never anything under the final name of ours; the partial
// file only from reopen on) and the step and cause the failure names.
#include "kelvane/pst-reader/storage/partial_output.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include "fault_injection.hpp"
#include "proof_fixtures.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/read_tally.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::store_bytes;
using testing::write_bytes;

// Runs write_prove_commit and write_prove_scratch over small stores, then compares the returned
// result with what is really on disk. The main test is a table: each row names the step that must
// fail, the fault or callback that makes it fail, and the names left in the output directory.
// Every row runs twice, with the settle passed plainly and wrapped in settle_beside_rehash, and
// both runs must end alike. The later tests cover the type of the write error, the caller's
// inspection and hash choices, the number of bytes read, and scratch runs. Verify and settle
// callbacks double as hooks for changing the disk in the middle of a run.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets the result be compared with a literal
    // such as {"s.pst", "s.pst.partial"}.
    std::sort(out.begin(), out.end());
    return out;
}

// Reads in binary so that the length equals the file's size. A file that cannot be opened gives an
// empty string, so a missing file shows up as a failed comparison.
std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Changes the content but not the length, so only a check of the bytes can notice. XOR with a
// nonzero value changes whatever byte was there: 0x00 becomes 0x5A. The file must hold at least
// one byte.
void flip_last_byte(const fs::path& p) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-1, std::ios::end);
    const char c = static_cast<char>(f.get());
    // get() moved the position past the byte, and a file stream needs a seek between a read and a
    // write; without this the byte would not be replaced in place.
    f.seekp(-1, std::ios::end);
    f.put(static_cast<char>(c ^ 0x5A));
}

TEST(WriteProveCommit, EachStepsFailureLeavesWhatItShould) {
    const testing::TempDir dir;
    const std::string directory = dir.file("out");  // created by the procedure
    const std::string final_path = directory + "/s.pst";
    const std::string partial_path = final_path + ".partial";

    // The defaults describe a run that succeeds, so a row names only what differs from that. Rows
    // use designated initializers, which must follow the order of these members.
    struct Case {
        std::string name;
        std::optional<OutputStep> failed_at;  // nothing: proven and committed
        std::vector<std::string> left;         // the output directory afterwards
        std::vector<uint8_t> bytes = store_bytes();
        std::optional<std::string> write_failure = std::nullopt;
        testing::FaultPlan faults = {};
        std::function<void()> before = nullptr;                          // before the run
        // For this and `settle`, an unset function or a returned nullopt lets the step pass; a
        // returned text becomes the step's error.
        std::function<std::optional<std::string>()> verify = nullptr;    // the operation's proof
        std::function<std::optional<std::string>()> settle = nullptr;
        int io_errno = 0;                                                // the cause, for I/O steps
    };
    // Two of the plans use the same EACCES, at create and at reopen, so the errno alone cannot
    // tell those rows apart; the reported step has to.
    testing::FaultPlan create_fails;
    create_fails.create_prefix = partial_path;
    create_fails.create_errno = EACCES;
    testing::FaultPlan sync_fails;
    sync_fails.fsync_file_errno = EIO;
    testing::FaultPlan reopen_fails;
    reopen_fails.read_open_path = partial_path;
    reopen_fails.read_open_errno = EACCES;

    const std::vector<Case> cases = {
        {.name = "proven and committed", .failed_at = std::nullopt, .left = {"s.pst"}},
        {.name = "create: the final name is taken",
         .failed_at = OutputStep::create,
         .left = {"s.pst"},
         .before =
             [&] {
                 // The directory is removed before each run, so this row has to make it before it
                 // can place a file there. The temporary stream closes at the end of its
                 // statement, so "keep" is on disk when the run starts.
                 fs::create_directories(directory);
                 std::ofstream(final_path) << "keep";
             },
         .io_errno = EEXIST},
        {.name = "create: the partial file cannot be made",
         .failed_at = OutputStep::create,
         .left = {},
         .faults = create_fails,
         .io_errno = EACCES},
        {.name = "write", .failed_at = OutputStep::write, .left = {}, .write_failure = "disk on fire"},
        {.name = "sync", .failed_at = OutputStep::sync, .left = {}, .faults = sync_fails, .io_errno = EIO},
        {.name = "reopen",
         .failed_at = OutputStep::reopen,
         .left = {"s.pst.partial"},
         .faults = reopen_fails,
         .io_errno = EACCES},
        {.name = "inspect: not a PST", .failed_at = OutputStep::inspect, .left = {"s.pst.partial"},
         .bytes = std::vector<uint8_t>(4096, 0x41)},
        {.name = "verify",
         .failed_at = OutputStep::verify,
         .left = {"s.pst.partial"},
         .verify = [] { return std::optional<std::string>("not what was meant"); }},
        {.name = "rehash: the stored bytes changed during the verification",
         .failed_at = OutputStep::rehash,
         .left = {"s.pst.partial"},
         .verify = [&] {
             // Runs after the inspection and then reports success, so the verification itself
             // passes and the changed byte is left for the rehash to find.
             flip_last_byte(partial_path);
             return std::optional<std::string>();
         }},
        {.name = "settle",
         .failed_at = OutputStep::settle,
         .left = {"s.pst.partial"},
         .settle = [] { return std::optional<std::string>("a source changed"); }},
        {.name = "commit: the final name appeared during the run",
         .failed_at = OutputStep::commit,
         .left = {"s.pst", "s.pst.partial"},
         .settle = [&] {
             // By the settle step the create step has already found the name free, so the clash
             // can only surface at the commit. Both files then remain: the newcomer's and the
             // partial one.
             std::ofstream(final_path) << "theirs";
             return std::optional<std::string>();
         },
         .io_errno = EEXIST},
    };
    // Each case run with the settle after the rehash and beside it.
    for (const bool beside : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (beside ? " (settle beside the rehash)" : ""));
        // All rows share the same names. An "s.pst" or partial file left by the row before would
        // make the next create fail for the wrong reason.
        fs::remove_all(directory);
        if (c.before) c.before();
        OutputProof proof;
        proof.inspected_as = final_path;
        int verified_calls = 0;
        const auto verify = [&](const InputFile& file) -> std::expected<uint64_t, std::string> {
            ++verified_calls;
            // Holds for the rehash row too: the byte is flipped after this check and the length
            // does not change.
            EXPECT_EQ(file.size(), c.bytes.size());
            if (c.verify) {
                if (auto failure = c.verify()) return std::unexpected(*failure);
            }
            // An arbitrary value that has to come back unchanged as result->verified.
            return 7;
        };
        const auto settle = [&]() -> std::expected<void, std::string> {
            if (c.settle) {
                if (auto failure = c.settle()) return std::unexpected(*failure);
            }
            return {};
        };
        OutputResult<ProvenOutput<uint64_t>, std::string> result;
        {
            // The faults object lives only for this block, so it is gone before the directory is
            // listed and the files are read back.
            const testing::Faults faults(c.faults);
            result = beside ? write_prove_commit<std::string>(directory, "s.pst", proof,
                                                              write_bytes(c.bytes, c.write_failure), verify,
                                                              settle_beside_rehash(settle))
                            : write_prove_commit<std::string>(directory, "s.pst", proof,
                                                              write_bytes(c.bytes, c.write_failure), verify, settle);
        }
        // A missing directory counts as empty, since a failed create may or may not have made it,
        // and directory_iterator would throw on a missing one.
        EXPECT_EQ(fs::exists(directory) ? listing(directory) : std::vector<std::string>{}, c.left);
        if (!c.failed_at) {
            // The streamed message is evaluated only when the assertion fails, which is the only
            // time error() may be called.
            ASSERT_TRUE(result) << static_cast<int>(result.error().step);
            EXPECT_EQ(result->length, c.bytes.size());
            EXPECT_EQ(result->size, c.bytes.size());
            // The expected hash comes from the bytes in memory, not from the file, so it also
            // shows that the stored bytes are the ones handed to the write step.
            EXPECT_EQ(result->sha256, *hash_file_sha256(c.bytes));
            EXPECT_EQ(result->verified, 7u);
            EXPECT_EQ(text_of(final_path).size(), c.bytes.size());
            continue;
        }
        // error() needs a failed result, so this must stop the test and not just record a failure.
        // The rows after it are then not run.
        ASSERT_FALSE(result);
        const OutputFailure<std::string>& failure = result.error();
        EXPECT_EQ(failure.step, *c.failed_at);
        // The verification runs once the file is inspected, and only then.
        EXPECT_EQ(verified_calls, *c.failed_at >= OutputStep::verify ? 1 : 0);
        switch (failure.step) {
            case OutputStep::create:
            case OutputStep::sync:
            case OutputStep::reopen:
            case OutputStep::commit:
                ASSERT_NE(failure.io_error(), nullptr);
                // A condition of the generic category compares by meaning, so an error code of the
                // system category with the same errno matches as well.
                EXPECT_EQ(*failure.io_error(), std::error_condition(c.io_errno, std::generic_category()));
                break;
            case OutputStep::write: EXPECT_EQ(*failure.own_error(), *c.write_failure); break;
            case OutputStep::inspect:
                ASSERT_NE(failure.inspection(), nullptr);
                EXPECT_EQ(failure.inspection()->status, InspectStatus::failed);
                EXPECT_FALSE(failure.inspection()->errors.empty());
                break;
            case OutputStep::verify: EXPECT_EQ(*failure.own_error(), "not what was meant"); break;
            case OutputStep::rehash: EXPECT_TRUE(failure.changed()); break;
            case OutputStep::settle: EXPECT_EQ(*failure.own_error(), "a source changed"); break;
            case OutputStep::hash: ADD_FAILURE() << "no case fails at hash"; break;
        }
        // Matches only the row where the name was taken beforehand; the other create row starts
        // with "create: the partial", and the commit row with "commit:".
        if (c.name.starts_with("create: the final name")) {
            EXPECT_EQ(text_of(final_path), "keep");
        }
        if (failure.step == OutputStep::commit) {
            EXPECT_EQ(text_of(final_path), "theirs");
        }
    }
}

// A write step that fails with an error type of its own (the writer's,
// where the operation's error is another) hands that error over as it is,
// on the real and the scratch chain alike; the operation's own error stays
// for its verification and settle steps.
TEST(WriteProveCommit, TheWriteStepKeepsItsOwnErrorType) {
    const testing::TempDir dir;
    // A type distinct from std::string, so the two kinds of error cannot be mixed up. Code -1
    // marks a real write failure, apart from the 7 and 8 the test asks for.
    struct WriterFault {
        int code = 0;
    };
    const auto write = [](std::optional<int> code) {
        return [code](OutputFile file) -> std::expected<PartialWritten, WriterFault> {
            if (code) return std::unexpected(WriterFault{*code});
            if (!write_output_at(file, 0, store_bytes())) return std::unexpected(WriterFault{-1});
            return PartialWritten{std::move(file), store_bytes().size()};
        };
    };
    const auto refuse = [](const InputFile&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("not what was meant"));
    };
    OutputProof proof;
    // The third template argument is the write step's error type. NoOutputCheck and `refuse` both
    // yield no value, hence std::monostate, and so the same variable can take the second run's
    // result.
    OutputResult<ProvenOutput<std::monostate>, std::string, WriterFault> failed =
        write_prove_commit<std::string>(dir.path().string(), "w.pst", proof, write(7), NoOutputCheck<std::string>{},
                                        NoOutputCheck<std::string>{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, OutputStep::write);
    ASSERT_NE(failed.error().write_error(), nullptr);
    EXPECT_EQ(failed.error().write_error()->code, 7);
    EXPECT_EQ(failed.error().own_error(), nullptr);
    // The empty directory also matters to the next run, which uses "w.pst" again and needs both
    // names free.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});

    // With no code given the store is really written, so the run gets as far as `refuse`. Its
    // failure leaves "w.pst.partial" behind, so a later run in this directory needs another name.
    failed = write_prove_commit<std::string>(dir.path().string(), "w.pst", proof, write(std::nullopt), refuse,
                                             NoOutputCheck<std::string>{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, OutputStep::verify);
    EXPECT_EQ(failed.error().write_error(), nullptr);
    ASSERT_NE(failed.error().own_error(), nullptr);
    EXPECT_EQ(*failed.error().own_error(), "not what was meant");

    auto scratch = write_prove_scratch<std::string>(proof, write(8), NoOutputCheck<std::string>{});
    ASSERT_FALSE(scratch);
    ASSERT_NE(scratch.error().write_error(), nullptr);
    EXPECT_EQ(scratch.error().write_error()->code, 8);

    // Where the write step fails with the operation's own error, that error
    // is both.
    auto same = write_prove_commit<std::string>(dir.path().string(), "s.pst", proof, write_bytes({}, "full"),
                                                NoOutputCheck<std::string>{}, NoOutputCheck<std::string>{});
    ASSERT_FALSE(same);
    ASSERT_NE(same.error().write_error(), nullptr);
    // Compares addresses, not texts: with one shared type both accessors must point at the same
    // stored error. With two types, as above, one of them is null.
    EXPECT_EQ(same.error().write_error(), same.error().own_error());
    EXPECT_EQ(*same.error().write_error(), "full");
}

// A store that inspects with warnings only passes where warnings are
// accepted and fails where the file must pass clean; without inspection any
// bytes pass, and without hashing no hash is taken.
TEST(WriteProveCommit, InspectionRuleAndHashingAreTheCallers) {
    const testing::TempDir dir;
    struct Case {
        InspectionRule rule;
        bool hash;
        std::vector<uint8_t> bytes;
        bool passes;
    };
    // The same 100 bytes, which are no store, are accepted under `none` and refused under
    // `not_failed`.
    const std::vector<Case> cases = {
        {InspectionRule::none, false, std::vector<uint8_t>(100, 0x41), true},
        {InspectionRule::not_failed, true, std::vector<uint8_t>(100, 0x41), false},
        {InspectionRule::passed, true, store_bytes(), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each row gets its own name, so a partial file left by a refused row cannot block the
        // next one.
        const std::string name = "c" + std::to_string(n++) + ".pst";
        OutputProof proof;
        proof.inspection = c.rule;
        proof.hash = c.hash;
        auto result = write_prove_commit<std::string>(dir.path().string(), name, proof, write_bytes(c.bytes),
                                                      NoOutputCheck<std::string>{}, NoOutputCheck<std::string>{});
        EXPECT_EQ(result.has_value(), c.passes) << name;
        EXPECT_EQ(fs::exists(dir.file(name)), c.passes) << name;
        if (result) {
            EXPECT_EQ(result->sha256.empty(), !c.hash) << name;
        }
    }
}

// The stored output is read by its two hashes and by the inspection's checks
// only: the first hash is the one the inspection takes beside its checks,
// and the block check takes every block from that hash's reads, so the
// checks read no more than they read over a file hashed before (less every
// block's bytes).
TEST(WriteProveCommit, OutputIsHashedTwiceNotThrice) {
    const testing::TempDir dir;
    OutputProof proof;
    proof.inspection = InspectionRule::passed;
    uint64_t read_by_run = 0;
    {
        // This tally ends with its block, before the second one starts, which keeps the run's
        // reads apart from those of the checks measured alone.
        ReadTally tally;
        auto result = write_prove_commit<std::string>(dir.path().string(), "t.pst", proof, write_bytes(store_bytes()),
                                                      NoOutputCheck<std::string>{}, NoOutputCheck<std::string>{});
        ASSERT_TRUE(result.has_value());
        read_by_run = tally.bytes_of(dir.file("t.pst"));
    }
    auto file = open_input_file(dir.file("t.pst"));
    ASSERT_TRUE(file);
    ReadTally tally;
    const InspectReport checks = inspect_pst_hashed("t.pst", *file, "digest", proof.limits);
    EXPECT_EQ(checks.status, InspectStatus::passed);
    // Opened from memory, so finding the block sizes adds nothing to the file's tally.
    auto opened = open_pst(std::span<const uint8_t>(store_bytes()), proof.limits);
    ASSERT_TRUE(opened);
    uint64_t blocks = 0;
    for (const BlockEntry& e : opened->block_map) blocks += block_slot_size(e.cb, opened->geometry());
    EXPECT_GE(read_by_run, 2 * store_bytes().size());
    // With a store of 1000 bytes, blocks of 300 and checks that read 450 alone, the run may read
    // 2000 to 2150 bytes; a third full hash would bring it past 3000. The blocks are added on the
    // left because subtracting unsigned values on the right could wrap around.
    EXPECT_LE(read_by_run + blocks, 2 * store_bytes().size() + tally.bytes_of(dir.file("t.pst")));
}

// The dry-run chain over a scratch file: proven in the temporary directory,
// nothing left anywhere; a failure of the write step names its step.
TEST(WriteProveCommit, ScratchRunsLeaveNothing) {
    // This process's scratch names only: other test processes make and
    // remove their own in the same directory meanwhile.
    const std::string mine = ".pst-scratch." + std::to_string(::getpid()) + ".";
    const auto scratch_count = [&] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(scratch_directory()))
            n += e.path().filename().string().starts_with(mine) ? 1 : 0;
        return n;
    };
    // Comparing with this count, not with zero, allows for files already there under the same
    // prefix, such as those of an earlier process with the same id.
    const size_t before = scratch_count();
    OutputProof proof;
    // The scratch chain takes no directory, name or settle step. Returning the size as the
    // verified value shows that the verification was handed the whole file.
    auto proven = write_prove_scratch<std::string>(proof, write_bytes(store_bytes()),
                                                   [](const InputFile& f) -> std::expected<uint64_t, std::string> {
                                                       return f.size();
                                                   });
    ASSERT_TRUE(proven);
    EXPECT_EQ(proven->verified, store_bytes().size());
    EXPECT_EQ(proven->sha256, *hash_file_sha256(store_bytes()));
    auto failed = write_prove_scratch<std::string>(proof, write_bytes({}, "full"), NoOutputCheck<std::string>{});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, OutputStep::write);
    // One count covers both runs, the proven one and the one that failed at its write step.
    EXPECT_EQ(scratch_count(), before);
}

}  // namespace
}  // namespace kelvane
