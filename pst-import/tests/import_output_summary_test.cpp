// The output summary of a writing import is built by the verification over
// the store it opened, each message's attachments counted where its
// comparison read it, while the written file is inspected: it must show what summarising the committed file
// afterwards shows, its SHA-256 (the inspection's) included.
#include <gtest/gtest.h>

#include <string>

#include "import_fixtures.hpp"
#include "kelvane/pst-import/import_run.hpp"
#include "kelvane/pst-report/source_summary.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using namespace kelvane::testing;

TEST(ImportOutputSummary, IsThatOfTheCommittedFile) {
    TempDir dir;
    std::string box;
    for (int n = 0; n < 40; ++n) {
        box += "From s Mon Jan  5 09:10:11 2015\nFrom: s" + std::to_string(n) + "@example.com\nSubject: n" +
               std::to_string(n) + "\n";
        if (n % 4 == 0) {
            box += "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n--b\n"
                   "Content-Type: application/octet-stream; name=d.bin\nContent-Transfer-Encoding: base64\n\n"
                   "AAECAwQFBgcICQ==\n--b--\n\n";
        } else {
            box += "\nbody " + std::to_string(n) + "\n\n";
        }
    }
    write_file(dir.path() / "in" / "box.mbox", box);
    MsgMessage msg;
    msg.properties = {msg_text(kPidTagMessageClass, "IPM.Note"), msg_text(kPidTagSubject, "from msg")};
    msg.attachments = {msg_file_attachment("x.txt", "attached")};
    write_file(dir.path() / "in" / "c.msg", msg_file_bytes(msg));

    const std::string out = (dir.path() / "out.pst").string();
    ImportOptions options;
    options.store_name = "Summary";
    options.import_time = 133000000000000000;
    for (const unsigned workers : {0u, 8u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        PosixImportFileSystem fsys;
        const Envelope e = run_import_with(fsys, {(dir.path() / "in").string()}, out, options,
                                           standard_reader_limits(), ImportRunSettings{workers, 0});
        ASSERT_EQ(e.outputs.size(), 1u) << (e.errors.empty() ? std::string() : e.errors.front().message);
        const SourceSummary& got = e.outputs[0];
        const SourceSummary want = summarize_source(out, standard_reader_limits());
        EXPECT_EQ(got.path, out);
        EXPECT_EQ(got.sha256, want.sha256);
        EXPECT_EQ(got.sha256.size(), 64u);
        EXPECT_EQ(got.size_bytes, want.size_bytes);
        EXPECT_TRUE(got.readable);
        EXPECT_EQ(got.store_name, want.store_name);
        EXPECT_EQ(got.folder_count, want.folder_count);
        EXPECT_EQ(got.message_count, 41u);
        EXPECT_EQ(got.message_count, want.message_count);
        EXPECT_EQ(got.attachment_count, 11u);
        EXPECT_EQ(got.attachment_count, want.attachment_count);
        EXPECT_EQ(got.attachment_bytes, want.attachment_bytes);
        EXPECT_FALSE(got.error.has_value());
        // Every field, the folder tree's included.
        EXPECT_EQ(got, want);
        std::filesystem::remove(out);
    }
}

}  // namespace
}  // namespace kelvane
