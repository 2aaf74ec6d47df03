// One table of calls through the exported functions that reaches every
// status and every error object they answer with, byte for byte; then the
// shape every error object shares.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelvane.h"
#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-sdk/handle_table.hpp"
#include "sdk_support.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

using testing::Answer;
using testing::ArmedFault;
using testing::error_json;
using testing::FaultKind;

// Runs a table of named calls in order and checks the status and text each one returns. Each row
// holds a closure, so the calls happen in the loop at the end and not while the table is being
// built. The rows share fixtures prepared first: h on an intact store, h2 on a copy damaged after
// it was opened, and the number of a handle already closed. The helpers attachment and run turn
// the raw C calls into an Answer that a row can return. The handles and temporary files have to
// outlive the loop, because the closures reach them only then.
struct Case {
    std::string what;
    // Deferred so that a fault armed inside a row lives only as long as that row's lambda and
    // cannot reach the rows after it.
    std::function<Answer()> run;
    int32_t status;
    std::string json;  // exact; a prefix when `prefix` is set
    // Used where the tail of the text is not pinned down, such as the reader's own error after
    // "cannot be read: PST-".
    bool prefix = false;
    bool report = false;  // kv_run's report of a command that ran: not an error object
};

// Walks the folder tree depth first with an explicit stack and returns the nid of the first folder
// whose name matches. The last folder pushed is visited first: with A and B at the top, B and
// everything below it are searched before A, which decides the winner if a name occurs twice.
uint32_t folder_nid(const std::string& overview, const std::string& name) {
    const nlohmann::json o = nlohmann::json::parse(overview);
    // The pointers refer into the parsed document o, which is const and lives until the function
    // returns, so they stay valid while the stack grows.
    std::vector<const nlohmann::json*> stack;
    for (const auto& f : o["folders"]) stack.push_back(&f);
    while (!stack.empty()) {
        const nlohmann::json* f = stack.back();
        stack.pop_back();
        if ((*f)["name"] == name) return (*f)["nid"].get<uint32_t>();
        // Every folder object must carry a "folders" key, even a folder without children:
        // operator[] on a const json value does not insert a missing key, it requires the key to
        // exist.
        for (const auto& c : (*f)["folders"]) stack.push_back(&c);
    }
    // Without a match there is no number to return. The exception ends the test here, before later
    // rows could ask about a wrong folder.
    throw std::invalid_argument("no folder " + name);
}

// Calls kv_attachment and checks on the way that a failure clears both out-pointers, so the
// table's rows need to state only the status and the text.
Answer attachment(uint64_t handle, uint32_t nid, uint32_t index) {
    char* json = nullptr;
    // The start values 1 here and 77 below differ from the nullptr and 0 expected on failure, so a
    // call that leaves the out-pointers untouched is caught.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(1);
    size_t len = 77;
    const int32_t status = kv_attachment(handle, nid, index, &json, &bytes, &len);
    if (status != 0) {
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(len, 0u);
    } else {
        // Each attachment row in the table expects a failure, so this branch runs only if one
        // unexpectedly succeeds. The buffer is then released with the length that came with it.
        kv_free_bytes(bytes, len);
    }
    return testing::take(status, json);
}

// Wraps kv_run, which takes no handle. The request is passed on as it is, so a row can hand over a
// null pointer.
Answer run(const char* request) {
    char* json = nullptr;
    const int32_t status = kv_run(request, &json);
    return testing::take(status, json);
}

TEST(ExportsTable, EveryStatusAndErrorObject) {
    testing::SdkStore store;
    // These bytes serve three ends: their count is the size_bytes expected when the store is
    // opened, they are the source of the copy that gets damaged, and the offsets of the damage are
    // looked up in them.
    const std::vector<uint8_t> image = testing::read_whole_file(store.file.path());
    uint64_t h = 0;
    const Answer opened = testing::open(store.file.str(), &h);
    ASSERT_EQ(opened.status, 0);
    // Zero must not be given to an open file, since a row below expects handle 0 to be answered as
    // no open file.
    ASSERT_NE(h, 0u);
    const uint32_t inbox = folder_nid(*opened.json, "Inbox");
    const uint32_t lost = folder_nid(*opened.json, "Lost");
    // The "message" row spells out this one in full: subject "Nested note" and no attachments,
    // which is why asking it for attachment 0 must fail just as attachment 3 does.
    const uint32_t message = store.nids.front();
    const uint32_t broken = store.nids.at(2);  // a message other than the first

    // A second open whose "Lost" contents table is damaged on disk after the
    // open (the store check read it intact).
    testing::TempFile changing(image);
    uint64_t h2 = 0;
    ASSERT_EQ(testing::open(changing.str(), &h2).status, 0);
    {
        // The blocks are located in the intact image. The offsets hold for the other file too,
        // because it is a byte for byte copy.
        auto pst = open_pst(PstSource(image), standard_reader_limits());
        ASSERT_TRUE(pst.has_value());
        // The contents table has a nid of its own, derived from the folder's. Its node names the
        // data block through bid_data, and the block entry's ib gives the position in the file.
        const BlockEntry* block = find_block(*pst, find_node(*pst, nid::contents_table(lost))->bid_data);
        std::vector<uint8_t> damaged = image;
        // XOR with 0xFF flips all eight bits, so the byte is sure to change whatever it held: 0x00
        // becomes 0xFF and 0x41 becomes 0xBE. Writing a fixed value could happen to match the old
        // one.
        damaged[block->ib + 2] ^= 0xFF;
        // And the data block of the nested message.
        const BlockEntry* message_block = find_block(*pst, find_node(*pst, broken)->bid_data);
        // Goes into the same vector as the first change, so that the single write below puts both
        // on disk.
        damaged[message_block->ib + 2] ^= 0xFF;
        // Has to come after h2 was opened. The rows through h2 then expect PST-V001 for the folder
        // "Lost" and PST-V005 for the broken message.
        changing.write(damaged);
    }
    // A number that was valid once, unlike 424242 in the rows below. It is opened on the same path
    // as h, so closing it also must not disturb h.
    uint64_t closed = 0;
    ASSERT_EQ(testing::open(store.file.str(), &closed).status, 0);
    kv_close(closed);

    testing::TempFile empty(std::vector<uint8_t>{});
    // A file of its own for the kv_run rows, built from the same plan as the store but not opened
    // through any handle here.
    testing::TempFile sound(testing::build_store(testing::SdkStore::plan()));
    // The path is placed in the JSON text without escaping, so it must not contain quotes,
    // backslashes or control characters.
    const auto inspect_request = [](const std::string& path) {
        return "{\"op\":\"inspect\",\"input\":\"" + path + "\"}";
    };
    // Kept in a local of the test and not in a row, so that the directory exists when the row that
    // tries to open it runs.
    const testing::TempDir scratch;
    const std::string dir = scratch.path().string();
    // The reader itself supplies the expected wording by being given zero bytes. The row therefore
    // checks how the library wraps that error, and a reworded reader message does not break it.
    const std::string empty_error = open_pst(PstSource(std::vector<uint8_t>{}), standard_reader_limits()).error().to_string();
    // The returned closure copies the current value of h and the request pointer, but not the text
    // behind it. So h must be open before the table is built, and the request must be a string
    // literal. Rows that format their request build it inside their own lambda, where the
    // temporary string lives until the call returns.
    const auto on = [&](const char* request) { return [=] { return testing::call(h, request); }; };
    // Already escaped for JSON, as it is compared with raw text. The quoted name is empty in four
    // rows: no op key, an op that is a number, and a request that is an array or a string.
    const std::string unknown_op = "unknown viewer op \\\"\\\": overview, page, search or message";
    const std::string internal = error_json("PST-E999", "internal error in the Kelvane library");

    // The rows pin the order of the checks in kv_call. With the unknown handle 424242, empty text
    // gives 2 because it does not parse, while "[]" parses and gives 6 for the handle. An array
    // sent to the open handle h gets past both and gives 2 for its op. Number limits are probed
    // just beyond the type: 4294967296 is one more than a uint32_t holds, and 18446744073709551616
    // one more than a uint64_t holds.
    const std::vector<Case> cases = {
        // kv_open
        {"open NULL", [] { char* j = nullptr; uint64_t hh = 9; int32_t s = kv_open(nullptr, &hh, &j); EXPECT_EQ(hh, 0u); return testing::take(s, j); },
         2, error_json("PST-U001", "path is missing (null)")},
        {"open a path that is not UTF-8", [] { return testing::open("\xC3\x28.pst"); }, 2,
         error_json("PST-U001", "path is not UTF-8")},
        {"open the empty path", [] { return testing::open(""); }, 1,
         error_json("PST-E001", ": No such file or directory (os error 2)")},
        {"open a missing file", [] { return testing::open("/nonexistent/kelvane.pst"); }, 1,
         error_json("PST-E001", "/nonexistent/kelvane.pst: No such file or directory (os error 2)")},
        {"open a directory", [&] { return testing::open(dir); }, 1,
         error_json("PST-E001", dir + ": Is a directory (os error 21)")},
        {"open an empty file", [&] { return testing::open(empty.str()); }, 1,
         error_json("PST-V001", "cannot open this file: " + empty_error)},
        {"open a store", [&] { uint64_t x = 0; Answer a = testing::open(store.file.str(), &x); kv_close(x); return a; }, 0,
         fmt::format("{{\"store_name\":\"Viewer store\",\"size_bytes\":{},\"wastebasket\":32866,\"folders\":[",
                     image.size()),
         true},
        // kv_open's C string cannot hold a NUL, its worker refuses one.
        {"open a path with a NUL",
         [&] {
             // The length 6 covers the NUL and the five characters of ".junk"; without it the
             // string would end at the NUL and be empty. What stands before the NUL is the path of
             // a sound store, so a path cut short there would open successfully instead of being
             // refused.
             auto r = open_file_handle(store.file.str() + std::string("\0.junk", 6));
             EXPECT_FALSE(r.has_value());
             // If the open succeeds after all, the Answer carries no text and the loop's check for
             // a text fails as well.
             return r ? Answer{} : Answer{r.error().status, r.error().text};
         },
         2, error_json("PST-U001", "path: contains a NUL character, which no path or argument can hold")},
        {"open with a fault", [&] { ArmedFault f("open"); return testing::open(store.file.str()); }, 9, internal},
        {"open out of memory", [&] { ArmedFault f("open", FaultKind::OutOfMemory); return testing::open(store.file.str()); },
         9, internal},
        // kv_call: arguments and the request
        {"call NULL", [&] { char* j = nullptr; const int32_t s = kv_call(h, nullptr, &j); return testing::take(s, j); }, 2,
         error_json("PST-U001", "request is missing (null)")},
        {"call not UTF-8", on("{\"op\":\"\xFF\"}"), 2, error_json("PST-U001", "request is not UTF-8")},
        {"call empty text, no handle", [] { return testing::call(424242, ""); }, 2,
         error_json("PST-U001", "invalid request: parse error at line 1, column 1: syntax error while parsing value - "
                                "unexpected end of input; expected '[', '{', or a literal")},
        {"call text after the value", on("{\"op\":\"overview\"} {}"), 2,
         error_json("PST-U001", "invalid request: parse error at line 1, column 19: syntax error while parsing value - "
                                "unexpected '{'; expected end of input")},
        {"call no handle", [] { return testing::call(424242, "{\"op\":\"overview\"}"); }, 6,
         error_json("PST-U002", "no open file has this handle")},
        {"call handle 0", [] { return testing::call(0, "{\"op\":\"overview\"}"); }, 6,
         error_json("PST-U002", "no open file has this handle")},
        {"call a closed handle", [&] { return testing::call(closed, "{\"op\":\"overview\"}"); }, 6,
         error_json("PST-U002", "no open file has this handle")},
        {"array, no handle", [] { return testing::call(424242, "[]"); }, 6,
         error_json("PST-U002", "no open file has this handle")},
        {"empty object", on("{}"), 2, error_json("PST-U001", unknown_op)},
        {"array", on("[{\"op\":\"overview\"}]"), 2, error_json("PST-U001", unknown_op)},
        {"string", on("\"overview\""), 2, error_json("PST-U001", unknown_op)},
        {"op not a string", on("{\"op\":5}"), 2, error_json("PST-U001", unknown_op)},
        {"op with a capital", on("{\"op\":\"Page\"}"), 2,
         error_json("PST-U001", "unknown viewer op \\\"Page\\\": overview, page, search or message")},
        {"op quoted with escapes", on("{\"op\":\"a\\tb\\\"c\\\\d\\u0001\\u00e9\"}"), 2,
         error_json("PST-U001",
                    "unknown viewer op \\\"a\\\\tb\\\\\\\"c\\\\\\\\d\\\\u{1}\xC3\xA9\\\": overview, page, search or message")},
        // "message"
        {"message without nid", on("{\"op\":\"message\"}"), 2, error_json("PST-U001", "nid: expected a whole number")},
        {"message nid 2^32", on("{\"op\":\"message\",\"nid\":4294967296}"), 2,
         error_json("PST-U001", "nid: expected a whole number")},
        {"message nid as text", on("{\"op\":\"message\",\"nid\":\"2097188\"}"), 2,
         error_json("PST-U001", "nid: expected a whole number")},
        {"message of a folder", on("{\"op\":\"message\",\"nid\":32802}"), 1,
         error_json("PST-V003", "no message 0x8022 in this file")},
        {"message whose node is gone", [&] { return testing::call(h, fmt::format("{{\"op\":\"message\",\"nid\":{}}}", store.nids.back()).c_str()); },
         1, error_json("PST-V003", fmt::format("no message 0x{:X} in this file", store.nids.back()))},
        {"message that cannot be read", [&] { return testing::call(h2, fmt::format("{{\"op\":\"message\",\"nid\":{}}}", broken).c_str()); },
         1, fmt::format("{{\"error\":{{\"code\":\"PST-V005\",\"message\":\"message 0x{:X} cannot be read: PST-", broken), true},
        {"message", [&] { return testing::call(h, fmt::format("{{\"op\":\"message\",\"nid\":{}}}", message).c_str()); },
         0, fmt::format("{{\"nid\":{},\"class\":\"IPM.Note\",\"subject\":\"Nested note\",\"from\":{{\"name\":"
                        "\"Sender\",\"email\":\"sender@example.com\"}},\"to\":[],\"cc\":[],\"bcc\":[],\"date\":1500000000,"
                        "\"importance\":1,\"body\":null,\"html_base64\":null,\"html_charset\":null,\"rtf_only\":false,"
                        "\"attachments\":[],\"notes\":[]}}",
                        message)},
        // "page" keys
        {"page without folder", on("{\"op\":\"page\"}"), 2, error_json("PST-U001", "folder: expected a whole number")},
        {"page folder 2^32", on("{\"op\":\"page\",\"folder\":4294967296}"), 2,
         error_json("PST-U001", "folder: expected a whole number")},
        {"page folder -1", on("{\"op\":\"page\",\"folder\":-1}"), 2,
         error_json("PST-U001", "folder: expected a whole number")},
        {"page folder as text", on("{\"op\":\"page\",\"folder\":\"32898\"}"), 2,
         error_json("PST-U001", "folder: expected a whole number")},
        {"page folder null", on("{\"op\":\"page\",\"folder\":null}"), 2,
         error_json("PST-U001", "folder: expected a whole number")},
        {"page folder 5.0", on("{\"op\":\"page\",\"folder\":5.0}"), 2,
         error_json("PST-U001", "folder: expected a whole number")},
        {"page offset 1.5", [&] { return testing::call(h, fmt::format("{{\"op\":\"page\",\"folder\":{},\"offset\":1.5}}", inbox).c_str()); },
         2, error_json("PST-U001", "offset: expected a whole number")},
        {"page offset -0", [&] { return testing::call(h, fmt::format("{{\"op\":\"page\",\"folder\":{},\"offset\":-0}}", inbox).c_str()); },
         2, error_json("PST-U001", "offset: expected a whole number")},
        {"page limit 5e2", [&] { return testing::call(h, fmt::format("{{\"op\":\"page\",\"folder\":{},\"limit\":5e2}}", inbox).c_str()); },
         2, error_json("PST-U001", "limit: expected a whole number")},
        {"page limit 2^64", [&] { return testing::call(h, fmt::format("{{\"op\":\"page\",\"folder\":{},\"limit\":18446744073709551616}}", inbox).c_str()); },
         2, error_json("PST-U001", "limit: expected a whole number")},
        {"page limit true", [&] { return testing::call(h, fmt::format("{{\"op\":\"page\",\"folder\":{},\"limit\":true}}", inbox).c_str()); },
         2, error_json("PST-U001", "limit: expected a whole number")},
        {"page on the top folder (the IPM subtree)", on("{\"op\":\"page\",\"folder\":32802}"), 0,
         "{\"folder\":32802,\"total\":0,\"matched\":0,\"offset\":0,\"items\":[]}"},
        {"page on the root folder", on("{\"op\":\"page\",\"folder\":290}"), 1,
         error_json("PST-V002", "no folder 0x122 in this file")},
        {"page on a message", [&] { return testing::call(h, fmt::format("{{\"op\":\"page\",\"folder\":{}}}", message).c_str()); },
         1, error_json("PST-V002", fmt::format("no folder 0x{:X} in this file", message))},
        {"page on an unreadable contents table",
         [&] { return testing::call(h2, fmt::format("{{\"op\":\"page\",\"folder\":{}}}", lost).c_str()); }, 1,
         fmt::format("{{\"error\":{{\"code\":\"PST-V001\",\"message\":\"cannot open this file: folder 0x{:X}: PST-", lost), true},
        {"search reaching it", [&] { return testing::call(h2, "{\"op\":\"search\"}"); }, 1,
         fmt::format("{{\"error\":{{\"code\":\"PST-V001\",\"message\":\"cannot open this file: folder 0x{:X}: PST-", lost), true},
        {"search limit text", on("{\"op\":\"search\",\"limit\":\"5\"}"), 2,
         error_json("PST-U001", "limit: expected a whole number")},
        {"page", [&] { return testing::call(h, fmt::format("{{\"op\":\"page\",\"folder\":{},\"limit\":0}}", inbox).c_str()); },
         0, fmt::format("{{\"folder\":{},\"total\":2,\"matched\":2,\"offset\":0,\"items\":[]}}", inbox)},
        {"search", on("{\"op\":\"search\",\"limit\":0,\"query\":\"NOTE\"}"), 0, "{\"items\":[],\"matched\":1}"},
        {"call with a fault", [&] { ArmedFault f("call"); return testing::call(h, "{\"op\":\"overview\"}"); }, 9, internal},
        {"call out of memory", [&] { ArmedFault f("call", FaultKind::OutOfMemory); return testing::call(h, "{\"op\":\"overview\"}"); },
         9, internal},
        // kv_attachment
        {"attachment, no handle", [] { return attachment(424242, 0x200024, 0); }, 6,
         error_json("PST-U002", "no open file has this handle")},
        {"attachment of a folder", [&] { return attachment(h, 0x8022, 0); }, 1,
         error_json("PST-V003", "no message 0x8022 in this file")},
        {"attachment of a missing message", [&] { return attachment(h, 0x7FFFFFE4, 0); }, 1,
         error_json("PST-V003", "no message 0x7FFFFFE4 in this file")},
        {"attachment past the list", [&] { return attachment(h, message, 3); }, 1,
         error_json("PST-V004", fmt::format("message 0x{:X} has no attachment 3", message))},
        {"attachment 0 of a message without attachments", [&] { return attachment(h, message, 0); }, 1,
         error_json("PST-V004", fmt::format("message 0x{:X} has no attachment 0", message))},
        {"attachment on a closed handle", [&] { return attachment(closed, message, 0); }, 6,
         error_json("PST-U002", "no open file has this handle")},
        {"attachment of a message that cannot be read", [&] { return attachment(h2, broken, 0); }, 1,
         fmt::format("{{\"error\":{{\"code\":\"PST-V005\",\"message\":\"message 0x{:X} cannot be read: PST-", broken), true},
        {"attachment with a fault", [&] { ArmedFault f("attachment"); return attachment(h, message, 0); }, 9, internal},
        // kv_run
        {"run NULL", [] { return run(nullptr); }, 2, error_json("PST-U001", "request is missing (null)")},
        {"run not UTF-8", [] { return run("{\"op\":\"\xC0\xAF\"}"); }, 2, error_json("PST-U001", "request is not UTF-8")},
        {"run no command", [] { return run("{}"); }, 2,
         error_json("PST-U001", "op must be one of: inspect, import, split, merge, dedup, repair, export, convert")},
        {"run with a fault", [] { ArmedFault f("run"); return run("{\"op\":\"inspect\"}"); }, 9, internal},
        {"run a path with a NUL", [&] { return run(("{\"op\":\"inspect\",\"input\":\"" + sound.str() + "\\u0000x\"}").c_str()); },
         2, error_json("PST-U001", "inspect: input: contains a NUL character, which no path or argument can hold")},
        {"run a command that passes", [&] { return run(inspect_request(sound.str()).c_str()); }, 0,
         "{\n  \"schema_version\": 1,", true, true},
        {"run a command that fails", [&] { return run(inspect_request(empty.str()).c_str()); }, 1,
         "{\n  \"schema_version\": 1,", true, true},
    };

    for (const Case& c : cases) {
        // Adds the row's name to each failure message, since all rows share the same few checks.
        SCOPED_TRACE(c.what);
        const Answer a = c.run();
        EXPECT_EQ(a.status, c.status);
        // The text is dereferenced below, so a missing one has to stop here. ASSERT leaves the
        // whole test, not just this row, and the later rows do not run.
        ASSERT_TRUE(a.json.has_value());
        if (c.prefix) {
            // Only the start is compared, but the complete text must still parse as JSON below, so
            // a truncated tail is noticed.
            EXPECT_TRUE(a.json->starts_with(c.json)) << *a.json;
        } else {
            // Compared as text and not as parsed JSON, so key order, spacing and escapes count
            // too.
            EXPECT_EQ(*a.json, c.json);
        }
        // Every text is one JSON document; an error object has exactly
        // "code" then "message" inside "error".
        const auto parsed = nlohmann::ordered_json::parse(*a.json);
        // A command that ran and failed returns status 1 with its full report, which begins with
        // "schema_version" and has no "error" object. Such rows set report to skip these checks.
        if (a.status != 0 && !c.report) {
            ASSERT_EQ(parsed.size(), 1u);
            const auto& error = parsed.at("error");
            // Having exactly two members also makes the std::next below point at a real element.
            ASSERT_EQ(error.size(), 2u);
            // The order can be tested because ordered_json keeps the keys as they stood in the
            // text. The default json type sorts them, and "code" would come before "message"
            // whatever was written.
            EXPECT_EQ(error.begin().key(), "code");
            EXPECT_EQ(std::next(error.begin()).key(), "message");
        }
    }

    // After every failure and fault both handles still answer.
    EXPECT_EQ(testing::call(h, "{\"op\":\"overview\"}"), (Answer{0, opened.json}));
    // The overview must still be available although two blocks of the file behind h2 are damaged.
    // Only its status is checked, while the answer of h is compared with the text from its
    // opening.
    EXPECT_EQ(testing::call(h2, "{\"op\":\"overview\"}").status, 0);
    kv_close(h);
    kv_close(h2);
    // Shows that the successful answers above depended on h being open: the same request is
    // refused once it is closed.
    EXPECT_EQ(testing::call(h, "{\"op\":\"overview\"}").status, 6);
}

}  // namespace
}  // namespace kelvane
