/*
 * Counts the bytes and reads made through descriptors while a ReadTally is alive, in total and per
 * file. tally_read finds the file's slot through the descriptor's remembered pointer, or through
 * fstat and the table on first use, and then adds to atomic counters without a lock. Only adding a
 * file and resetting take the mutex. All of this state is the single g_tally, so one ReadTally may
 * be live at a time.
 */
#include "kelvane/pst-reader/file/read_tally.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <mutex>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

// The files a tally has seen, each under its device and inode, in an
// open-addressed table (a split run reads thousands of parts). A slot is
// taken under the mutex, its device stored before its inode; readers look
// for the inode first. Files past the table's capacity count in the total
// only.
struct FileCount {
    std::atomic<uint64_t> dev{0};
    std::atomic<uint64_t> ino{0};  // 0: free
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> reads{0};
};
constexpr std::size_t kFiles = 16384;  // a power of two
constexpr std::size_t kProbes = 64;
// Descriptors below this have their file's count remembered from their
// first read until they are closed, so that a read costs no fstat.
constexpr std::size_t kDescriptors = 65536;

struct Tally {
    std::atomic<bool> live{false};
    std::atomic<uint64_t> total{0};
    std::array<FileCount, kFiles> files;
    std::array<std::atomic<FileCount*>, kDescriptors> by_descriptor{};
    std::mutex adding;
};

Tally g_tally;

std::size_t slot_of(uint64_t dev, uint64_t ino) {
    // The mask works as a modulo because kFiles is a power of two, and keeps the result within 0
    // to 16383.
    return static_cast<std::size_t>((ino * 0x9E3779B97F4A7C15ull) ^ (dev * 0xC2B2AE3D27D4EB4Full)) & (kFiles - 1);
}

// Lock-free lookup. Inode 0 marks a free slot, so a file with that inode is not looked up or
// stored.
FileCount* find(uint64_t dev, uint64_t ino) {
    if (ino == 0) return nullptr;
    std::size_t at = slot_of(dev, ino);
    // Probing wraps around: after slot 16383 comes slot 0.
    for (std::size_t i = 0; i < kProbes; ++i, at = (at + 1) & (kFiles - 1)) {
        FileCount& f = g_tally.files[at];
        const uint64_t held = f.ino.load(std::memory_order_acquire);
        // Slots are freed only all together in reset, so a free slot proves that the file is not
        // further along.
        if (held == 0) return nullptr;
        if (held == ino && f.dev.load(std::memory_order_relaxed) == dev) return &f;
    }
    return nullptr;
}

FileCount* find_or_add(uint64_t dev, uint64_t ino) {
    if (FileCount* f = find(dev, ino)) return f;
    if (ino == 0) return nullptr;
    const std::lock_guard lock(g_tally.adding);
    std::size_t at = slot_of(dev, ino);
    for (std::size_t i = 0; i < kProbes; ++i, at = (at + 1) & (kFiles - 1)) {
        FileCount& f = g_tally.files[at];
        const uint64_t held = f.ino.load(std::memory_order_relaxed);
        // Another thread may have added the file between the find above and taking the lock;
        // without this second look it could get two slots.
        if (held == ino && f.dev.load(std::memory_order_relaxed) == dev) return &f;
        if (held != 0) continue;
        f.bytes.store(0, std::memory_order_relaxed);
        f.reads.store(0, std::memory_order_relaxed);
        f.dev.store(dev, std::memory_order_relaxed);
        // Stored last with release, paired with the acquire in find: a reader that sees this inode
        // also sees its device and the zeroed counts.
        f.ino.store(ino, std::memory_order_release);
        return &f;
    }
    return nullptr;
}

}  // namespace

void tally_read(int fd, uint64_t count) {
    if (!g_tally.live.load(std::memory_order_relaxed) || count == 0) return;
    // Added before the file is looked up, so bytes still reach the total when fstat fails or no
    // slot is found. Empty reads at the end of a file count nowhere.
    g_tally.total.fetch_add(count, std::memory_order_relaxed);
    const bool remembered = fd >= 0 && static_cast<std::size_t>(fd) < kDescriptors;
    FileCount* f = remembered ? g_tally.by_descriptor[static_cast<std::size_t>(fd)].load(std::memory_order_acquire) : nullptr;
    if (!f) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        f = find_or_add(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
        if (!f) return;
        if (remembered) g_tally.by_descriptor[static_cast<std::size_t>(fd)].store(f, std::memory_order_release);
    }
    f->bytes.fetch_add(count, std::memory_order_relaxed);
    f->reads.fetch_add(1, std::memory_order_relaxed);
}

void tally_forget(int fd) {
    // With no tally live, old pointers may stay behind; the next ReadTally clears them in its
    // reset.
    if (!g_tally.live.load(std::memory_order_relaxed)) return;
    if (fd >= 0 && static_cast<std::size_t>(fd) < kDescriptors) {
        g_tally.by_descriptor[static_cast<std::size_t>(fd)].store(nullptr, std::memory_order_release);
    }
}

ReadTally::ReadTally() {
    internal_check(!g_tally.live.load(), "a second read tally");
    // Must precede going live, so that no read is counted through a slot or descriptor pointer
    // left from an earlier tally.
    reset();
    g_tally.live.store(true);
}

ReadTally::~ReadTally() { g_tally.live.store(false); }

void ReadTally::reset() {
    const std::lock_guard lock(g_tally.adding);
    // Only the inode is cleared here; find_or_add zeroes the counts when the slot is taken again.
    for (FileCount& f : g_tally.files) f.ino.store(0, std::memory_order_relaxed);
    // A pointer kept across the reset would credit reads to a slot that another file may have
    // taken since.
    for (std::atomic<FileCount*>& d : g_tally.by_descriptor) d.store(nullptr, std::memory_order_relaxed);
    g_tally.total.store(0, std::memory_order_relaxed);
}

namespace {

const FileCount* count_of(const std::string& path) {
    struct stat st {};
    // stat follows links, so every path to the same inode gives the same count. A path that cannot
    // be looked up, or a file not in the table, reads as 0 in the callers below.
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    return find(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

}  // namespace

uint64_t ReadTally::bytes_of(const std::string& path) const {
    const FileCount* f = count_of(path);
    return f ? f->bytes.load(std::memory_order_relaxed) : 0;
}

uint64_t ReadTally::reads_of(const std::string& path) const {
    const FileCount* f = count_of(path);
    return f ? f->reads.load(std::memory_order_relaxed) : 0;
}

uint64_t ReadTally::total() const { return g_tally.total.load(std::memory_order_relaxed); }

}  // namespace kelvane
