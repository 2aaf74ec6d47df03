// Import records and options: the details' JSON form, folder counts, store
// names, import times, the store identity, and the real file system of the
// walk over a directory of files, links, a FIFO and a socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvane/pst-import/import_file_system.hpp"
#include "kelvane/pst-import/import_identity.hpp"
#include "kelvane/pst-import/import_records.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Writes two lower-case digits per byte, high half first, so the byte 0xBA gives "ba" and the 16
// bytes give 32 characters.
std::string hex(const std::array<uint8_t, 16>& b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const uint8_t v : b) out += {digits[v >> 4], digits[v & 15]};
    return out;
}

// Compares the whole compact JSON text, so a renamed key, another key order or a dropped null
// fails here. The rest of the test covers the helpers that count folders and derive names.
TEST(ImportRecords, DetailsJsonCountsAndNames) {
    ImportDetails d;
    // This entry has a message index, a note and a subject with quotes, which have to come out
    // escaped.
    d.imported.push_back(ImportedEntry{{"in/a.mbox", 2}, "/a", "Hello \"you\"", {{"PST-W102", "missing"}}});
    // Without an index the origin still has its "index" key, with the value null; an empty list of
    // notes is written as [].
    d.imported.push_back(ImportedEntry{{"x.eml", std::nullopt}, "/Imported", "", {}});
    push_skipped_input(d, "bad.txt", std::nullopt, kSkipUnsupportedType, "unsupported");
    // The count is written as stored and not worked out from the entries: the two entries name two
    // folders, and the JSON still says 3.
    d.folders = 3;
    EXPECT_EQ(write_json(import_details_json(d), JsonStyle::compact),
              "{\"folders\":3,\"imported\":[{\"folder\":\"/a\",\"notes\":[{\"code\":\"PST-W102\",\"message\":\"missing\"}],"
              "\"origin\":{\"index\":2,\"path\":\"in/a.mbox\"},\"subject\":\"Hello \\\"you\\\"\"},{\"folder\":\"/Imported\","
              "\"notes\":[],\"origin\":{\"index\":null,\"path\":\"x.eml\"},\"subject\":\"\"}],\"skipped\":[{\"code\":"
              "\"PST-E004\",\"origin\":{\"index\":null,\"path\":\"bad.txt\"},\"reason\":\"unsupported\"}]}");
    EXPECT_EQ(write_json(import_details_json(ImportDetails{}), JsonStyle::compact),
              "{\"folders\":0,\"imported\":[],\"skipped\":[]}");

    const PlanFolder f = new_plan_folder("Inbox");
    EXPECT_EQ(f.name, "Inbox");
    EXPECT_EQ(f.container_class, "IPF.Note");
    EXPECT_TRUE(f.messages.empty() && f.children.empty());
    // Two roots "t", then a "c" below the first and a "g" below that: 2 + 1 + 1 = 4.
    std::vector<PlanFolder> tree(2, new_plan_folder("t"));
    tree[0].children.push_back(new_plan_folder("c"));
    tree[0].children[0].children.push_back(new_plan_folder("g"));
    EXPECT_EQ(count_plan_folders(tree), 4u);
    // A chain far deeper than any stack would take is counted all the same.
    std::vector<PlanFolder> chain(1, new_plan_folder("0"));
    // Points at the deepest folder so far. Pushing to its children moves no folder above it, and
    // each list gets a single element, so the pointer stays valid.
    PlanFolder* at = &chain[0];
    for (int i = 0; i < 100000; ++i) {
        at->children.push_back(new_plan_folder("x"));
        at = &at->children.back();
    }
    // The root plus 100000 descendants. Counting with one call per level could exhaust the stack
    // at this depth.
    EXPECT_EQ(count_plan_folders(chain), 100001u);

    // The last extension goes, so "a.b.pst" gives "a.b", but a leading dot starts no extension and
    // ".pst" stays whole. A trailing slash is ignored. Paths that leave no usable name (empty,
    // root, "." and "..") fall back to "Imported". The byte 0xFF is not valid UTF-8 and becomes
    // U+FFFD, the bytes EF BF BD.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"archive.pst", "archive"}, {"out/a.b.pst", "a.b"}, {".pst", ".pst"},       {"dir/x.", "x"},
        {"noext", "noext"},         {"dir/sub/", "sub"},    {"", "Imported"},       {"/", "Imported"},
        {"a/..", "Imported"},       {".", "Imported"},      {"\xFF.pst", "\xEF\xBF\xBD"},
    };
    for (const auto& [path, name] : names) EXPECT_EQ(default_import_store_name(path), name) << path;
    EXPECT_EQ(import_file_stem("archive.2019.mbox"), "archive.2019");
    // The stem has no fallback of its own: ".." gives no value here, while the store name above
    // turns such a path into "Imported".
    EXPECT_EQ(import_file_stem(".."), std::nullopt);
}

// The option takes whole Unix seconds as text and gives a FILETIME, which counts 100-nanosecond
// ticks from the start of 1601.
TEST(ImportRecords, ImportTimeOptionTexts) {
    // The Unix epoch as a FILETIME: 11644473600 seconds times 10000000 ticks.
    constexpr uint64_t k1970 = 116444736000000000;
    struct Case {
        std::string text;
        std::optional<uint64_t> time;
        std::string error;
    };
    // "+5" adds 5 * 10000000 = 50000000 ticks. The lowest value accepted lands on tick 0. The
    // highest, 1833029933770 + 11644473600 = 1844674407370 seconds, still fits 64 unsigned bits as
    // ticks, and one second more does not. A number that fits a signed 64-bit integer but not this
    // range is "out of range"; text that is no such number, with spaces or a second sign for
    // instance, is quoted back in the other error.
    const std::vector<Case> cases = {
        {"0", k1970, ""},
        {"+5", k1970 + 50000000, ""},
        {"-11644473600", 0, ""},
        {"1833029933770", uint64_t{1844674407370} * 10000000, ""},
        {"-11644473601", std::nullopt, "--import-time out of range"},
        {"1833029933771", std::nullopt, "--import-time out of range"},
        {"9223372036854775807", std::nullopt, "--import-time out of range"},
        {"-9223372036854775808", std::nullopt, "--import-time out of range"},
        {"9223372036854775808", std::nullopt, "--import-time 9223372036854775808: expected Unix seconds"},
        {"abc", std::nullopt, "--import-time abc: expected Unix seconds"},
        {"", std::nullopt, "--import-time : expected Unix seconds"},
        {"+", std::nullopt, "--import-time +: expected Unix seconds"},
        {"1e5", std::nullopt, "--import-time 1e5: expected Unix seconds"},
        {" 5", std::nullopt, "--import-time  5: expected Unix seconds"},
        {"-5", k1970 - 50000000, ""},
        {"-0", k1970, ""},
        {"1.5", std::nullopt, "--import-time 1.5: expected Unix seconds"},
        {"5 ", std::nullopt, "--import-time 5 : expected Unix seconds"},
        {"-", std::nullopt, "--import-time -: expected Unix seconds"},
        {"+-1", std::nullopt, "--import-time +-1: expected Unix seconds"},
        {"--1", std::nullopt, "--import-time --1: expected Unix seconds"},
        {"-9223372036854775809", std::nullopt, "--import-time -9223372036854775809: expected Unix seconds"},
    };
    for (const Case& c : cases) {
        const auto r = parse_import_time(c.text);
        // A case with a time expects success and its error text is not looked at; a case without
        // one has to fail with exactly that text.
        if (c.time) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.time) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
    // A lower bound that also checks unit and epoch: ticks counted from 1970 would be near
    // 17000000000000000, well below k1970 alone.
    EXPECT_GT(current_import_time(), k1970 + uint64_t{1700000000} * 10000000);

    // The conversion at the ends of the range, the signed 64-bit ends included.
    const std::vector<std::pair<int64_t, std::optional<uint64_t>>> filetimes = {
        {0, k1970},
        {-11'644'473'600, 0},
        {1'833'029'933'770, 18'446'744'073'700'000'000ull},
        {1'833'029'933'771, std::nullopt},
        {-11'644'473'601, std::nullopt},
        {INT64_MAX, std::nullopt},
        {INT64_MIN, std::nullopt},
    };
    // At INT64_MAX, adding the 11644473600 seconds would overflow a signed 64-bit value, so the
    // range has to be settled before the sum is trusted.
    for (const auto& [seconds, filetime] : filetimes) EXPECT_EQ(filetime_from_unix_seconds(seconds), filetime) << seconds;
}

using testing::TempDir;

// Binary mode keeps "\r\n" as given. The stream closes on return, so the bytes can be read back at
// once; the parent directory has to exist already.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// The identity is a digest of the output path and the input paths in canonical form, so the same
// files named in another way give the same store identity.
TEST(ImportRecords, StoreIdentityFromCanonicalPaths) {
    // Fixed values: a change in how the paths are fed to the digest would give existing path sets
    // another identity.
    EXPECT_EQ(hex(digest_import_paths("abc", {})), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(hex(digest_import_paths("out", {"a", "b"})), "87680fb37679a3bdf738f21320d338a0");

    TempDir tmp;
    fs::create_directories(tmp.path() / "real" / "sub");
    fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
    // The temporary directory may itself lie below a link, so the expected paths are built from
    // its resolved form.
    const fs::path real = fs::canonical(tmp.path() / "real");
    // x.pst does not exist. The directory part is resolved through the link and the file name is
    // kept, which an output that is still to be written needs.
    EXPECT_EQ(canonical_path_text(tmp.path() / "link" / "x.pst"), (real / "x.pst").string());
    EXPECT_EQ(canonical_path_text(tmp.path() / "real" / "sub" / ".." / "y.mbox"), (real / "y.mbox").string());
    EXPECT_EQ(canonical_path_text(tmp.path() / "link" / "sub" / "."), (real / "sub").string());
    // Where the directory does not exist either, the text comes back unchanged instead of an
    // error.
    EXPECT_EQ(canonical_path_text("/no/such/dir/x.pst"), "/no/such/dir/x.pst");
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process. It is changed just for the two relative
    // cases and set back before the absolute ones.
    fs::current_path(tmp.path() / "real");
    EXPECT_EQ(canonical_path_text("x.pst"), (real / "x.pst").string());
    const auto relative = derive_import_store_identity("out.pst", {"sub", "x.eml"});
    fs::current_path(cwd);
    // The same three paths, now absolute and partly through the link, have to give the identity of
    // the relative ones.
    const auto absolute = derive_import_store_identity(real / "out.pst", {tmp.path() / "link" / "sub", real / "x.eml"});
    EXPECT_EQ(relative, absolute);
    // The order of the inputs is part of the identity: swapping the two gives another one.
    EXPECT_NE(derive_import_store_identity(real / "out.pst", {real / "x.eml", real / "sub"}), absolute);
    EXPECT_EQ(derive_import_store_identity("/no/such/out.pst", {"/no/such/in"}),
              digest_import_paths("/no/such/out.pst", {"/no/such/in"}));
}

// Sets up one directory with each kind of entry, then checks the kind, the listing and the reading
// of each against the real system calls.
TEST(ImportRecords, RealFileSystemReadsRegularFilesOnlyAndFollowsNoLink) {
    TempDir tmp;
    const fs::path d = tmp.path();
    write_file(d / "a.eml", "Subject: a\r\n\r\nbody");
    write_file(d / "empty.eml", "");
    fs::create_directory(d / "dir");
    write_file(d / "dir" / "inner.msg", "x");
    fs::create_symlink(d / "a.eml", d / "link.eml");
    fs::create_directory_symlink(d / "dir", d / "dirlink");
    ASSERT_EQ(::mkfifo((d / "fifo.eml").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (d / "sock.mbox").string();
    // A socket path has to fit the fixed array with its final zero byte, which the zeroed address
    // supplies. A very long temporary path stops the test here.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    // Binding creates the socket's entry in the directory; nothing has to listen on it.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    PosixImportFileSystem fsys;
    struct Kind {
        fs::path path;
        std::optional<InputKind> kind;
    };
    // A FIFO and a socket count as files at this stage and are refused when they are opened. Links
    // are reported as links, whatever they point to.
    for (const Kind& k : std::vector<Kind>{{d / "a.eml", InputKind::file},
                                           {d / "dir", InputKind::directory},
                                           {d / "dir/", InputKind::directory},
                                           {d / "link.eml", InputKind::symbolic_link},
                                           {d / "dirlink", InputKind::symbolic_link},
                                           {d / "dirlink/", InputKind::symbolic_link},  // a trailing slash follows nothing
                                           {d / "fifo.eml", InputKind::file},
                                           {d / "sock.mbox", InputKind::file},
                                           {d / "dir" / "..", InputKind::directory},
                                           {d / "missing", std::nullopt}}) {
        const auto r = fsys.stat_input_path(k.path);
        if (k.kind) {
            ASSERT_TRUE(r.has_value()) << k.path;
            EXPECT_EQ(*r, *k.kind) << k.path;
        } else {
            EXPECT_FALSE(r.has_value()) << k.path;
        }
    }

    auto listed = fsys.list_input_directory(d);
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> names;
    for (const auto& p : *listed) names.push_back(p.filename().string());
    // The system gives directory entries in no fixed order.
    std::sort(names.begin(), names.end());
    // Links are listed under their own names, and inner.msg is absent because a listing goes one
    // level deep.
    EXPECT_EQ(names, (std::vector<std::string>{"a.eml", "dir", "dirlink", "empty.eml", "fifo.eml", "link.eml",
                                               "sock.mbox"}));
    EXPECT_EQ(fsys.list_input_directory(d / "dir")->front(), d / "dir" / "inner.msg");
    EXPECT_FALSE(fsys.list_input_directory(d / "dirlink").has_value());  // the link is not followed
    EXPECT_FALSE(fsys.list_input_directory(d / "a.eml").has_value());

    const std::string body = "Subject: a\r\n\r\nbody";
    auto whole = fsys.read_input_file(d / "a.eml", 1000);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(std::string(whole->begin(), whole->end()), body);
    // The limit is inclusive: the body has 18 bytes, so 18 is accepted and 17, below, is too
    // large. An empty file passes even a limit of 0.
    EXPECT_TRUE(fsys.read_input_file(d / "a.eml", body.size()).has_value());
    EXPECT_TRUE(fsys.read_input_file(d / "empty.eml", 0)->empty());
    const std::error_code too_large = make_import_io_error(ImportIoError::too_large);
    const std::error_code not_regular = make_import_io_error(ImportIoError::not_regular_file);
    EXPECT_EQ(fsys.read_input_file(d / "a.eml", body.size() - 1).error(), too_large);
    // A FIFO, a socket and a directory are refused without being read (the
    // FIFO has no writer: a read would block for ever).
    EXPECT_EQ(fsys.read_input_file(d / "fifo.eml", 1000).error(), not_regular);
    EXPECT_EQ(fsys.read_input_file(d / "sock.mbox", 1000).error(), not_regular);
    EXPECT_EQ(fsys.read_input_file(d / "dir", 1000).error(), not_regular);
    EXPECT_EQ(fsys.open_input_reader(d / "fifo.eml").error(), not_regular);
    // Equality of error codes compares the category too, so the POSIX error has to arrive in the
    // generic category and not in the system one.
    EXPECT_EQ(fsys.read_input_file(d / "link.eml", 1000).error(), std::error_code(ELOOP, std::generic_category()));
    EXPECT_EQ(fsys.open_input_reader(d / "link.eml").error(), std::error_code(ELOOP, std::generic_category()));
    EXPECT_EQ(not_regular.message(), "not a regular file");
    EXPECT_EQ(too_large.message(), "file too large to import");

    auto reader = fsys.open_input_reader(d / "a.eml");
    ASSERT_TRUE(reader.has_value());
    std::string read;
    // A buffer smaller than the file forces several reads: the 18 bytes need at least four.
    // Appending just the count returned allows short reads, and a count of 0 means the end.
    std::vector<uint8_t> buf(5);
    for (;;) {
        const auto got = (*reader)->read(buf);
        ASSERT_TRUE(got.has_value());
        if (*got == 0) break;
        read.append(buf.begin(), buf.begin() + static_cast<long>(*got));
    }
    EXPECT_EQ(read, body);
    if (::geteuid() != 0) {  // root reads whatever the mode says
        // Created after the listing check above, which would otherwise find one name more.
        write_file(d / "locked.eml", "x");
        fs::permissions(d / "locked.eml", fs::perms::none);
        EXPECT_EQ(fsys.read_input_file(d / "locked.eml", 10).error(), std::error_code(EACCES, std::generic_category()));
    }
    ::close(sock);
    // The invalid byte is replaced and the rest of the path kept, so the text can go into a JSON
    // report.
    EXPECT_EQ(import_path_text("dir/\xFF.eml"), "dir/\xEF\xBF\xBD.eml");
}

}  // namespace
}  // namespace kelvane
