#pragma once
// A count of the bytes read from each file and of the reads that fetched
// them, for measuring how often a run reads its sources and its output, and
// in how many system calls: while a ReadTally is alive, every read that goes
// through read_some_at (input files, output files read back, the writer's
// own reads) is added to the file it read, named by its device and inode, so a ".partial" file committed under its final name (a hard link)
// is still the same file. Without a tally a read costs one relaxed load;
// with one, a descriptor's file is looked up at its first read and
// remembered until the descriptor is closed through OwnedFile.
//
// One tally at a time per process; it counts every thread's reads, of up
// to 16384 files (others count in the total only).
#include <cstdint>
#include <string>

namespace kelvane {

class ReadTally {
public:
    ReadTally();  // starts counting from zero
    ~ReadTally();  // stops counting
    ReadTally(const ReadTally&) = delete;
    ReadTally& operator=(const ReadTally&) = delete;

    // Bytes read so far from the file now at `path` (0 when it cannot be
    // looked up or was not read).
    [[nodiscard]] uint64_t bytes_of(const std::string& path) const;
    // The reads (pread calls that delivered bytes) of those bytes.
    [[nodiscard]] uint64_t reads_of(const std::string& path) const;
    // Bytes read so far from every file.
    [[nodiscard]] uint64_t total() const;
    // Starts again from zero.
    void reset();
};

// Adds one read of `count` bytes from the open descriptor `fd` to the live
// tally (a read of none, at the end of a file, counts nothing).
void tally_read(int fd, uint64_t count);
// The descriptor `fd` is about to be closed: its file is looked up again at
// its next read.
void tally_forget(int fd);

}  // namespace kelvane
