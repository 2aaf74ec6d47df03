#pragma once
// The messages of an import plan that keeps where its mail came from instead
// of the mail. Every message is read and parsed once while the plan is
// gathered; what the plan keeps of it is its place (the input file, the
// offset and length of its bytes), the SHA-256 of those bytes, and the digest
// of the values the verification compares. The store builder asks a folder's
// source for a message when it needs it: the bytes are read again, proven
// equal to the first read, and parsed the same way. The first messages of a
// run, up to a budget of input bytes, are kept whole, so that a small import
// reads nothing twice.
//
// A second read that fails or gives other bytes means the input changed
// since it was read: the load fails, and the source remembers which input
// it was, so that the run reports that input as changed rather than the
// builder's failure.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/import_file_system.hpp"
#include "kelvane/pst-import/mbox_split.hpp"
#include "kelvane/pst-import/import_records.hpp"
#include "kelvane/pst-msg/msg_error.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

// The input bytes of messages kept whole before the plan keeps only places.
inline constexpr uint64_t kImportHeldMessageBytes = uint64_t{8} << 20;

// The most messages of an MBOX file read together on the pool (also at most
// 16 MiB of them).
inline constexpr size_t kImportBatchMessages = 1024;

// How an input's bytes are turned into a message: parsed as they are (an
// .eml file), split as an MBOX message (quoted separator lines unquoted)
// first, or converted from a .msg file.
enum class SourcedKind : uint8_t { eml, mbox, msg };

// One message of a folder's source: kept whole, or its place and digests.
struct SourcedMessage {
    uint32_t file = 0;                       // index into ImportMessageFiles
    SourcedKind kind = SourcedKind::eml;
    std::optional<uint64_t> envelope_time;   // an MBOX message's separator date
    uint64_t offset = 0;
    uint64_t length = 0;                     // of the file's bytes read again
    uint64_t parsed_length = 0;              // of the message's bytes as parsed (an MBOX message unquoted, trimmed)
    Sha256Digest raw{};                      // of the bytes as parsed
    Sha256Digest values{};                   // digest_planned_values of the message
    std::shared_ptr<const PlanMessage> held;  // the message itself, when kept
};

// The input files messages are read again from, the settings of the
// gathering, and the first input found changed on a second read. Shared by
// every folder source of one plan; the file system must outlive it.
class ImportMessageFiles {
public:
    ImportMessageFiles(ImportFileSystem& fs, uint64_t held_bytes, OrderedPool* pool,
                       size_t batch_messages = kImportBatchMessages)
        : fs_(fs), held_left_(held_bytes), pool_(pool), batch_messages_(batch_messages < 1 ? 1 : batch_messages) {}

    // A new file, by its path; its index. The paths are kept as their text
    // only (a directory of .eml files adds one a message).
    uint32_t add_file(const std::filesystem::path& path);
    [[nodiscard]] std::filesystem::path path(uint32_t file) const { return files_[file]; }

    // Takes `length` bytes from the budget of messages kept whole; false
    // (nothing taken) once it would be exceeded.
    bool take_held(uint64_t length);

    // The pool messages are parsed on while the plan is gathered (none: on
    // the calling thread).
    [[nodiscard]] OrderedPool* pool() const { return pool_; }
    // The most messages of an MBOX file read together.
    [[nodiscard]] size_t batch_messages() const { return batch_messages_; }

    void set_import_time(uint64_t time) { import_time_ = time; }
    [[nodiscard]] uint64_t import_time() const { return import_time_; }

    // The message again, from its kept copy or from its input; a failed or
    // different second read records the input as changed.
    [[nodiscard]] WriterResult<PlanMessage> load(const SourcedMessage& m) const;

    // The first input found changed on a second read.
    [[nodiscard]] std::optional<std::filesystem::path> changed_input() const;

private:
    ImportFileSystem& fs_;
    std::vector<std::string> files_;  // native path texts
    uint64_t held_left_;
    OrderedPool* pool_;
    size_t batch_messages_;
    uint64_t import_time_ = 0;
    mutable std::mutex mutex_;  // the file system when it cannot read again concurrently, and changed_
    mutable std::optional<uint32_t> changed_;
};

// A folder's messages, in order, each loaded through the shared files.
class ImportMessageSource final : public PlanMessageSource {
public:
    explicit ImportMessageSource(std::shared_ptr<const ImportMessageFiles> files) : files_(std::move(files)) {}

    [[nodiscard]] size_t size() const override { return count_; }
    [[nodiscard]] WriterResult<PlanMessage> load(size_t i) const override { return files_->load(message(i)); }

    [[nodiscard]] SourcedMessage message(size_t i) const;
    void append(SourcedMessage m);
    // Moves every message of `other` after this source's own.
    void append_all(ImportMessageSource& other);

private:
    // A message as the source keeps it: 96 bytes, in chunks of a fixed
    // count, so a folder of millions of messages is never copied whole while
    // it grows. A message kept whole, or one whose offset or lengths do not
    // fit the packed fields, has its range and message in the side list.
    struct Packed {
        Sha256Digest raw;
        Sha256Digest values;
        uint64_t envelope_time;
        uint64_t offset_and_length;  // offset (48 bits), then the low 16 bits of length; or the side index
        uint64_t lengths;            // the high 24 bits of length, then parsed_length (40 bits)
        uint32_t file;
        SourcedKind kind;
        uint8_t flags;
        uint16_t unused;
    };
    struct Side {
        std::shared_ptr<const PlanMessage> held;
        uint64_t offset;
        uint64_t length;
        uint64_t parsed_length;
    };
    static constexpr size_t kChunkMessages = 1024;
    std::shared_ptr<const ImportMessageFiles> files_;
    std::vector<std::unique_ptr<Packed[]>> chunks_;
    std::vector<Side> side_;
    size_t count_ = 0;
};

// The import source of a folder, when its message source is one.
[[nodiscard]] const ImportMessageSource* import_source_of(const PlanFolder& folder);

// How the walk keeps the messages it reads: whole in the folders (no
// sourcing), or through the folders' sources.
struct ImportKeeping {
    std::shared_ptr<ImportMessageFiles> files;  // null: every message held in its folder
};

// One message as the walk read it, before it is placed.
struct ReadImportMessage {
    PlanMessage message;
    std::vector<ImportNote> notes;
    SourcedMessage place;  // file, kind, range and digests; nothing held yet
};

// One message's bytes as the EML reader reads them, with their digests
// (place.kind eml, parsed_length and length the bytes' length; the file and
// offset are the caller's).
[[nodiscard]] std::expected<ReadImportMessage, EmlRefusal> read_import_eml(std::string_view bytes,
                                                                           std::optional<uint64_t> envelope_time);
// A .msg file's bytes converted, with their digests (place.kind msg).
[[nodiscard]] MsgResult<ReadImportMessage> read_import_msg(std::span<const uint8_t> bytes);

// Places a read message into `folder` as the keeping says, with its
// ImportedEntry: held in `folder.messages`, or appended to the folder's
// source (kept whole while the budget lasts).
void place_import_message(const ImportKeeping& keeping, ImportDetails& lists, PlanFolder& folder,
                          std::string_view folder_path, const InputOrigin& origin, ReadImportMessage&& read);

// Moves the messages of `from` after those of `into`, held and sourced.
void append_folder_messages(PlanFolder& into, PlanFolder& from);

// The messages of an MBOX file read a batch at a time (on the keeping's
// pool, when it has one) and placed in file order, each kept as its place in
// the file and its digests, or whole within the keeping's budget. With a
// pool, full batches are read and placed in turn on a thread of the sink's
// own while the file is split further: up to kMboxBatchesAhead of them at
// once, besides the one being filled, so the splitting runs ahead of the
// parsing without holding more than a few batches. `end` waits for every
// one, so the lists and the folder are complete when it returns; a fault of
// the placing thread is thrown from the next `take` or from `end`.
inline constexpr size_t kMboxBatchesAhead = 3;

class SourcedMboxSink final : public MboxMessageSink {
public:
    explicit SourcedMboxSink(const ImportKeeping& keeping) : keeping_(keeping) {}
    ~SourcedMboxSink() override;
    void begin(const MboxImport& file) override;
    void take(MboxMessage&& message, uint64_t index) override;
    void end() override;

private:
    using Batch = std::vector<std::pair<MboxMessage, uint64_t>>;
    void read_and_place(const Batch& batch);
    void hand_on(Batch&& batch);
    void wait_placed();
    void place_queued();
    const ImportKeeping& keeping_;
    std::optional<MboxImport> file_;
    uint32_t file_index_ = 0;
    Batch batch_;
    uint64_t batch_bytes_ = 0;
    // Shared with the placing thread, under mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> queued_;   // full batches not yet placed, oldest first
    std::deque<Batch> placed_;   // placed, to be freed by the splitting thread
    size_t in_flight_ = 0;       // queued or being placed
    bool closing_ = false;
    std::exception_ptr fault_;
    std::thread placer_;         // started with the first full batch
};

}  // namespace kelvane
