#pragma once
// The verdict of one inspection (see inspect.hpp): the file's identity, its
// format, its store and folder tree, the three integrity checks, and the
// warnings and errors found, with the JSON and text renderings of the
// "inspect" command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/version.hpp"

namespace kelvane {

inline constexpr uint32_t kInspectSchemaVersion = 1;
inline constexpr size_t kInspectErrorsKept = 100;

enum class InspectStatus : uint8_t { passed, passed_with_warnings, failed };

// "passed", "passed_with_warnings", "failed".
[[nodiscard]] std::string_view inspect_status_name(InspectStatus status);

// The code of an input that cannot be opened or read at all.
inline constexpr std::string_view kCodeUnreadableInput = "PST-I001";

struct Finding {
    std::string code;     // "PST-" a letter and three digits
    std::string message;  // begins with the code and ": " (a failed folder tree: "folder tree could not be built: ")
};

struct InspectInput {
    std::string path;
    uint64_t size_bytes = 0;  // the size when the file was opened
    std::string sha256;       // 64 lower-case hex digits
};

struct FormatInfo {
    std::string variant = "unicode";
    uint16_t version = 0;         // wVer
    uint16_t client_version = 0;  // wVerClient
    std::string crypt;            // "none", "permute" or "cyclic"
    uint64_t trailing_bytes = 0;  // bytes after ibFileEof
};

struct InspectFolder {
    std::string nid;  // "0x" and the NID in upper-case hex
    std::string name;
    uint64_t items = 0;
    uint64_t unread = 0;
    std::vector<InspectFolder> folders;
};

struct InspectStore {
    std::string name;
    uint64_t folder_count = 0;  // folders below the IPM subtree, at every depth
    uint64_t item_count = 0;    // the sum of their content counts and the top folder's
    std::vector<InspectFolder> folders;
    // The top folder: the IPM subtree folder itself, with the messages filed
    // in it (`folders` empty: its subfolders are the list above).
    InspectFolder top_folder = {};
};

struct IntegrityCheck {
    bool ran = false;
    uint64_t total = 0;
    uint64_t checked = 0;
    uint64_t failed = 0;
};

struct InspectIntegrity {
    IntegrityCheck blocks;
    IntegrityCheck nodes;
    IntegrityCheck allocation_maps;
};

struct InspectReport {
    uint32_t schema_version = kInspectSchemaVersion;
    std::string engine_version = std::string(kEngineVersion);
    std::string operation = "inspect";
    InspectStatus status = InspectStatus::failed;
    std::optional<InspectInput> input;
    std::optional<FormatInfo> format;
    std::optional<InspectStore> store;
    InspectIntegrity integrity;
    std::vector<Finding> warnings;
    std::vector<Finding> errors;  // the first kInspectErrorsKept errors
    uint64_t errors_total = 0;    // every error, listed or not
};

// What made an inspection fall short of "passed", for the messages of the
// operations that need a clean store: the code of the first listed error;
// with no error listed, the first warning as it displays (its code, ": " and
// its text); with neither, the integrity check that counted failures
// ("blocks", "nodes", "allocation maps"). Nothing when none of these is there.
[[nodiscard]] std::optional<std::string> inspection_failure_text(const InspectReport& report);

// The report as a pretty JSON document with a final line feed.
[[nodiscard]] std::string write_inspect_json(const InspectReport& report);

// The JSON objects of the report's parts.
class JsonWriter;
void write_json(JsonWriter& w, const Finding& finding);
void write_json(JsonWriter& w, const InspectInput& input);
void write_json(JsonWriter& w, const FormatInfo& format);
void write_json(JsonWriter& w, const InspectFolder& folder);
void write_json(JsonWriter& w, const InspectStore& store);
// The top folder: {"nid","name","items","unread"}, a folder without "folders".
void write_top_folder_json(JsonWriter& w, const InspectFolder& folder);
void write_json(JsonWriter& w, const IntegrityCheck& check);

// The report as lines for people. Values start in column 13; every text that
// comes from the file or the caller (the path, folder names, messages) is
// shown through escape_display_text, the store name in its quoted form. The
// store's lines: "Store:", then "Top folder:" with the top folder's name and
// items, then the tree.
[[nodiscard]] std::string write_inspect_text(const InspectReport& report);

// Appends one line per folder, indented by 2 * (depth + 6) spaces, then its
// subfolders one level deeper.
void write_folder_tree_text(std::string& out, const std::vector<InspectFolder>& folders, size_t depth);

}  // namespace kelvane
