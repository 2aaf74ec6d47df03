#include "kelvane/pst-reader/file/read_tally.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <mutex>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {
namespace {

// The files a tally has seen, each under its device and inode; a run reads
// a handful, so a small table searched in order is enough. Files past the
// table's end count in the total only.
struct FileCount {
    std::atomic<uint64_t> dev{0};
    std::atomic<uint64_t> ino{0};
    std::atomic<uint64_t> bytes{0};
};
constexpr std::size_t kFiles = 256;

struct Tally {
    std::atomic<bool> live{false};
    std::atomic<uint64_t> total{0};
    std::atomic<std::size_t> used{0};
    std::array<FileCount, kFiles> files;
    std::mutex adding;
};

Tally g_tally;

FileCount* find(uint64_t dev, uint64_t ino) {
    const std::size_t used = g_tally.used.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < used; ++i) {
        FileCount& f = g_tally.files[i];
        if (f.dev.load(std::memory_order_relaxed) == dev && f.ino.load(std::memory_order_relaxed) == ino) return &f;
    }
    return nullptr;
}

FileCount* find_or_add(uint64_t dev, uint64_t ino) {
    if (FileCount* f = find(dev, ino)) return f;
    const std::lock_guard lock(g_tally.adding);
    if (FileCount* f = find(dev, ino)) return f;
    const std::size_t used = g_tally.used.load(std::memory_order_relaxed);
    if (used == kFiles) return nullptr;
    FileCount& f = g_tally.files[used];
    f.dev.store(dev, std::memory_order_relaxed);
    f.ino.store(ino, std::memory_order_relaxed);
    f.bytes.store(0, std::memory_order_relaxed);
    g_tally.used.store(used + 1, std::memory_order_release);
    return &f;
}

}  // namespace

void tally_read(int fd, uint64_t count) {
    if (!g_tally.live.load(std::memory_order_relaxed) || count == 0) return;
    g_tally.total.fetch_add(count, std::memory_order_relaxed);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (FileCount* f = find_or_add(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)))
        f->bytes.fetch_add(count, std::memory_order_relaxed);
}

ReadTally::ReadTally() {
    internal_check(!g_tally.live.load(), "a second read tally");
    reset();
    g_tally.live.store(true);
}

ReadTally::~ReadTally() { g_tally.live.store(false); }

void ReadTally::reset() {
    const std::lock_guard lock(g_tally.adding);
    g_tally.used.store(0, std::memory_order_release);
    g_tally.total.store(0, std::memory_order_relaxed);
}

uint64_t ReadTally::bytes_of(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    const FileCount* f = find(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    return f ? f->bytes.load(std::memory_order_relaxed) : 0;
}

uint64_t ReadTally::total() const { return g_tally.total.load(std::memory_order_relaxed); }

}  // namespace kelvane
