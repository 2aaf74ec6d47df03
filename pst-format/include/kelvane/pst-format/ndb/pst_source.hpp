#pragma once
// The byte source of an opened file, either owned by it or only referred to.
//
// Owned: a ReadSource (an input file, a memory image or any ReadAt object) or
// a memory image handed over by value; released with the holder.
// Borrowed: a ReadSource, a ReadAt object (an InputFile, say) or a memory
// image that the opener keeps alive and unchanged for the holder's whole life.
//
// Over an object that prefers large reads (ReadAt::read_ahead), small reads
// are kept in windows, and a small read that continues one (it starts at most
// 4 KiB past its end) is served from a window read ahead of it in one call:
// twice as far as the window served since it was last filled (at least
// 4 KiB, at most 256 KiB), so reads going on forward through the file double
// their reads, and a thread that takes only some of the blocks of a stretch
// (others take the rest) reads little more than it takes. A read after a
// jump reads only its own bytes, so scattered reads cost what they ask for
// and no window reads far past what is used. Of the bytes a fill needs,
// those a window holds already at the start or the end of them are taken
// from it and only the rest is read (in one read still): reads that
// overlap what was read before do not read it again. Each thread has eight windows
// of its own (so threads may read one file at once, and reads that
// alternate between places of a file, a message's own blocks and blocks it
// shares with others, keep a window at each); a miss refills the window it
// continues, else the one used longest ago. A thread keeps its windows (each
// as large as the largest fill it took, at most 2 MiB in all) until it ends; a holder's windows are never used by another
// holder. A request no window can serve,
// or a window that cannot be filled, goes to the object itself, so every
// failure is the object's own for that very request.
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "kelvane/pst-format/byte_source.hpp"
#include "kelvane/pst-format/read_buffer.hpp"

namespace kelvane {

class PstSource {
public:
    enum class Mode : uint8_t { Owned, BorrowedSource, BorrowedObject, BorrowedImage };

    // Owned.
    PstSource(ReadSource&& source);           // NOLINT: implicit by design
    PstSource(std::vector<uint8_t>&& image);  // NOLINT
    // Borrowed.
    PstSource(const ReadSource& source);                 // NOLINT
    PstSource(const ReadAt& object);                     // NOLINT
    PstSource(std::span<const uint8_t> image);           // NOLINT
    PstSource(const std::vector<uint8_t>& image);        // NOLINT
    // A temporary ReadAt object cannot be borrowed: hand it over inside a
    // ReadSource instead.
    template <class T>
        requires(std::derived_from<std::remove_cvref_t<T>, ReadAt> && !std::is_lvalue_reference_v<T>)
    PstSource(T&&) = delete;

    // A moved-from holder is an empty borrowed image.
    PstSource(PstSource&& other) noexcept;
    PstSource& operator=(PstSource&& other) noexcept;
    PstSource(const PstSource&) = delete;
    PstSource& operator=(const PstSource&) = delete;
    ~PstSource();

    // Another holder of the same bytes, borrowed (this holder and its source
    // outlive it), that shares this holder's read-ahead windows: a second
    // opened file over the same source reads what the first one's reads on
    // this thread have just brought in without reading it again.
    [[nodiscard]] PstSource sharing_windows() const;

    Mode mode() const { return mode_; }
    bool owns_source() const { return mode_ == Mode::Owned; }

    uint64_t len() const;
    [[nodiscard]] FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const;
    // The bytes at [offset, offset + n) without copying them where they are
    // held already: a view into the memory image, or into the calling
    // thread's window that holds them (filled now if need be), valid until
    // the thread's next read through any holder. Otherwise they are read into
    // `fallback` (resized to n) and the view is of it. Failures are those of
    // read_at.
    [[nodiscard]] FormatResult<std::span<const uint8_t>> view_at(uint64_t offset, uint64_t n,
                                                                 std::vector<uint8_t>& fallback) const;
    // The same, with a fallback that is not cleared before the read lands in
    // it: the view is of `fallback` only once the read delivered all n bytes.
    // The fallback grows to n, so n is a size the caller has bounded.
    [[nodiscard]] FormatResult<std::span<const uint8_t>> view_at(uint64_t offset, uint64_t n,
                                                                 ReadBuffer& fallback) const;
    // Reads [offset, offset + n) ahead into one of the calling thread's
    // windows, for reads that will take it soon (the blocks of one node that
    // lie together): nothing happens unless the source prefers large reads,
    // n is at most 256 KiB and no window holds all the bytes yet; of those a
    // window holds at their start or end only the rest is read (a window
    // that holds nothing else is grown in place). A read that
    // fails leaves no window: the reads that follow go to the source, each
    // with its own failure.
    void read_ahead_at(uint64_t offset, uint64_t n) const;
    // The whole image when the source is a memory image (owned or borrowed);
    // empty otherwise.
    std::span<const uint8_t> memory_image() const;
    // True when reads may come from several threads at once: memory images,
    // and objects that say so (ReadAt::concurrent_reads).
    bool concurrent_reads() const;

private:
    [[nodiscard]] FormatStatus read_direct(uint64_t offset, std::span<uint8_t> destination) const;
    bool read_ahead() const;
    // The calling thread's window bytes at `offset` when a window holds (or
    // can be filled with) all n; null when the read must go to the source.
    const uint8_t* window_for(uint64_t offset, uint64_t n) const;

    Mode mode_ = Mode::BorrowedImage;
    std::unique_ptr<ReadSource> owned_;  // Owned; the pointer keeps its address across moves
    const ReadSource* source_ = nullptr;  // Owned and BorrowedSource
    const ReadAt* object_ = nullptr;      // BorrowedObject
    std::span<const uint8_t> image_;      // BorrowedImage
    uint64_t serial_ = 0;                 // names this holder's windows; 0 for none
};

// Forgets the calling thread's read-ahead windows, so that the next read of
// any holder goes to its object: for a request that must see the file as it
// is now rather than as an earlier request of this thread read it, or a run
// that leaves the thread's windows to what comes after it (the forgotten
// windows are the first to be filled again).
void drop_read_window();

}  // namespace kelvane
