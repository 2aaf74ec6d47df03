#pragma once
// The independent ZIP readers run over one archive file: unzip -t must pass,
// and zipinfo -v, Python's zipfile (after testzip) and bsdtar (reading the
// archive from standard input, so only from its local headers) must each
// list exactly the expected names and uncompressed sizes, in order. The data
// tests of unzip and zipfile may be kept to the entries whose names match a
// pattern.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "external_tools.hpp"
#include "kelvane/pst-export/zip/zip_entry.hpp"

// Fails in CI, skips elsewhere, when a ZIP reader is missing.
#define KV_REQUIRE_ZIP_TOOLS()                                                                              \
    do {                                                                                                    \
        const bool tools = ::kelvane::testing::have_command("unzip") &&                                     \
                           ::kelvane::testing::have_command("zipinfo") &&                                   \
                           ::kelvane::testing::have_command("bsdtar") &&                                    \
                           ::kelvane::testing::have_command("/usr/bin/python3");                            \
        if (!tools && ::kelvane::testing::in_ci()) FAIL() << "unzip, zipinfo, bsdtar or python3 missing";   \
        if (!tools) GTEST_SKIP() << "unzip, zipinfo, bsdtar or python3 missing";                           \
    } while (0)

namespace kelvane::testing {

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs `command` under /bin/sh in a UTF-8 locale; its standard output.
inline CommandResult run_command(const std::string& command) {
    CommandResult r;
    const std::string full = "LC_ALL=C.UTF-8 " + command;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) return r;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

using Listing = std::vector<std::pair<std::string, uint64_t>>;

inline Listing listing_of(const std::vector<ZipEntry>& entries) {
    Listing out;
    for (const ZipEntry& e : entries) out.emplace_back(e.name, e.uncompressed_size);
    return out;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// unzip -t: "    testing: NAME   OK" per entry (names only).
inline std::vector<std::string> parse_unzip_test(const std::string& text) {
    std::vector<std::string> out;
    const std::string key = "    testing: ";
    for (const std::string& line : lines_of(text)) {
        if (!line.starts_with(key) || !line.ends_with("OK")) continue;
        std::string name = line.substr(key.size(), line.size() - key.size() - 2);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        out.push_back(name);
    }
    return out;
}

// zipinfo -v: "Central directory entry #n:", a rule, then the name indented
// by two blanks (after a note on bytes before the header where the previous
// entry's local header was longer than its central one); later
// "uncompressed size: N bytes".
inline Listing parse_zipinfo(const std::string& text) {
    Listing out;
    const auto lines = lines_of(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("Central directory entry #")) {
            size_t j = i + 2;
            while (j < lines.size() && (lines[j].empty() || lines[j].starts_with("  There are an extra "))) ++j;
            if (j < lines.size()) out.emplace_back(lines[j].substr(std::min<size_t>(2, lines[j].size())), UINT64_MAX);
        }
        const std::string key = "  uncompressed size:";
        if (lines[i].starts_with(key) && !out.empty()) {
            out.back().second = std::stoull(lines[i].substr(key.size()));
        }
    }
    return out;
}

// bsdtar -tv: mode, links, owner, group, size, month, day, time or year,
// then the name.
inline Listing parse_bsdtar(const std::string& text) {
    Listing out;
    for (const std::string& line : lines_of(text)) {
        size_t pos = 0;
        std::string size;
        for (int field = 0; field < 8; ++field) {
            while (pos < line.size() && line[pos] == ' ') ++pos;
            const size_t start = pos;
            while (pos < line.size() && line[pos] != ' ') ++pos;
            if (field == 4) size = line.substr(start, pos - start);
        }
        if (pos + 1 > line.size() || size.empty()) continue;
        out.emplace_back(line.substr(pos + 1), std::stoull(size));
    }
    return out;
}

// zipfile: testzip (or a read of each entry whose name matches the pattern
// given as a second argument), then one "size<TAB>name" line per entry.
inline constexpr const char* kPythonZipLister =
    "import fnmatch, sys, zipfile\n"
    "z = zipfile.ZipFile(sys.argv[1])\n"
    "if len(sys.argv) > 2:\n"
    "    for i in z.infolist():\n"
    "        if fnmatch.fnmatchcase(i.filename, sys.argv[2]):\n"
    "            z.read(i)\n"
    "else:\n"
    "    bad = z.testzip()\n"
    "    if bad is not None:\n"
    "        sys.exit('testzip: ' + bad)\n"
    "for i in z.infolist():\n"
    "    sys.stdout.buffer.write(b'%d\\t' % i.file_size + i.filename.encode('utf-8') + b'\\n')\n";

inline Listing parse_python(const std::string& text) {
    Listing out;
    for (const std::string& line : lines_of(text)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        out.emplace_back(line.substr(tab + 1), std::stoull(line.substr(0, tab)));
    }
    return out;
}

// `tested`: the shell pattern of the names whose data unzip and zipfile
// read; empty for every entry.
inline void expect_readers_agree(const std::string& path, const std::vector<ZipEntry>& entries,
                                 const std::string& tested = "") {
    const Listing expected = listing_of(entries);
    const std::string q = shell_quoted(path);
    const std::string pattern = tested.empty() ? "" : " " + shell_quoted(tested);
    const bool empty = entries.empty();

    const CommandResult unzip = run_command("unzip -t " + q + pattern + " 2>&1");
    if (empty) {
        EXPECT_NE(unzip.output.find("zipfile is empty"), std::string::npos) << unzip.output;
    } else {
        EXPECT_EQ(unzip.status, 0) << unzip.output.substr(0, 4000);
        EXPECT_NE(unzip.output.find(tested.empty() ? "No errors detected in compressed data" : "No errors detected in "),
                  std::string::npos);
    }
    std::vector<std::string> names;
    for (const auto& [name, size] : expected)
        if (tested.empty() || ::fnmatch(tested.c_str(), name.c_str(), 0) == 0) names.push_back(name);
    EXPECT_EQ(parse_unzip_test(unzip.output), names) << "unzip -t";

    const CommandResult zipinfo = run_command("zipinfo -v " + q + " 2>&1");
    EXPECT_EQ(zipinfo.status, empty ? 1 : 0) << zipinfo.output.substr(0, 4000);
    EXPECT_EQ(zipinfo.output.find("warning"), std::string::npos) << "zipinfo warns";
    EXPECT_EQ(parse_zipinfo(zipinfo.output), expected) << "zipinfo -v";

    const CommandResult python =
        run_command("/usr/bin/python3 -c " + shell_quoted(kPythonZipLister) + " " + q + pattern + " 2>&1");
    EXPECT_EQ(python.status, 0) << python.output.substr(0, 4000);
    EXPECT_EQ(parse_python(python.output), expected) << "zipfile";

    const CommandResult bsdtar = run_command("bsdtar -tvf - < " + q + " 2>&1");
    EXPECT_EQ(bsdtar.status, 0) << bsdtar.output.substr(0, 4000);
    EXPECT_EQ(parse_bsdtar(bsdtar.output), expected) << "bsdtar (streaming)";
}

}  // namespace kelvane::testing
