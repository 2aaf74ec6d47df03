// run_split over built stores written to a temporary directory: the written
// run and its manifest (against a golden file), dry runs, refusals of the
// source and of existing outputs, size limits, long names, and a failure at
// every step of the writing stage.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/crc.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-split/split_run.hpp"
#include "run/split_steps.hpp"
#include "samples.hpp"
#include "split_fixtures.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Tests here write a built store to a temporary directory, run the split on it, and then compare
// the returned outcome with what is on disk: the file listing, the part hashes and the manifest.
// Where a run must be disturbed midway, run_split_observed takes a callback that gets the step and
// an index. The callback either returns an error, which stands for that step failing, or alters a
// file and returns success, so that the run has to notice the change itself. Loops over cases
// share one output directory and one source file, so they reset what an earlier case left before
// the next run.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opening for output truncates, so writing source_ again also removes a byte that an earlier case
// appended. The parent directory must exist already, because a stream does not create it.
void spit(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string sha256_of(const fs::path& p) {
    auto file = open_input_file(p.string());
    EXPECT_TRUE(file.has_value()) << p;
    return hash_file_sha256(*file).value();
}

// The names in a directory, sorted; none when it does not exist.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    // With an error_code, a directory that cannot be opened gives an end iterator and not an
    // exception, so the loop runs zero times.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; without the sort, comparing with a literal list
    // would depend on the file system.
    std::sort(names.begin(), names.end());
    return names;
}

// Sets no size or item limit and no base name; a test that needs one sets it on the returned value
// before the run.
SplitOptions options_for(const std::filesystem::path& out, Grouping grouping) {
    SplitOptions o;
    o.policy.grouping = grouping;
    o.out_dir = out.string();
    o.limits = standard_reader_limits();
    return o;
}

// Throws before error() is read from a successful outcome, so an unexpected success shows up as a
// failed test. The reference points into `outcome` and is valid only as long as that object.
const SplitFailure& failure_of(const SplitOutcome& outcome) {
    if (outcome) throw std::logic_error("the run did not fail");
    return outcome.error();
}

// The test framework builds a new fixture object for each test, so no test sees the source or the
// output of another.
class SplitRun : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = dir_.path() / "mail.pst";
        spit(source_, testing::build_image(testing::small_split_plan()));
        // Hashed from the file just written and before any run, so it is the reference for
        // expect_source_untouched.
        source_sha_ = sha256_of(source_);
    }
    // Compares content only. The tests that change source_ on purpose do not call it.
    void expect_source_untouched() { EXPECT_EQ(sha256_of(source_), source_sha_); }

    TempDir dir_;
    fs::path source_;
    std::string source_sha_;
};

TEST_F(SplitRun, WrittenRunMatchesTheGoldenManifest) {
    const fs::path out = dir_.path() / "out";
    const SplitOptions options = options_for(out, Grouping::year);
    const SplitOutcome outcome = run_split(source_.string(), options);
    // This has to be an ASSERT: the lines below dereference the outcome, which holds no value
    // after a failure.
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    EXPECT_EQ(outcome->status, ManifestStatus::complete);
    // The exact list also shows that no ".partial" file is left after a complete run. The manifest
    // comes last because '-' (0x2D) sorts before '.' (0x2E).
    EXPECT_EQ(listing(out), (std::vector<std::string>{"mail-2020.pst", "mail-2021.pst", "mail-2022.pst", "mail-2023.pst",
                                                      "mail-undated.pst", "mail.split.json"}));
    const std::string text = slurp(out / "mail.split.json");
    // The file must equal a fresh rendering of the returned manifest, so the outcome handed to the
    // caller and the bytes on disk cannot drift apart.
    EXPECT_EQ(text, render_manifest_file(*outcome));
    EXPECT_TRUE(nlohmann::json::accept(text));
    // The golden file names the source as @SOURCE@.
    std::string golden = slurp(fs::path(__FILE__).parent_path() / "golden" / "small_by_year.split.json");
    // The source path lies in a temporary directory and differs between runs, so it is filled in
    // here; 8 is the length of "@SOURCE@". If the marker is absent, find gives npos and replace
    // throws.
    golden.replace(golden.find("@SOURCE@"), 8, source_.string());
    EXPECT_EQ(text, golden);
    // Checks the recorded hash and size against the files under their final names, not against the
    // partial files they were written as.
    for (const ManifestPart& p : outcome->parts) {
        EXPECT_EQ(p.sha256, sha256_of(out / p.file)) << p.file;
        EXPECT_EQ(p.actual_bytes, fs::file_size(out / p.file)) << p.file;
    }
    expect_source_untouched();
}

TEST_F(SplitRun, DryRunCreatesNothing) {
    // Two levels that do not exist yet, so the check below on "dry" also shows that the parent
    // directory was not created.
    const fs::path out = dir_.path() / "dry" / "out";
    SplitOptions options = options_for(out, Grouping::month);
    options.policy.max_bytes = 300'000;  // parts are measured on scratch files
    options.dry_run = true;
    const SplitOutcome outcome = run_split(source_.string(), options);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    EXPECT_EQ(outcome->status, ManifestStatus::planned);
    EXPECT_FALSE(fs::exists(dir_.path() / "dry"));
    uint64_t planned = 0;
    for (const ManifestPart& p : outcome->parts) {
        planned += p.messages;
        EXPECT_FALSE(p.actual_bytes.has_value());
    }
    // The planned parts together must account for 15 messages; a message left out or planned twice
    // would change the sum.
    EXPECT_EQ(planned, 15u);
    // A dry run still refuses what a written run would replace.
    fs::create_directories(out);
    // The name comes from the plan just returned. The directory has to be made first, since the
    // dry run made none.
    spit(out / (outcome->parts[0].file + ".partial"), {1});
    const SplitOutcome refused = run_split(source_.string(), options);
    EXPECT_EQ(failure_of(refused).error.to_string(),
              fmt::format("{}: already exists; nothing was written (remove it or choose another --out/--name)",
                          (out / (outcome->parts[0].file + ".partial")).string()));
    expect_source_untouched();
}

TEST_F(SplitRun, ExistingOutputsAreNeverReplaced) {
    const fs::path out = dir_.path() / "out";
    struct Case {
        std::string leftover;
    };
    // One leftover of each kind a run would write: the manifest, a part under its final name, and
    // a part still being written.
    for (const Case& c : {Case{"mail.split.json"}, Case{"mail-2021.pst"}, Case{"mail-undated.pst.partial"}}) {
        fs::remove_all(out);
        fs::create_directories(out);
        spit(out / c.leftover, {42});
        const SplitOutcome outcome = run_split(source_.string(), options_for(out, Grouping::year));
        // The message names the file that is there, a left partial file too.
        EXPECT_STREQ(failure_of(outcome).error.code(), "PST-S006");
        EXPECT_EQ(failure_of(outcome).error.to_string(),
                  fmt::format("{}: already exists; nothing was written (remove it or choose another --out/--name)",
                              (out / c.leftover).string()));
        // Nothing stands beside the leftover, so the refusal came before any output was created.
        EXPECT_EQ(listing(out), std::vector<std::string>{c.leftover});
        // One character with the code 42, the byte written above, and not the text "42".
        EXPECT_EQ(slurp(out / c.leftover), std::string(1, 42));
    }
    expect_source_untouched();
}

// Every code of split's own errors, each with its exact text, reached by a
// run: refusals of the source, of the policy and of existing outputs, and
// failures of the writing stage.
TEST_F(SplitRun, EveryErrorWithItsText) {
    const fs::path out = dir_.path() / "out";
    const std::string out_text = out.string();
    // An OST header (client signature "SO") with its CRCs made good again.
    std::vector<uint8_t> ost = testing::build_image(testing::small_split_plan());
    // Stored low byte first, 0x4F53 becomes the bytes 0x53 0x4F, which read "SO".
    store_u16_le(ost.data() + 8, 0x4F53);
    // The first checksum covers bytes 8 to 478 and the second bytes 8 to 523. Both ranges hold the
    // changed signature, so both are computed after it. Neither range holds a checksum field, so
    // their order between themselves does not matter.
    store_u32_le(ost.data() + 4, update_crc32(0, std::span(ost).subspan(8, 471)));
    store_u32_le(ost.data() + 524, update_crc32(0, std::span(ost).subspan(8, 516)));
    spit(dir_.path() / "mail.ost", ost);
    // A message's data block damaged: the inspection fails first.
    std::vector<uint8_t> damaged = testing::build_image(testing::small_split_plan());
    {
        auto file = open_pst(damaged, standard_reader_limits());
        ASSERT_TRUE(file.has_value());
        const NodeEntry* message = nullptr;
        for (const NodeEntry& e : file->node_map)
            if (!message && nid::type_of(e.nid) == nid::kTypeNormalMessage) message = &e;
        // XOR with 0xFF changes the byte whatever it held, so the block no longer matches its
        // stored CRC.
        damaged[find_block(*file, message->bid_data)->ib + 10] ^= 0xFF;
    }
    spit(dir_.path() / "damaged.pst", damaged);
    // The expected error text quotes the first finding of this inspection, so the test does not
    // fix the finding's wording itself.
    const InspectReport inspected = inspect_pst((dir_.path() / "damaged.pst").string(), standard_reader_limits());
    ASSERT_FALSE(inspected.errors.empty());
    // A message node that no folder lists.
    const StorePlan plan = testing::small_split_plan();
    testing::BuiltStore unlisted(plan);
    const uint32_t inbox = testing::folder_nid_of(plan, "Inbox");
    const uint32_t old = testing::folder_nid_of(plan, "2020");
    testing::EditableTable inbox_rows = unlisted.table(nid::contents_table(inbox));
    const NodeId first = inbox_rows.rows[0].row_id;
    // The low five bits of 0x7FFFE4 are 0x04, the type of a normal message, so the copy counts as
    // a message although no row was added to a contents table for it.
    unlisted.copy(first, 0x7FFFE4);
    spit(dir_.path() / "unlisted.pst", unlisted.image());
    // Inbox's first message listed by 2020 too (its count raised with it).
    testing::BuiltStore twice(plan);
    testing::EditableTable old_rows = twice.table(nid::contents_table(old));
    old_rows.rows.push_back(inbox_rows.rows[0]);
    twice.set_table(nid::contents_table(old), old_rows);
    // The stored counts are set to fit the added row, so that the double listing is what the run
    // reports and not a folder whose count disagrees with its rows.
    twice.set_property(old, kPidTagContentCount, kPtLong, testing::u32_bytes(4));
    twice.set_property(old, kPidTagContentUnreadCount, kPtLong, testing::u32_bytes(1));
    spit(dir_.path() / "twice.pst", twice.image());
    // A leftover manifest of another run.
    const fs::path taken = dir_.path() / "taken";
    fs::create_directories(taken);
    spit(taken / "mail.split.json", {'{', '}'});

    struct Case {
        std::string source;
        SplitPolicy policy;
        std::string out_dir;
        std::optional<SplitStep> tamper;  // what another program does meanwhile
        std::string code;
        std::string text;
    };
    SplitPolicy year;
    year.grouping = Grouping::year;
    const std::string missing = (dir_.path() / "missing.pst").string();
    // A case without a `tamper` step is refused before any output exists; the two with one get as
    // far as the writing stage. The S004 case passes a default policy, which has neither grouping
    // nor limit. The text for the missing source is built from the system's own message for
    // ENOENT.
    const std::vector<Case> cases = {
        {(dir_.path() / "mail.ost").string(), year, out_text, {}, "PST-S001",
         "source not usable for a split: this is an OST file: convert it to PST first (kelvane convert), then split the PST"},
        {(dir_.path() / "damaged.pst").string(), year, out_text, {}, "PST-S001",
         fmt::format("source not usable for a split: the source fails inspection ({}); repair it first",
                     inspected.errors[0].message)},
        {source_.string(), year, out_text, SplitStep::source_recheck, "PST-S001",
         "source not usable for a split: the source changed during the split"},
        {(dir_.path() / "unlisted.pst").string(), year, out_text, {}, "PST-S002",
         "1 message(s) are not listed by any folder (first: 0x7FFFE4); repair the file first"},
        {(dir_.path() / "twice.pst").string(), year, out_text, {}, "PST-S003",
         fmt::format("message 0x{:X} is listed by folders 0x{:X} and 0x{:X}", first, inbox, old)},
        {source_.string(), {}, out_text, {}, "PST-S004",
         "invalid split policy: no grouping and no limit: the result would be a copy"},
        {source_.string(), year, out_text, SplitStep::part_reread, "PST-S005",
         "reconciliation failed: mail-2020.pst changed in storage after it was written"},
        {source_.string(), year, taken.string(), {}, "PST-S006",
         (taken / "mail.split.json").string() +
             ": already exists; nothing was written (remove it or choose another --out/--name)"},
        {missing, year, out_text, {}, "PST-S006",
         missing + ": " + display_io_error(std::error_code(ENOENT, std::system_category()))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " " + c.source);
        fs::remove_all(out);
        // The source_recheck case appends a byte to this file, so it is written anew for each
        // case.
        spit(source_, testing::build_image(testing::small_split_plan()));
        SplitOptions options = options_for(c.out_dir, Grouping::none);
        // Replaces the whole policy, including the grouping passed just above.
        options.policy = c.policy;
        const SplitOutcome outcome =
            run_split_observed(c.source, options, [&](SplitStep step, size_t index) -> SplitStatus {
                // Acts once, at index 0 of the chosen step, and lets the others pass. For
                // part_reread, index 0 is mail-2020.pst.
                if (!c.tamper || step != *c.tamper || index != 0) return {};
                if (step == SplitStep::source_recheck) {
                    std::ofstream(source_, std::ios::app | std::ios::binary).put('\0');
                } else {
                    // Opening for both input and output keeps the existing content. One byte is
                    // overwritten in place, so the file size stays the same and only the content
                    // can give the change away. The part still has its ".partial" name at this
                    // step.
                    std::fstream f(out / "mail-2020.pst.partial", std::ios::in | std::ios::out | std::ios::binary);
                    f.seekp(1000);
                    f.put('\x5A');
                }
                return {};
            });
        ASSERT_FALSE(outcome.has_value());
        EXPECT_STREQ(outcome.error().error.code(), c.code.c_str());
        EXPECT_EQ(outcome.error().error.to_string(), c.text);
        // The tampered runs have already written to `out` when they fail, so the directory is
        // expected to be absent only after a refusal.
        if (!c.tamper) {
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

TEST_F(SplitRun, PartsStayWithinTheSizeLimit) {
    const fs::path big = dir_.path() / "big.pst";
    spit(big, testing::build_image(testing::generated_split_plan(400)));
    const fs::path out = dir_.path() / "out";
    SplitOptions options = options_for(out, Grouping::none);
    options.policy.max_bytes = 400'000;
    const SplitOutcome outcome = run_split(big.string(), options);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    // Fewer parts would leave it open whether the limit had any effect on the result.
    ASSERT_GE(outcome->parts.size(), 3u);
    uint64_t messages = 0;
    for (const ManifestPart& p : outcome->parts) {
        // Measures the file itself, so a wrong size in the manifest could not hide a part that is
        // too large.
        EXPECT_LE(fs::file_size(out / p.file), 400'000u) << p.file;
        messages += p.messages;
    }
    EXPECT_EQ(messages, 400u);
    EXPECT_TRUE(outcome->notes.empty());
}

TEST_F(SplitRun, LongNamesFitTheFileSystem) {
    // A base name and a folder name of 60 letters of four bytes each (U+20000).
    std::string long_name;
    // Four bytes sixty times make 240 bytes. The base name and one folder label together would
    // need 480 bytes, far above the 255 allowed below, so names have to be cut.
    for (int i = 0; i < 60; ++i) long_name += "\xF0\xA0\x80\x80";
    StorePlan plan = testing::small_split_plan();
    plan.top_folders[0].name = long_name;
    // The two folder names differ only in their last byte, which the cut removes, so their parts
    // would collide without a number.
    plan.top_folders[1].name = long_name + "x";  // cut to the same label: numbered
    const fs::path source = dir_.path() / "long.pst";
    spit(source, testing::build_image(plan));
    const fs::path out = dir_.path() / "out";
    SplitOptions options = options_for(out, Grouping::top_folder);
    options.name = long_name;
    // Adds splits within a folder, so the part numbers must also fit into the shortened names.
    options.policy.max_items = 3;
    const SplitOutcome outcome = run_split(source.string(), options);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
    std::set<std::string> files;
    for (const ManifestPart& p : outcome->parts) {
        // The partial name is the longest a part ever has, eight bytes more than the final one, so
        // it is the one that must fit.
        EXPECT_LE((p.file + ".partial").size(), 255u) << p.file;
        EXPECT_TRUE(fs::exists(out / p.file));
        // insert reports false for a name seen before, which would mean two parts sharing one
        // file.
        EXPECT_TRUE(files.insert(p.file).second);
    }
    EXPECT_GE(files.size(), 5u);
}

// The step at which a failure is injected, and what the directory and the
// manifest must show afterwards.
struct Injection {
    SplitStep step;
    // The part the step works on, counted from 0; steps that concern the whole run use 0.
    size_t index;
    // False in two situations: the failure comes before a manifest exists, or the failing step is
    // itself a write of the manifest.
    bool manifest_written_after;  // the manifest records the failure
};

TEST_F(SplitRun, AFailureAtEveryStepLeavesTheManifestSayingSo) {
    const fs::path out = dir_.path() / "out";
    const std::vector<Injection> injections = {
        {SplitStep::measure_part, 0, false},   {SplitStep::manifest_first, 0, false}, {SplitStep::part_write, 0, true},
        {SplitStep::part_write, 2, true},      {SplitStep::part_hash, 1, true},       {SplitStep::manifest_part, 1, false},
        {SplitStep::part_reread, 3, true},     {SplitStep::verify, 0, true},          {SplitStep::source_recheck, 0, true},
        {SplitStep::commit, 0, true},          {SplitStep::commit, 2, true},          {SplitStep::manifest_final, 0, false},
    };
    for (const Injection& inj : injections) {
        SCOPED_TRACE(fmt::format("step {} part {}", static_cast<int>(inj.step), inj.index));
        fs::remove_all(out);
        SplitOptions options = options_for(out, Grouping::year);
        // With a byte limit the parts are measured, which the measure_part injection needs in
        // order to be reached.
        options.policy.max_bytes = 10'000'000;
        // An io error carries the code PST-S006, which the manifest must repeat below.
        const SplitError injected = SplitError::io("injected", "failure");
        const SplitOutcome outcome =
            run_split_observed(source_.string(), options, [&](SplitStep step, size_t index) -> SplitStatus {
                if (step == inj.step && index == inj.index) return std::unexpected(injected);
                return {};
            });
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().error.to_string(), "injected: failure");
        // This field is for a second failure, met while recording the first one; none is injected
        // in this test.
        EXPECT_FALSE(outcome.error().manifest_error.has_value());
        const fs::path manifest_path = out / "mail.split.json";
        // No manifest has been written at these two steps, so parsing one would throw. The listing
        // is empty whether or not the directory itself was created.
        if (inj.step == SplitStep::measure_part || inj.step == SplitStep::manifest_first) {
            EXPECT_TRUE(listing(out).empty());
            continue;
        }
        const nlohmann::json manifest = nlohmann::json::parse(slurp(manifest_path));
        if (inj.manifest_written_after) {
            EXPECT_EQ(manifest["status"], "failed");
            EXPECT_EQ(manifest["error"]["code"], "PST-S006");
            EXPECT_EQ(manifest["error"]["message"], "injected: failure");
        } else {
            // A failed manifest write leaves the previous version in place, which still says the
            // run is going on and names no error.
            EXPECT_EQ(manifest["status"], "in_progress");
            EXPECT_TRUE(manifest["error"].is_null());
        }
        // Every file under a final name is a part the manifest lists with
        // the hash of what stands there.
        std::map<std::string, std::string> recorded;
        for (const auto& p : manifest["parts"]) {
            // A part not hashed yet has null here and is left out, so a file of that part under
            // its final name would fail the lookup below.
            if (!p["sha256"].is_null()) recorded[p["file"]] = p["sha256"];
        }
        for (const std::string& name : listing(out)) {
            if (name == "mail.split.json" || name.ends_with(".partial")) continue;
            ASSERT_TRUE(recorded.contains(name)) << name;
            EXPECT_EQ(recorded[name], sha256_of(out / name)) << name;
        }
        // Final names appear only from the commit step on. A failure at commit 2, for example,
        // comes after parts 0 and 1 have received theirs.
        if (inj.step != SplitStep::commit && inj.step != SplitStep::manifest_final) {
            for (const std::string& name : listing(out)) {
                EXPECT_TRUE(name == "mail.split.json" || name.ends_with(".partial")) << name;
            }
        }
        // A part whose own writing failed leaves no ".partial" behind.
        if (inj.step == SplitStep::part_write) {
            // The manifest and the partial files of the earlier parts remain: one file for a
            // failure at part 0, three for a failure at part 2.
            EXPECT_EQ(listing(out).size(), 1 + inj.index);
        }
    }
    expect_source_untouched();
}

TEST_F(SplitRun, TheRealErrorSurvivesAFailedManifestRecord) {
    const fs::path out = dir_.path() / "out";
    const SplitOutcome outcome =
        run_split_observed(source_.string(), options_for(out, Grouping::year), [&](SplitStep step, size_t) -> SplitStatus {
            if (step == SplitStep::verify) return std::unexpected(SplitError::reconcile("injected"));
            // This step is reached only because verify has failed and the run tries to record
            // that; failing it too gives a run with two errors.
            if (step == SplitStep::manifest_failed) return std::unexpected(SplitError::io("mail.split.json", "disk full"));
            return {};
        });
    ASSERT_FALSE(outcome.has_value());
    // The first error stays the main one and the failed record is reported beside it, so the cause
    // is not hidden by its aftermath.
    EXPECT_EQ(outcome.error().error.to_string(), "reconciliation failed: injected");
    ASSERT_TRUE(outcome.error().manifest_error.has_value());
    EXPECT_EQ(outcome.error().manifest_error->to_string(), "mail.split.json: disk full");
    // The manifest stays as last written: every part hashed, still in progress.
    const nlohmann::json manifest = nlohmann::json::parse(slurp(out / "mail.split.json"));
    EXPECT_EQ(manifest["status"], "in_progress");
    // Verification comes after the last part is hashed, so even this older manifest holds a hash
    // for every part.
    for (const auto& p : manifest["parts"]) EXPECT_FALSE(p["sha256"].is_null());
}

TEST_F(SplitRun, WhatOthersDoToTheFilesMeanwhile) {
    const fs::path out = dir_.path() / "out";
    struct Case {
        std::string what;
        SplitStep step;
        size_t index;
        std::string code;
        std::string text;
        size_t committed;  // parts under their final names afterwards
    };
    const std::vector<Case> cases = {
        {"part changed", SplitStep::part_reread, 1, "PST-S005",
         "reconciliation failed: mail-2021.pst changed in storage after it was written", 0},
        {"source changed", SplitStep::source_recheck, 0, "PST-S001",
         "source not usable for a split: the source changed during the split", 0},
        {"name taken", SplitStep::commit, 2, "PST-S006",
         (out / "mail-2022.pst").string() + ": appeared during the run; not replaced", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        // The "source changed" case leaves an extra byte at the end of the source, which would
        // make the next case start from a different file.
        spit(source_, testing::build_image(testing::small_split_plan()));
        const SplitOutcome outcome = run_split_observed(
            source_.string(), options_for(out, Grouping::year), [&](SplitStep step, size_t index) -> SplitStatus {
                if (step != c.step || index != c.index) return {};
                if (c.what == "part changed") {
                    std::fstream f(out / "mail-2021.pst.partial", std::ios::in | std::ios::out | std::ios::binary);
                    f.seekp(1000);
                    f.put('\x5A');
                } else if (c.what == "source changed") {
                    std::ofstream(source_, std::ios::app | std::ios::binary).put('\0');
                } else {
                    // Takes the final name just before part 2 would get it; the run must stop and
                    // not overwrite the file.
                    spit(out / "mail-2022.pst", {7});
                }
                return {};
            });
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().error.code(), c.code);
        EXPECT_EQ(outcome.error().error.to_string(), c.text);
        const nlohmann::json manifest = nlohmann::json::parse(slurp(out / "mail.split.json"));
        EXPECT_EQ(manifest["status"], "failed");
        EXPECT_EQ(manifest["error"]["message"], c.text);
        size_t committed = 0;
        for (const auto& p : manifest["parts"]) {
            // A part counts as committed only if its partial file is gone as well. In the "name
            // taken" case mail-2022.pst exists, but it is the foreign file and its ".partial" is
            // still there, so the count is 2 and not 3.
            if (fs::exists(out / std::string(p["file"])) && !fs::exists(out / (std::string(p["file"]) + ".partial")))
                ++committed;
        }
        EXPECT_EQ(committed, c.committed);
    }
}

// A part hashed again beside its inspection's checks (every part here, the
// size from which that happens lowered to 0) ends the run as a part hashed
// first: the same files, manifest and errors, the changed hash before the
// failed inspection.
TEST_F(SplitRun, HashBesideTheChecksGivesTheSameRun) {
    // A message's data block of the first part damaged before the part is
    // hashed: the recorded hash holds the damage, the inspection finds it.
    const auto damage_part = [](const fs::path& partial) {
        const std::string text = slurp(partial);
        std::vector<uint8_t> bytes(text.begin(), text.end());
        // Parses a copy, so `bytes` stays available to be changed and written back.
        auto file = open_pst(std::vector<uint8_t>(bytes), standard_reader_limits());
        ASSERT_TRUE(file.has_value());
        for (const NodeEntry& e : file->node_map) {
            if (nid::type_of(e.nid) != nid::kTypeNormalMessage) continue;
            bytes[find_block(*file, e.bid_data)->ib + 10] ^= 0xFF;
            // One damaged message is enough, and stopping here keeps the damage the same in both
            // runs being compared.
            break;
        }
        spit(partial, bytes);
    };
    struct Case {
        std::string what;
        std::optional<SplitStep> step;
        std::string text;  // the error's text, or its start when it ends in ':'
    };
    const std::vector<Case> cases = {
        {"sound", {}, ""},
        {"part changed", SplitStep::part_reread, "reconciliation failed: mail-2020.pst changed in storage after it was written"},
        {"part damaged", SplitStep::part_hash, "reconciliation failed: mail-2020.pst fails inspection: PST-"},
    };
    for (const Case& c : cases) {
        std::map<uint64_t, std::string> manifests;  // by the size from which the hash runs beside
        // The same case runs once with the regular threshold and once with 0, which every part
        // reaches whatever its size.
        for (const uint64_t beside_from : {kHashBesideChecksFrom, uint64_t{0}}) {
            SCOPED_TRACE(c.what + " " + std::to_string(beside_from));
            const fs::path out = dir_.path() / "out";
            // Both runs use the same output path, so their manifests can be compared byte for
            // byte.
            fs::remove_all(out);
            const SplitOutcome outcome = run_split_observed(
                source_.string(), options_for(out, Grouping::year),
                [&](SplitStep step, size_t index) -> SplitStatus {
                    if (!c.step || step != *c.step || index != 0) return {};
                    if (step == SplitStep::part_hash) {
                        // Comes before the hash is taken, so the later reread agrees with the
                        // recorded hash and only the inspection can fail.
                        damage_part(out / "mail-2020.pst.partial");
                    } else {
                        // Comes after the hash is recorded, so the reread finds a different hash.
                        // The error must name that change even if the inspection running beside it
                        // fails too.
                        std::fstream f(out / "mail-2020.pst.partial", std::ios::in | std::ios::out | std::ios::binary);
                        f.seekp(1000);
                        f.put('\x5A');
                    }
                    return {};
                },
                beside_from);
            if (c.text.empty()) {
                ASSERT_TRUE(outcome.has_value()) << outcome.error().error.to_string();
            } else {
                ASSERT_FALSE(outcome.has_value());
                EXPECT_STREQ(outcome.error().error.code(), "PST-S005");
                const std::string text = outcome.error().error.to_string();
                EXPECT_EQ(text.substr(0, c.text.size()), c.text);
                // A text ending in '-' stops inside the code of the inspection's finding, so only
                // its start is compared; the others must match in full.
                if (c.text.back() != '-') {
                    EXPECT_EQ(text, c.text);
                }
            }
            manifests[beside_from] = slurp(out / "mail.split.json");
        }
        // Holds for the failed runs as well: the recorded error and hashes may not depend on which
        // of the two ways was taken.
        EXPECT_EQ(manifests[0], manifests[kHashBesideChecksFrom]) << c.what;
    }
}

TEST(SplitRunNames, DefaultBaseNames) {
    // Only the last extension is cut, and a leading dot does not start one, so "mail.backup.pst"
    // gives "mail.backup" and ".hidden" stays whole. A trailing slash is ignored. Paths that leave
    // no usable name, such as "/" or "x/.", give "split". The byte 0xFF is not valid UTF-8 and
    // becomes U+FFFD, written here as its three bytes.
    const struct {
        const char* path;
        const char* base;
    } cases[] = {
        {"dir/mail.pst", "mail"}, {"mail.backup.pst", "mail.backup"}, {".hidden", ".hidden"}, {"a/..", ".."},
        {"plain", "plain"},       {"dir/trail.pst/", "trail"},         {"", "split"},          {"/", "split"},
        {"x/.", "split"},         {"bad\xFF.pst", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(default_split_base_name(c.path), c.base) << c.path;
}

}  // namespace
}  // namespace kelvane
