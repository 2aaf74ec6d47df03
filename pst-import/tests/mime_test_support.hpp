#pragma once
// Small helpers of the import tests: running a reference script, reading a
// file, bytes as the reference scripts write them, UTC date texts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvane::testing {

// Python's email test messages (libpython3.11-testsuite), sorted by name;
// none when they or /usr/bin/python3 are not installed.
inline std::vector<std::filesystem::path> python_email_messages() {
    const std::filesystem::path dir = "/usr/lib/python3.11/test/test_email/data";
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::is_directory(dir) || !std::filesystem::exists("/usr/bin/python3")) return files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("msg_") && name.ends_with(".txt")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The lines a command writes to its standard output (without line ends).
inline std::vector<std::string> run_lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return lines;
    std::string all;
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, got);
    ::pclose(p);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline std::string read_text_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JSON array of byte values (how the reference scripts hand over bytes).
template <typename Json>
std::string json_bytes(const Json& array) {
    std::string out;
    for (const auto& v : array) out.push_back(static_cast<char>(v.template get<int>()));
    return out;
}

// "YYYY-MM-DDTHH:MM:SS" of seconds since 1970 (UTC).
inline std::string iso_utc(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}

}  // namespace kelvane::testing
