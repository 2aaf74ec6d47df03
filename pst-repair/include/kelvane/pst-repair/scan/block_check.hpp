#pragma once
// The damage scan's check of every block, taken from the chunks a hash of the
// file reads: while the hash reads the file chunk after chunk, a thread of
// its own checks each block whose slot the chunks read so far hold, from
// those bytes, so the file is read once for both and the checks cost about
// what the hash costs beside them. The checks are those of check_block, with
// the same first error for each block; a block the hash did not hand over
// (after a failed read, or one whose block map entry another entry of the
// same BID hides) is left to the scan, which checks it by reading it.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"

namespace kelvane {

// What a damage scan takes over of a check of its file's blocks made before
// it over the same bytes: for each block of the block map, whether it was
// checked and, if it failed, its first error. The scan checks the others
// itself.
class CheckedBlocks {
public:
    virtual ~CheckedBlocks() = default;
    [[nodiscard]] virtual bool checked(std::size_t i) const = 0;
    [[nodiscard]] virtual const FormatError* error(std::size_t i) const = 0;
};

// Every block checked and sound: the blocks of a file whose inspection
// passed over the same bytes (its block check, the same checks, found no
// block that fails them).
class SoundBlocks final : public CheckedBlocks {
public:
    [[nodiscard]] bool checked(std::size_t) const override { return true; }
    [[nodiscard]] const FormatError* error(std::size_t) const override { return nullptr; }
};

class BlockCheckBesideHash final : public HashChunkRoom, public CheckedBlocks {
public:
    // `file` stays where it is and unchanged while the checks run.
    explicit BlockCheckBesideHash(const PstFile& file);
    ~BlockCheckBesideHash() override;
    BlockCheckBesideHash(const BlockCheckBesideHash&) = delete;
    BlockCheckBesideHash& operator=(const BlockCheckBesideHash&) = delete;

    // The hash's side (on the hash's thread).
    std::span<uint8_t> room(uint64_t offset, uint64_t n) override;
    void filled(uint64_t offset, bool ok) override;

    // Once the hash is over: waits for the checks of every chunk it handed
    // over (a fault of the checking thread is rethrown here).
    void finish();

    // After finish(): whether block i of the block map was checked here, and
    // its error if it failed.
    [[nodiscard]] bool checked(std::size_t i) const override { return i < checked_.size() && checked_[i]; }
    [[nodiscard]] const FormatError* error(std::size_t i) const override;

private:
    static constexpr uint64_t kSlots = 3;  // the chunk being read, the one checked and the one before it
    struct Chunk {
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t offset = 0;
        uint64_t size = 0;
    };
    void check_chunks();
    void check_chunk(uint64_t c);

    const PstFile& file_;
    std::vector<uint32_t> order_;  // block map indices by ascending offset
    std::size_t next_ = 0;         // the first of order_ not yet checked or passed
    Chunk chunks_[kSlots];
    std::vector<bool> checked_;
    std::map<std::size_t, FormatError> errors_;
    std::vector<uint8_t> joined_;  // a slot that crosses two chunks
    std::vector<uint8_t> buffer_;

    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t handed_ = 0;   // chunks read and handed over, in order
    uint64_t done_ = 0;     // chunks checked
    bool ended_ = false;    // the hash hands over nothing more
    bool stopped_ = false;  // the checking thread has ended
    std::exception_ptr fault_;
    std::thread thread_;  // last: started once everything above is set up
};

}  // namespace kelvane
