/*
 * Sends JSON requests through two stages and compares the answers. build_request_args turns a
 * request into an argument vector or refuses it; run_request goes on to parse that vector and run
 * the command. A refusal at either stage is a usage error with status 2 and code PST-U001, while a
 * failure inside an operation gives status 1 and a report that names the operation. The tests
 * follow that path: the first stage alone, deep nesting, refusals of the whole run, paths with a
 * NUL character, and runs that reach their operation.
 */
#include "kelvane/pst-cli/run_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kelvane/pst-cli/call_result.hpp"
#include "kelvane/pst-cli/command_runner.hpp"
#include "temp_dir.hpp"
#include "viewer_store.hpp"

namespace kelvane {
namespace {

using Strings = std::vector<std::string>;

}  // namespace

// Googletest finds this printer by argument-dependent lookup, so it must stand in the namespace of
// CallResult itself. That is why the unnamed namespace is closed before it and opened again after
// it. A failed comparison then shows the status and the text.
void PrintTo(const CallResult& result, std::ostream* os) { *os << result.status << " " << result.text; }

namespace {

// One row of the table below. An empty message marks a request that must be accepted, so such rows
// leave the last member out; refusal rows leave args empty, and it is not compared.
struct ArgCase {
    std::string request;
    Strings args;       // the argument vector, when message is empty
    std::string message = {};  // the usage message of the refusal
};

// Requests and the argument vectors they become, or the exact refusal.
TEST(RunRequest, BecomesTheArgumentVectorOrIsRefused) {
    // The answer to a missing op, to one in the wrong case ("Merge") and to one that is not a
    // string. It names no command, since none is known yet.
    const std::string ops = "op must be one of: inspect, import, split, merge, dedup, repair, export, convert";
    const std::vector<ArgCase> cases = {
        {R"({"op":"split","max_size":"2G","by":"year","input":"a.pst"})", {"--by", "year", "--max-size", "2G", "--", "a.pst"}},
        {R"({"op":"merge","inputs":["a.pst","b.pst"],"out":"all.pst","folders":"merge","dry_run":true})",
         {"--dry-run", "--folders", "merge", "--out", "all.pst", "--", "a.pst", "b.pst"}},
        // keys sort as written, before "_" becomes "-": "-" (0x2D) sorts before "_" (0x5F)
        {R"({"op":"split","max_items":5,"max-size":"1K","input":"s"})", {"--max-size", "1K", "--max-items", "5", "--", "s"}},
        {R"({"op":"split","max_size":"1K","max-size":"2K","input":"s"})", {"--max-size", "2K", "--max-size", "1K", "--", "s"}},
        // a key given twice counts once, with its last value
        {R"({"op":"split","by":"year","by":"month","input":"s"})", {"--by", "month", "--", "s"}},
        {R"({"op":"convert","dry_run":false,"input":"s"})", {"--", "s"}},
        {R"({"op":"convert","dry_run":null,"input":"s"})", {"--", "s"}},
        {R"({"op":"convert","dry-run":true,"input":"s"})", {"--dry-run", "--", "s"}},
        {R"({"op":"import","out":null,"name":false,"input":"s"})", {"--", "s"}},
        {R"({"op":"import","out":"","inputs":[]})", {"--out", "", "--"}},
        {R"({"op":"inspect"})", {"--"}},
        {R"({"op":"inspect","input":"-x.pst"})", {"--", "-x.pst"}},
        {R"({"op":"import","out":"--","inputs":["--","-a"]})", {"--out", "--", "--", "--", "-a"}},
        // numbers in the writer's layout
        {R"({"op":"split","max_items":1000,"input":"s"})", {"--max-items", "1000", "--", "s"}},
        {R"({"op":"split","max_items":1e3,"input":"s"})", {"--max-items", "1000.0", "--", "s"}},
        {R"({"op":"split","max_items":-0,"input":"s"})", {"--max-items", "-0.0", "--", "s"}},
        {R"({"op":"split","max_items":0,"input":"s"})", {"--max-items", "0", "--", "s"}},
        {R"({"op":"split","max_items":-0.0,"input":"s"})", {"--max-items", "-0.0", "--", "s"}},
        {R"({"op":"split","max_items":-12,"input":"s"})", {"--max-items", "-12", "--", "s"}},
        {R"({"op":"split","max_items":18446744073709551615,"input":"s"})", {"--max-items", "18446744073709551615", "--", "s"}},
        {R"({"op":"split","max_items":-9223372036854775808,"input":"s"})", {"--max-items", "-9223372036854775808", "--", "s"}},
        {R"({"op":"split","max_items":18446744073709551616,"input":"s"})", {"--max-items", "1.8446744073709552e19", "--", "s"}},
        {R"({"op":"split","max_items":2.0,"input":"s"})", {"--max-items", "2.0", "--", "s"}},
        {R"({"op":"split","max_items":12.25,"input":"s"})", {"--max-items", "12.25", "--", "s"}},
        {R"({"op":"split","max_items":0.001,"input":"s"})", {"--max-items", "0.001", "--", "s"}},
        {R"({"op":"split","max_items":1e21,"input":"s"})", {"--max-items", "1e21", "--", "s"}},
        {R"({"op":"split","max_items":1e-7,"input":"s"})", {"--max-items", "1e-7", "--", "s"}},
        {R"({"op":"split","max_items":-1.5e300,"input":"s"})", {"--max-items", "-1.5e300", "--", "s"}},
        {R"({"op":"split","max_items":2.5e-8,"input":"s"})", {"--max-items", "2.5e-8", "--", "s"}},
        {R"({"op":"split","max_items":1e15,"input":"s"})", {"--max-items", "1000000000000000.0", "--", "s"}},
        {R"({"op":"split","max_items":1e16,"input":"s"})", {"--max-items", "1e16", "--", "s"}},
        {R"({"op":"split","max_items":123456789012345678,"input":"s"})", {"--max-items", "123456789012345678", "--", "s"}},
        {R"({"op":"split","max_items":1234567890123456.5,"input":"s"})", {"--max-items", "1234567890123456.5", "--", "s"}},
        // refusals before the command is known
        {"", {}, "invalid request: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {R"({"op":"inspect"} x)", {}, R"(invalid request: parse error at line 1, column 18: syntax error while parsing value - invalid literal; last read: '"inspect"} x'; expected end of input)"},
        // a number beyond a double: the reader's out_of_range, a fault of the request
        {R"({"op":"split","input":"a.pst","out":"d","max_items":1e400})", {}, "invalid request: number overflow parsing '1e400'"},
        {R"(["op","inspect"])", {}, "the request must be a JSON object"},
        {R"("inspect")", {}, "the request must be a JSON object"},
        {R"({"input":"a"})", {}, ops},
        {R"({"op":"Merge"})", {}, ops},
        {R"({"op":7})", {}, ops},
        {R"({"op":null})", {}, ops},
        // refusals of one key, the first in byte order
        {R"({"op":"split","progress":true,"json":false})", {}, "split: unknown option json"},
        {R"({"op":"split","help":null})", {}, "split: unknown option help"},
        {R"({"op":"split","progress":false})", {}, "split: unknown option progress"},
        {R"({"op":"split","by":["year"]})", {}, "split: by: expected a string, number or true/false"},
        {R"({"op":"split","by":{}})", {}, "split: by: expected a string, number or true/false"},
        // a flag takes true, false or null only; a value option refuses true
        {R"({"op":"merge","dry_run":"false","inputs":["a","b"]})", {}, "merge: dry_run: expected true, false or null (--dry-run is a flag)"},
        {R"({"op":"merge","dry_run":0,"inputs":["a","b"]})", {}, "merge: dry_run: expected true, false or null (--dry-run is a flag)"},
        {R"({"op":"merge","out":true,"folders":"merge","inputs":["a","b"]})", {}, "merge: out: expected a string or a number (--out NEW.pst)"},
        {R"({"op":"split","max_size":true,"input":"s"})", {}, "split: max_size: expected a string or a number (--max-size N[K|M|G])"},
        // keys that name no option of the command
        {R"({"op":"merge","":"x","inputs":["a","b"]})", {}, "merge: unknown option "},
        {R"({"op":"split","max_size=5":"x","input":"s"})", {}, "split: unknown option max_size=5"},
        {R"({"op":"split","=":false,"input":"s"})", {}, "split: unknown option ="},
        {R"({"op":"split","colour":null,"input":"s"})", {}, "split: unknown option colour"},
        {R"({"op":"inspect","out":"x","input":"s"})", {}, "inspect: unknown option out"},
        {R"({"op":"split","Max_Size":"1K","input":"s"})", {}, "split: unknown option Max_Size"},
        {R"({"op":"split"," by":"year","input":"s"})", {}, "split: unknown option  by"},
        // positionals
        {R"({"op":"merge","input":"a","inputs":["b"]})", {}, "merge: give input (one path) or inputs (a list of paths)"},
        {R"({"op":"inspect","input":null})", {}, "inspect: give input (one path) or inputs (a list of paths)"},
        {R"({"op":"inspect","input":["a"]})", {}, "inspect: give input (one path) or inputs (a list of paths)"},
        {R"({"op":"merge","inputs":"a"})", {}, "merge: give input (one path) or inputs (a list of paths)"},
        {R"({"op":"merge","inputs":null})", {}, "merge: give input (one path) or inputs (a list of paths)"},
        {R"({"op":"merge","inputs":["a",1]})", {}, "merge: inputs: expected file paths"},
        // a NUL character in any text: the key that holds it, the first in byte order
        {R"({"op":"export","format":"eml","out":"dir/archive\u0000.zip","input":"s"})", {},
         "export: out: contains a NUL character, which no path or argument can hold"},
        {R"({"op":"inspect","input":"a.pst\u0000junk"})", {},
         "inspect: input: contains a NUL character, which no path or argument can hold"},
        {R"({"op":"merge","out":"n","folders":"merge","inputs":["a","\u0000b"]})", {},
         "merge: inputs: contains a NUL character, which no path or argument can hold"},
        {R"({"op":"split","out":"d\u0000","name":"p\u0000","input":"s\u0000"})", {},
         "split: name: contains a NUL character, which no path or argument can hold"},
        {R"({"op":"import","out":"n.pst","name":"Store\u0000","input":"s"})", {},
         "import: name: contains a NUL character, which no path or argument can hold"},
        {R"({"op":"split","by":"year\u0000","input":"s"})", {},
         "split: by: contains a NUL character, which no path or argument can hold"},
    };
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.request);
        // Just the first stage runs here, so paths such as "s" need not exist, and values such as
        // "1000.0" pass although the command refuses them later.
        auto built = build_request_args(c.request);
        if (c.message.empty()) {
            // A failed ASSERT leaves the test, so the arguments below are not read from a refused
            // result.
            ASSERT_TRUE(built.has_value()) << built.error().text;
            EXPECT_EQ(built->args, c.args);
            continue;
        }
        ASSERT_FALSE(built.has_value());
        // Compares the whole result, status and code included, and not the message alone.
        EXPECT_EQ(built.error(), make_error_result(2, "PST-U001", c.message));
    }
}

// Deeply nested values are refused like any other, without recursion.
TEST(RunRequest, DeepNestingIsRefusedPlainly) {
    // Deep enough that a parser or a destructor taking a stack frame per level would be likely to
    // exhaust the stack.
    constexpr std::size_t kDepth = 200'000;
    const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
    // Gets the same answer as the flat array in the table above: the type of the outermost value
    // decides, not its depth.
    EXPECT_EQ(run_request(deep), make_error_result(2, "PST-U001", "the request must be a JSON object"));
    // The same nesting as an option's value, where it is refused just as ["year"] is.
    EXPECT_EQ(run_request(R"({"op":"split","by":)" + deep + "}"),
              make_error_result(2, "PST-U001", "split: by: expected a string, number or true/false"));
}

// Whole requests through the parser and the runner, as kv_run answers them.
TEST(RunRequest, ParserAndRunnerRefusalsAreUsageErrors) {
    // The first stage accepts these requests; the command's own argument parser or its conversions
    // refuse them. The keys max_size and max-size, for example, are distinct in JSON but both
    // become --max-size, which is then found twice. Where two values are bad, the first in the
    // command's order is named: --by before --max-size, --max-size before --max-items. The two
    // import times lie one second outside an unsigned 64-bit FILETIME, which spans the Unix
    // seconds -11644473600 to 1833029933770. A missing source of convert is a usage error too,
    // unlike the missing sources in the last test.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"op":"inspect"})", "inspect: missing FILE.pst"},
        {R"({"op":"inspect","inputs":["a","b"]})", "inspect: too many arguments (expected at most 1 FILE.pst)"},
        {R"({"op":"merge","out":"n.pst","input":"a"})", "merge: --folders is required"},
        {R"({"op":"merge","out":"n.pst","folders":"merge","input":"a"})", "merge: missing INPUT.pst"},
        {R"({"op":"split","max_size":"1K","max-size":"2K","out":"d","input":"s"})", "split: --max-size given twice"},
        {R"({"op":"import","out":"n.pst","inputs":[]})", "import: missing INPUT"},
        // conversions, in each command's order
        {R"({"op":"split","out":"d","max_items":1e3,"input":"s"})", "split: --max-items 1000.0: not a number"},
        {R"({"op":"split","out":"d","by":"weekly","max_size":"x","input":"s"})",
         "split: --by weekly: expected year or month or folder"},
        {R"({"op":"split","out":"d","max_size":"x","max_items":"y","input":"s"})", "split: --max-size x: not a size"},
        {R"({"op":"split","out":"d","utc_offset":"Z","input":"s"})", "split: --utc-offset Z: expected +HH:MM"},
        {R"({"op":"merge","out":"n","folders":"both","on_error":"x","inputs":["a","b"]})",
         "merge: --folders both: expected merge or separate"},
        {R"({"op":"merge","out":"n","folders":"merge","on_error":"x","inputs":["a","b"]})",
         "merge: --on-error x: expected stop or skip"},
        {R"({"op":"dedup","mode":"fuzzy","input":"s"})", "dedup: --mode fuzzy: expected exact or content"},
        {R"({"op":"dedup","mode":"exact","scope":"all","input":"s"})", "dedup: --scope all: expected folder or store"},
        {R"({"op":"export","format":"pdf","out":"a.zip","input":"s"})", "export: --format pdf: expected eml or mbox or msg"},
        {R"({"op":"import","out":"n.pst","import_time":1.5,"input":"a"})", "import: --import-time 1.5: expected Unix seconds"},
        {R"({"op":"import","out":"n.pst","import_time":-11644473601,"input":"a"})", "import: --import-time out of range"},
        {R"({"op":"import","out":"n.pst","import_time":1833029933771,"input":"a"})", "import: --import-time out of range"},
        {R"({"op":"convert","out":"n.pst","dry_run":true,"input":"/nonexistent/kelvane/s.ost"})",
         "convert: /nonexistent/kelvane/s.ost: No such file or directory (os error 2)"},
    };
    for (const auto& [request, message] : cases) {
        SCOPED_TRACE(request);
        EXPECT_EQ(run_request(request), make_error_result(2, "PST-U001", message));
    }
}

// A path with a NUL character is refused before any work: nothing is
// written beside the output (the file system would have cut the path at the
// NUL, "dir/archive" for "dir/archive\u0000.zip"), and no input is read
// under the shorter name.
TEST(RunRequest, PathsWithANulAreRefusedBeforeAnyWork) {
    testing::TempDir dir;
    const std::string source = dir.file("source.pst");
    {
        // A real store, so that a run which got past the NUL could read its source and write an
        // output. With a missing source the directory would stay unchanged whatever the check did.
        const std::vector<uint8_t> image = testing::build_store(
            testing::viewer_plan({PlanFolder{"Inbox", "IPF.Note", {testing::plan_message("Hello")}, {}}}));
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the directory is listed.
        std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                      static_cast<std::streamsize>(image.size()));
    }
    // A set, because directory iteration has no fixed order. It compares the names directly in the
    // directory, not the contents of files.
    const auto listing = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.insert(entry.path().filename());
        return names;
    };
    // Taken after the source is written, so source.pst belongs to the expected listing.
    const std::set<std::string> before = listing();
    // dump() adds the quotes and escapes the path, so the result can be pasted into a request as a
    // complete JSON string.
    const std::string src = nlohmann::json(source).dump();
    const std::string out = nlohmann::json(dir.file("out")).dump();
    const std::string cut = out.substr(0, out.size() - 1) + "\\u0000.pst\"";
    // Begins with a space because it is appended to "command: key:".
    const std::string nul = " contains a NUL character, which no path or argument can hold";
    // One row for each of the eight commands. Seven carry the NUL in out; inspect has no such
    // option, so it carries it in input, where a path cut at the NUL would name the existing
    // source.pst. The export row builds its own string because its output ends in .zip.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"op":"export","format":"eml","out":)" + out.substr(0, out.size() - 1) + R"(\u0000.zip","input":)" + src + "}",
         "export: out:" + nul},
        {R"({"op":"repair","out":)" + cut + R"(,"input":)" + src + "}", "repair: out:" + nul},
        {R"({"op":"dedup","mode":"exact","out":)" + cut + R"(,"input":)" + src + "}", "dedup: out:" + nul},
        {R"({"op":"convert","out":)" + cut + R"(,"input":)" + src + "}", "convert: out:" + nul},
        {R"({"op":"merge","folders":"merge","out":)" + cut + R"(,"inputs":[)" + src + "," + src + "]}",
         "merge: out:" + nul},
        {R"({"op":"split","by":"year","out":)" + cut + R"(,"input":)" + src + "}", "split: out:" + nul},
        {R"({"op":"import","out":)" + cut + R"(,"input":)" + src + "}", "import: out:" + nul},
        {R"({"op":"inspect","input":)" + src.substr(0, src.size() - 1) + R"(\u0000junk"})", "inspect: input:" + nul},
    };
    for (const auto& [request, message] : cases) {
        SCOPED_TRACE(request);
        EXPECT_EQ(run_request(request), make_error_result(2, "PST-U001", message));
        // Checked after each request, so that the trace names the one that left a file behind.
        EXPECT_EQ(listing(), before);
    }
}

// Every command of the table carries its operation: once its options are
// accepted, the run reaches the operation, whose own failure (a source that
// does not exist) is in its report.
TEST(RunRequest, CommandsReachTheirOperation) {
    // A dry run, which needs no out. Status 1 and not 2 shows that the options were accepted and
    // the operation itself failed.
    const CallResult repair = run_request(R"({"op":"repair","dry_run":true,"input":"/nonexistent/kelvane/s.pst"})");
    EXPECT_EQ(repair.status, 1) << repair.text;
    // The space after the colon belongs to the report's layout; a search without it would find
    // nothing.
    EXPECT_NE(repair.text.find(R"("operation": "repair")"), std::string::npos) << repair.text;
    EXPECT_NE(repair.text.find(R"("code": "PST-R001")"), std::string::npos) << repair.text;
    // Gives values in accepted forms where the usage test has refused ones: "2G" for a size, "+5"
    // with its sign for a number and "+05:30" for an offset. If one of them were refused, the
    // status would be 2.
    const CallResult split = run_request(
        R"({"op":"split","out":"/nonexistent/kelvane/d","by":"year","max_size":"2G","max_items":"+5",)"
        R"("utc_offset":"+05:30","input":"/nonexistent/kelvane/s.pst"})");
    EXPECT_EQ(split.status, 1) << split.text;
    EXPECT_NE(split.text.find(R"("operation": "split")"), std::string::npos) << split.text;
    // Neither out nor dry_run is given, and dedup accepts that.
    const CallResult dedup =
        run_request(R"({"op":"dedup","mode":"content","scope":"store","input":"/nonexistent/kelvane/s.pst"})");
    EXPECT_EQ(dedup.status, 1) << dedup.text;
    EXPECT_NE(dedup.text.find(R"("operation": "dedup")"), std::string::npos) << dedup.text;
    EXPECT_NE(dedup.text.find(R"("code": "PST-D001")"), std::string::npos) << dedup.text;
    // The directory of the output is missing as well as the source, and the run still ends in a
    // report of the operation and not in a usage error.
    const CallResult exported =
        run_request(R"({"op":"export","format":"msg","out":"/nonexistent/kelvane/a.zip","input":"/nonexistent/kelvane/s.pst"})");
    EXPECT_EQ(exported.status, 1) << exported.text;
    EXPECT_NE(exported.text.find(R"("operation": "export")"), std::string::npos) << exported.text;
    EXPECT_NE(exported.text.find(R"("code": "PST-T001")"), std::string::npos) << exported.text;
    // The reply is compact JSON, without the spaces of the reports above. The quotes and the line
    // feed in the message come out as the two-character escapes \" and \n, so the reply stays on
    // one line.
    EXPECT_EQ(make_error_reply("PST-U001", "a \"b\"\n"), R"({"error":{"code":"PST-U001","message":"a \"b\"\n"}})");
}

}  // namespace
}  // namespace kelvane
