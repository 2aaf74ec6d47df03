// What Kelvane writes must open in the independent readers (pff-tools,
// pst-utils, pypff) with the folders, messages, senders, recipients, bodies
// and attachments that were planned, and pass the structural checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-writer/store/new_store.hpp"
#include "plan_fixtures.hpp"
#include "samples.hpp"
#include "store_files.hpp"

namespace kelvane {
namespace {

using testing::run_command;
using testing::shell_quoted;

// Hashes n bytes in one call. The kelvane:: qualifier is needed: an unqualified name would find
// this function first, and it hides the digest formatter of the same name in the enclosing
// namespace.
std::string sha256_hex(const void* data, size_t n) {
    Sha256 sha;
    return kelvane::sha256_hex(sha.digest({static_cast<const uint8_t*>(data), n}));
}

// Digest of a body that ignores how lines end and how many newlines close it: "Hi\r\n", "Hi\n" and
// "Hi" give the same value. A body of nothing but newlines hashes like an empty one.
std::string body_digest(std::string body) {
    std::string out;
    for (size_t i = 0; i < body.size(); ++i) {
        // Skips a CR when an LF follows; the LF is added on the next pass. A lone CR stays and
        // changes the digest.
        if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
        out += body[i];
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return sha256_hex(out.data(), out.size());
}

// Selects the listing format: PffExport gets one line per recipient, the other two get joined name
// lists, and ReadPst also leaves out folders without messages.
enum class Reader { PffExport, ReadPst, Pypff };

// Joins in plan order: types 1, 2, 1 asked for type 1 give "first; third". No match gives an empty
// string, so the caller still writes its line.
std::string join_names(const PlanMessage& m, uint8_t type) {
    std::string s;
    for (const auto& r : m.recipients) {
        if (r.recipient_type != type) continue;
        if (!s.empty()) s += "; ";
        s += r.display_name;
    }
    return s;
}

// True if the folder or a folder at some depth below it holds a message. It passes itself to
// any_of, so the search goes depth first and stops at the first hit.
bool has_messages(const PlanFolder& f) {
    if (!f.messages.empty()) return true;
    return std::any_of(f.children.begin(), f.children.end(), has_messages);
}

// Appends the lines for f and then for its subfolders, whose paths grow by "/" and the name. The
// text must match the dump script's output byte for byte, because the tests compare whole strings.
void expect_folder(const PlanFolder& f, const std::string& parent, Reader reader, std::vector<std::string>& lines) {
    const std::string path = parent.empty() ? f.name : parent + "/" + f.name;
    // readpst makes a folder only where it writes a message.
    if (reader != Reader::ReadPst || has_messages(f)) lines.push_back("F " + path);
    for (const auto& m : f.messages) {
        const std::string prefix = "M " + path + " | " + m.subject + " | ";
        lines.push_back(prefix + "sender_name=" + m.sender_name);
        lines.push_back(prefix + "sender_address=" + m.sender_address);
        if (reader == Reader::PffExport) {
            // Indexed directly by recipient_type, with an empty entry for 0, so the plan listed
            // here must keep to types 0 to 3.
            static const char* kTypeNames[] = {"", "To", "CC", "BCC"};
            for (size_t k = 0; k < m.recipients.size(); ++k) {
                const auto& r = m.recipients[k];
                lines.push_back(prefix + "recipient" + std::to_string(k + 1) + "=" + kTypeNames[r.recipient_type] +
                                ":" + r.display_name + ":" + r.address);
            }
        } else {
            lines.push_back(prefix + "to=" + join_names(m, 1));
            lines.push_back(prefix + "cc=" + join_names(m, 2));
            lines.push_back(prefix + "bcc=" + join_names(m, 3));
        }
        // An empty body gives no line at all, not the digest of an empty string.
        if (!m.text_body.empty()) lines.push_back(prefix + "body=" + body_digest(m.text_body));
        for (const auto& a : m.attachments) {
            // Size and digest are taken from the raw bytes, without the newline handling that
            // bodies get.
            lines.push_back(prefix + "attachment=" + a.file_name + ":" + std::to_string(a.data.size()) + ":" +
                            sha256_hex(a.data.data(), a.data.size()));
        }
    }
    for (const auto& c : f.children) expect_folder(c, path, reader, lines);
}

// Lines are sorted by byte value, so the order in which folders and messages are visited does not
// matter, but the dump must sort the same way. "Deleted Items" is added by hand because the store
// has it without the plan naming it.
std::string expected_listing(const StorePlan& plan, Reader reader) {
    std::vector<std::string> lines;
    for (const auto& f : plan.top_folders) expect_folder(f, "", reader, lines);
    if (reader != Reader::ReadPst) lines.push_back("F Deleted Items");
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Found through __FILE__, so the source tree must still be where it was when the test was
// compiled.
std::filesystem::path dump_script() { return std::filesystem::path(__FILE__).parent_path() / "reader_dump.py"; }

// Builds the store once and shares it between the tests, which must therefore leave plan_ and
// file_ unchanged.
class IndependentReaders : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plan_ = new StorePlan(testing::rich_plan());
        auto image = build_store_image(*plan_);
        ASSERT_TRUE(image) << image.error().to_string();
        dir_ = new testing::TempDir();
        file_ = dir_->path() / "store.pst";
        testing::write_file(file_, *image);
    }
    // Deleting a null pointer does nothing, so this also works when the setup stopped before
    // creating the directory.
    static void TearDownTestSuite() {
        delete dir_;
        delete plan_;
        dir_ = nullptr;
        plan_ = nullptr;
    }

    // Runs the dump script for one reader; skips (or fails in CI) when the
    // reader is missing.
    static testing::CommandResult dump(const std::string& mode) {
        // One work directory per mode keeps the files of one reader out of the listing of another.
        const auto work = dir_->path() / ("work-" + mode);
        std::filesystem::create_directories(work);
        return run_command("/usr/bin/python3 " + shell_quoted(dump_script().string()) + " " + mode + " " +
                           shell_quoted(file_.string()) + " " + shell_quoted(work.string()));
    }

    static inline StorePlan* plan_ = nullptr;
    static inline testing::TempDir* dir_ = nullptr;
    static inline std::filesystem::path file_;
};

// A macro, because FAIL and GTEST_SKIP return from the function they stand in: in a helper they
// would leave the helper and the test would run on.
#define KV_REQUIRE_READER(result)                                                        \
    do {                                                                                 \
        if ((result).exit_code == 77) {                                                  \
            if (::kelvane::testing::in_ci()) FAIL() << "independent reader missing in CI"; \
            GTEST_SKIP() << "independent reader not installed";                          \
        }                                                                                \
    } while (0)

TEST_F(IndependentReaders, PffinfoOpensTheStore) {
    auto r = dump("pffinfo");
    KV_REQUIRE_READER(r);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "folders Subtree, Wastbox, Common views, Finder\n");
}

// The check for a missing reader comes before the exit code assertion, which would otherwise
// report code 77 as a plain failure.
TEST_F(IndependentReaders, PffexportShowsThePlan) {
    auto r = dump("pffexport");
    KV_REQUIRE_READER(r);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, expected_listing(*plan_, Reader::PffExport));
}

TEST_F(IndependentReaders, ReadpstShowsThePlan) {
    auto r = dump("readpst");
    KV_REQUIRE_READER(r);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, expected_listing(*plan_, Reader::ReadPst));
}

TEST_F(IndependentReaders, PypffShowsThePlan) {
    auto r = dump("pypff");
    KV_REQUIRE_READER(r);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, expected_listing(*plan_, Reader::Pypff));
}

// The structural checker finds no error and no warning, but one: it expects
// node 0xC01, which the mail client writes and a new store here does not
// have (its standard node set is fixed).
TEST_F(IndependentReaders, StructuralCheckerFindsNothing) {
    const std::string checker = KELVANE_PSTCHECK;
    if (!std::filesystem::exists(checker)) {
        if (testing::in_ci()) FAIL() << "no checker at " << checker;
        GTEST_SKIP() << "no checker";
    }
    // Each round changes a copy of the shared plan and writes its own file, so all three crypt
    // methods are checked with the same contents.
    for (uint8_t crypt : {0, 1, 2}) {
        StorePlan plan = *plan_;
        plan.crypt_method = crypt;
        auto image = build_store_image(plan);
        ASSERT_TRUE(image);
        const auto path = dir_->path() / ("checked-" + std::to_string(crypt) + ".pst");
        testing::write_file(path, *image);
        auto r = run_command("python3 " + shell_quoted(checker) + " " + shell_quoted(path.string()));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        // The whole output is compared, so one more finding fails the test even if the exit code
        // stays 0.
        EXPECT_EQ(r.output,
                  "NODE_EXPECTED: warning: node 0xC01 (node 0xC01), present in files written by the mail client, "
                  "is missing\n0 errors, 1 warnings\n");
    }
}

}  // namespace
}  // namespace kelvane
