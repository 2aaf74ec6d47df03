#include "kelvane/pst-reader/input_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvane {

namespace {
// One pread delivers at most this much (Linux caps a single transfer there).
constexpr uint64_t kMaxReadChunk = 0x7ffff000;
}  // namespace

InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<InputFile, std::error_code> open_input_file(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::error_code(err, std::generic_category()));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::error_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, std::generic_category()));
    }
    return InputFile(fd, static_cast<uint64_t>(st.st_size));
}

FormatStatus read_file_exact_at(const InputFile& file, uint64_t offset, std::span<uint8_t> destination) {
    const uint64_t count = destination.size();
    const uint64_t size = file.size();
    auto fail = [&] { return std::unexpected(FormatError::read_out_of_range(offset, count, size)); };
    if (offset > size || count > size - offset) return fail();
    uint64_t done = 0;
    while (done < count) {
        const uint64_t want = std::min<uint64_t>(count - done, kMaxReadChunk);
        const ssize_t got = ::pread(file.fd(), destination.data() + done, want, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        if (got == 0) return fail();
        done += static_cast<uint64_t>(got);
    }
    return {};
}

FormatStatus InputFile::read_at(uint64_t offset, std::span<uint8_t> destination) const {
    return read_file_exact_at(*this, offset, destination);
}

ReadSource make_file_source(InputFile file) { return ReadSource::file(std::make_unique<InputFile>(std::move(file))); }

}  // namespace kelvane
