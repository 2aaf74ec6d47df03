#pragma once
// The options of a merge and its inputs: each input's bytes (a file opened
// read-only, or a store image held in memory), its hash, and the loaded
// input that the builder, the node source and reconciliation read from.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/messaging/name_to_id_map.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/ndb/subnode_map.hpp"
#include "kelvane/pst-format/ndb/subnode_prefetch.hpp"
#include "kelvane/pst-merge/merge_error.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/report/inspect_report.hpp"
#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane {

// How the folders of later inputs join the base's tree.
enum class FolderMode : uint8_t {
    merge = 0,     // matched into the base's tree by role or name
    separate = 1,  // each later input under a new top folder of its own
};

// What an input that cannot be loaded does to the run.
enum class OnError : uint8_t {
    stop = 0,  // fails the merge
    skip = 1,  // left out with a warning
};

[[nodiscard]] std::string_view folder_mode_name(FolderMode mode);  // "merge", "separate"
[[nodiscard]] std::string_view on_error_name(OnError policy);      // "stop", "skip"

struct MergeOptions {
    std::optional<std::string> store_name;  // absent: the base's display name stays
    ReaderLimits limits = standard_reader_limits();
    FolderMode folders = FolderMode::merge;
    OnError on_error = OnError::stop;
    bool dry_run = false;
};

// The bytes of one input, at a fixed address for as long as it lives: the
// opened file that reads it, and every report about it, refer to it.
class InputSource {
public:
    static InputSource file(InputFile file);
    static InputSource memory(std::vector<uint8_t> image);

    InputSource(InputSource&&) noexcept;
    InputSource& operator=(InputSource&&) noexcept;
    ~InputSource();

    bool is_file() const { return file_ != nullptr; }
    uint64_t size() const;
    // The bytes, for the readers; borrowed from this source.
    const ReadAt& reader() const;

    // SHA-256 of all its bytes, as 64 lower-case hex digits.
    [[nodiscard]] FormatResult<std::string> hash() const;
    // The same, a file's chunks read into the rooms `rooms` lends (for a
    // reader that takes the bytes as they go by, file_hash.hpp); a memory
    // image is hashed where it is.
    [[nodiscard]] FormatResult<std::string> hash(HashChunkRoom& rooms) const;
    // True when its bytes still hash to `sha256` and a file still has the
    // size it had when it was opened.
    [[nodiscard]] bool unchanged(std::string_view sha256) const;
    // The inspection of these bytes, reported under `label`; a file whose
    // SHA-256 the run has just taken (`sha256`) is not hashed again.
    [[nodiscard]] InspectReport inspect(std::string_view label, const ReaderLimits& limits,
                                        std::string_view sha256 = {}) const;
    // The hash and the inspection in one go: a file is hashed beside the
    // checks (see inspect_pst_with_digest), so the two cost the longer of
    // them; a failed hash is the digest's failure as the hash gave it.
    [[nodiscard]] HashedInspection hash_and_inspect(std::string_view label, const ReaderLimits& limits) const;

private:
    InputSource() = default;
    class MemoryReader;
    std::unique_ptr<InputFile> file_;
    std::unique_ptr<MemoryReader> memory_;
};

// One input as merge_inputs receives it.
struct LabeledInput {
    std::string label;  // the path as passed, as text
    InputSource source;
    // The source's SHA-256 when the caller has just taken it (convert, for
    // its record key): the run does not hash the source again before it
    // loads it.
    std::string sha256 = {};
    // With that hash, the inspection taken beside it (convert): the run does
    // not inspect the source again.
    std::optional<InspectReport> inspection = std::nullopt;
};

// An input's hash, kept from before it is loaded to the end of the run.
struct HashedInput {
    std::string sha256;
    std::string label;
};

// True for the NID types the builder hands out to new nodes: messages,
// folders and a folder's companions.
[[nodiscard]] bool is_allocated_type(uint32_t type);

// What the mailbox load handed over of the subnode trees of an input's
// messages, for the builder's reservation of the NIDs that the messages
// carry in their subnode trees: of each message's top tree, the entries of
// an allocated type or with a subnode tree of their own, in the tree's
// order (what the reservation takes of it), kept only for the messages
// that have any, with the maps of the trees below it that the load's
// workers read ahead (up to kKeptNestedEntries entries for the input; the
// trees past them are read again). Complete only when the load handed over
// the tree of every message it read; otherwise the reservation reads every
// tree itself.
struct LoadedSubnodeTrees {
    static constexpr uint64_t kKeptNestedEntries = uint64_t{1} << 20;
    struct Top {
        BlockId bid_sub = 0;
        std::vector<SubnodeEntry> entries;
        std::vector<std::pair<BlockId, SubnodeMap>> nested;
    };
    bool complete = false;
    std::unordered_map<NodeId, Top> tops;
    uint64_t nested_entries = 0;  // entries of the nested maps kept

    // Takes what the reservation needs of `message`'s top tree (`tree`, the
    // map of the tree under `bid_sub`; null when the reader could not hand
    // it over, which leaves the trees incomplete), with the maps of the
    // trees below it from `read_ahead` (moved out of it) while the kept
    // nested entries allow. Called for the messages in the order they are
    // read.
    void take(NodeId message, BlockId bid_sub, const SubnodeMap* tree, SubnodePrefetch* read_ahead);
};

// One loaded, usable input. Its opened file reads from its source, so the
// record stays where it was made (the inputs of a run live in one list that
// is not grown after loading ends).
struct MergeInput {
    std::string label;
    std::unique_ptr<InputSource> source;
    PstFile file;
    Mailbox mailbox;
    NameToIdMap names;
    MessageStore store;
    // What the inspection warned of (an input with warnings only is loaded);
    // the run reports each one.
    std::vector<Finding> inspection_warnings;
    LoadedSubnodeTrees subnode_trees;
};

// Inspects, opens, loads the mailbox, reads the name-to-ID map and opens the
// message store, in that order. Every failure is UnusableInput with the label
// and the failing step's problem: "fails inspection ({})" with the first
// listed error as it displays, its code first (or "unknown"), the reading
// error's text, the loader's text, "name map: {}". `sha256`, when given, is
// the hash the run has just taken of the source (see InputSource::inspect);
// `inspected`, when given, the inspection taken with it, which stands for
// the first step.
[[nodiscard]] MergeResult<MergeInput> load_merge_input(std::string label, InputSource source,
                                                       const ReaderLimits& limits, std::string_view sha256 = {},
                                                       std::optional<InspectReport> inspected = std::nullopt);

}  // namespace kelvane
