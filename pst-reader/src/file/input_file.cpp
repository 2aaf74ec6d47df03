/*
 * Opens regular files for reading and serves bounds-checked reads at absolute offsets. The size is
 * taken once at open and kept in InputFile; read_file_exact_at checks each range against that
 * size, not the file's current one.
 */
#include "kelvane/pst-reader/file/input_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

std::expected<InputFile, std::error_code> open_input_file(const std::string& path) {
    int fd;
    do {
        // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the S_ISREG
        // check could reject it.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may change errno, so the fstat error is saved first.
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::error_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category()));
    }
    return InputFile(OwnedFile(fd), static_cast<uint64_t>(st.st_size));
}

InputFile adopt_input_file(OwnedFile file, uint64_t size) { return InputFile(std::move(file), size); }

FormatStatus read_file_exact_at(const InputFile& file, uint64_t offset, std::span<uint8_t> destination) {
    const uint64_t count = destination.size();
    const uint64_t size = file.size();
    auto fail = [&] { return std::unexpected(FormatError::read_out_of_range(offset, count, size)); };
    // Subtracting avoids the overflow that offset + count could have: with size 100 and offset 90,
    // a count of 20 exceeds the 10 left.
    if (offset > size || count > size - offset) return fail();
    if (!read_exact_at(file.fd(), offset, destination.data(), destination.size())) return fail();
    return {};
}

FormatStatus InputFile::read_at(uint64_t offset, std::span<uint8_t> destination) const {
    return read_file_exact_at(*this, offset, destination);
}

ReadSource make_file_source(InputFile file) { return ReadSource::object(std::make_unique<InputFile>(std::move(file))); }

}  // namespace kelvane
