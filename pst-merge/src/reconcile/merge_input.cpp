/*
 * Opens one input of a merge and gathers what the merge needs from it. A source holds its bytes as
 * an open file or a memory image and offers both through one reader. Loading inspects the source,
 * opens it as a store, then loads its mailbox and its name map, and the first step that fails
 * makes the input unusable, with its label in the error. Subnode trees the loader reads on the way
 * are collected through a callback.
 */
#include "kelvane/pst-merge/merge_input.hpp"

#include <fmt/format.h>

#include "kelvane/pst-format/messaging/name_to_id_map_reader.hpp"
#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"

namespace kelvane {

// The type is the low five bits of an NID: 0x200024 has type 0x04, a normal message, and gives
// true; 0x8025 has type 0x05, an attachment, and gives false. LoadedSubnodeTrees::take keeps
// entries of these types even when they have no subnodes.
bool is_allocated_type(uint32_t type) {
    switch (type) {
        case nid::kTypeNormalFolder:
        case nid::kTypeSearchFolder:
        case nid::kTypeNormalMessage:
        case 0x06:
        case 0x07:
        case 0x08:  // associated message
        case nid::kTypeHierarchyTable:
        case nid::kTypeContentsTable:
        case nid::kTypeAssociatedContentsTable:
        case nid::kTypeSearchContentsTable:
            return true;
        default:
            return false;
    }
}

std::string_view folder_mode_name(FolderMode mode) { return mode == FolderMode::merge ? "merge" : "separate"; }

std::string_view on_error_name(OnError policy) { return policy == OnError::stop ? "stop" : "skip"; }

class InputSource::MemoryReader final : public ReadAt {
public:
    explicit MemoryReader(std::vector<uint8_t> image) : image_(std::move(image)) {}
    uint64_t len() const override { return image_.size(); }
    bool concurrent_reads() const override { return true; }  // reads only copy out of the image
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        return read_memory_at(image_, offset, destination);
    }
    std::span<const uint8_t> image() const { return image_; }

private:
    std::vector<uint8_t> image_;
};

// Defaulted here, where MemoryReader is a complete type, because destroying the pointer to it
// needs that.
InputSource::InputSource(InputSource&&) noexcept = default;
InputSource& InputSource::operator=(InputSource&&) noexcept = default;
InputSource::~InputSource() = default;

InputSource InputSource::file(InputFile file) {
    InputSource source;
    source.file_ = std::make_unique<InputFile>(std::move(file));
    return source;
}

InputSource InputSource::memory(std::vector<uint8_t> image) {
    InputSource source;
    source.memory_ = std::make_unique<MemoryReader>(std::move(image));
    return source;
}

uint64_t InputSource::size() const { return reader().len(); }

// One of the two pointers is set by the factories; a source that was moved from has neither and
// fails the check. The reader lives on the heap, so the reference stays good when the source is
// moved.
const ReadAt& InputSource::reader() const {
    if (file_) return *file_;
    internal_check(memory_ != nullptr, "input source without bytes");
    return *memory_;
}

FormatResult<std::string> InputSource::hash() const {
    if (file_) return hash_file_sha256(*file_);
    return hash_file_sha256(memory_->image());
}

FormatResult<std::string> InputSource::hash(HashChunkRoom& rooms) const {
    if (file_) return hash_file_sha256(*file_, rooms);
    return hash_file_sha256(memory_->image());
}

// A source that cannot be read again counts as changed.
bool InputSource::unchanged(std::string_view sha256) const {
    if (file_) {
        auto recheck = recheck_source(*file_, sha256);
        return recheck && recheck->unchanged;
    }
    auto again = hash();
    return again && *again == sha256;
}

InspectReport InputSource::inspect(std::string_view label, const ReaderLimits& limits, std::string_view sha256) const {
    if (file_ && !sha256.empty()) return inspect_pst_hashed(label, *file_, std::string(sha256), limits);
    if (file_) return inspect_pst(label, *file_, limits);
    return inspect_pst(label, memory_->image(), limits);
}

HashedInspection InputSource::hash_and_inspect(std::string_view label, const ReaderLimits& limits) const {
    if (file_) return inspect_pst_with_digest(label, *file_, limits);
    // If hashing the image fails, the report stays empty and the error is in `digest`.
    HashedInspection done{InspectReport{}, hash()};
    if (done.digest) done.report = inspect(label, limits, *done.digest);
    return done;
}

void LoadedSubnodeTrees::take(NodeId message, BlockId bid_sub, const SubnodeMap* tree, SubnodePrefetch* read_ahead) {
    if (bid_sub == 0) return;
    // A tree the loader could not hand over leaves the collection incomplete, which the flag
    // records for good.
    if (!tree) {
        complete = false;
        return;
    }
    Top top{bid_sub, {}, {}};
    bool nests = false;
    for (const SubnodeEntry& entry : *tree) {
        // Entries with neither a subtree nor an allocated type are dropped to save memory.
        if (entry.bid_sub == 0 && !is_allocated_type(nid::type_of(entry.nid))) continue;
        top.entries.push_back(entry);
        nests = nests || entry.bid_sub != 0;
    }
    // Such a message gets no record, yet `complete` is untouched: in a complete collection, a
    // missing message has nothing to keep.
    if (top.entries.empty()) return;
    if (nests && read_ahead) {
        for (auto& [bid, map] : *read_ahead) {
            if (bid == bid_sub || !map) continue;
            // The limit covers the nested entries of all messages together. With room for 10 more,
            // a map of 20 ends the loop, even if a smaller one follows.
            if (nested_entries + map->size() > kKeptNestedEntries) break;
            nested_entries += map->size();
            top.nested.emplace_back(bid, std::move(*map));
            // Leaves the slot empty, so that its owner does not take the moved-from map for a real
            // one.
            map.reset();
        }
    }
    tops.insert_or_assign(message, std::move(top));
}

MergeResult<MergeInput> load_merge_input(std::string label, InputSource source, const ReaderLimits& limits,
                                         std::string_view sha256, std::optional<InspectReport> inspected) {
    // Holds `label` by reference, so the label may be moved away only in the final return.
    auto unusable = [&label](std::string problem) { return MergeError::unusable_input(label, std::move(problem)); };
    // The opened file reads through this source, so the source sits on the heap: its address holds
    // when the result is moved.
    auto owned = std::make_unique<InputSource>(std::move(source));

    const InspectReport inspection = inspected ? std::move(*inspected) : owned->inspect(label, limits, sha256);
    if (inspection.status == InspectStatus::failed) {
        // A finding's message begins with its code.
        const std::string first = inspection.errors.empty() ? std::string("unknown") : inspection.errors.front().message;
        return std::unexpected(unusable(fmt::format("fails inspection ({})", first)));
    }
    auto file = open_pst(PstSource(owned->reader()), limits);
    if (!file) return std::unexpected(unusable(file.error().to_string()));
    // Nothing of a merge reads the inputs' subjects: they are not kept.
    MailboxLoadOptions load;
    load.keep_subjects = false;
    LoadedSubnodeTrees trees;
    trees.complete = true;
    // The callback refers to the local `trees`, which is moved out after the loading has ended.
    load.take_subnode_tree = [&trees](NodeId message, BlockId bid_sub, const SubnodeMap* tree,
                                      SubnodePrefetch* read_ahead) { trees.take(message, bid_sub, tree, read_ahead); };
    auto mailbox = load_mailbox(*file, load);
    if (!mailbox) return std::unexpected(unusable(mailbox.error().to_string()));
    auto names = read_name_to_id_map_strict(*file);
    if (!names) return std::unexpected(unusable(fmt::format("name map: {}", names.error().to_string())));
    // Copied now because the mailbox is moved into the result before the store's place in the list
    // is reached.
    MessageStore store = mailbox->store;  // the store the loader opened
    return MergeInput{std::move(label),    std::move(owned),  std::move(*file),   std::move(*mailbox),
                      std::move(*names),   std::move(store), inspection.warnings, std::move(trees)};
}

}  // namespace kelvane
