#include "kelvane/pst-import/import_file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-reader/file/owned_file.hpp"

namespace kelvane {
namespace {

const TableErrorCategory<ImportIoError, kImportIoErrorTable>& import_io_table() {
    static const TableErrorCategory<ImportIoError, kImportIoErrorTable> category("import", "import error");
    return category;
}

// The buffer a default second read skips the bytes before its range through.
constexpr uint64_t kRereadSkipBuffer = 65536;
// Files kept open for further pieces of them.
constexpr size_t kRereadFilesKept = 64;

std::error_code os_error(int err) { return {err, std::generic_category()}; }

int open_retrying(int dir, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dir, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The directory that holds the path's last component, and that component.
// A path whose last component is empty, "." or ".." names a directory by
// itself; it is then opened and its component is ".". The directory is one
// the walk has listed (the descriptor it listed through, so that a directory
// swapped for a link after its listing is not followed), or else it is
// opened by its path (links in it followed: they are part of the path the
// caller named).
struct Leaf {
    OwnedFile owned;
    int dir = -1;
    std::string name;
};

// A path's text without trailing slashes (a lone "/" kept).
std::string_view trimmed_path(std::string_view s) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::expected<Leaf, std::error_code> open_leaf(const std::filesystem::path& path,
                                              const std::vector<ListedDirectory>& listed) {
    std::string_view s = trimmed_path(path.native());
    if (s.empty()) return std::unexpected(os_error(ENOENT));
    const size_t slash = s.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view(".") : slash == 0 ? std::string_view("/") : s.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        parent = s;
        name = ".";
    }
    for (const ListedDirectory& d : listed) {
        if (d.path == parent) return Leaf{OwnedFile(), d.fd.fd(), std::string(name)};
    }
    const std::string parent_text(parent);
    OwnedFile fd(open_retrying(AT_FDCWD, parent_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.is_open()) return std::unexpected(last_os_error());
    const int raw = fd.fd();
    return Leaf{std::move(fd), raw, std::string(name)};
}

// The path's own attributes (links not followed).
std::expected<struct stat, std::error_code> stat_leaf(const Leaf& leaf) {
    struct stat st {};
    if (::fstatat(leaf.dir, leaf.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(last_os_error());
    }
    return st;
}

// Opens a regular file for reading, refusing links, FIFOs, devices and
// sockets both before the open and on the opened descriptor.
std::expected<std::pair<OwnedFile, uint64_t>, std::error_code> open_regular(const std::filesystem::path& path,
                                                                           const std::vector<ListedDirectory>& listed) {
    auto leaf = open_leaf(path, listed);
    if (!leaf) return std::unexpected(leaf.error());
    auto st = stat_leaf(*leaf);
    if (!st) return std::unexpected(st.error());
    if (S_ISLNK(st->st_mode)) return std::unexpected(os_error(ELOOP));
    if (!S_ISREG(st->st_mode)) return std::unexpected(make_import_io_error(ImportIoError::not_regular_file));
    OwnedFile fd(open_retrying(leaf->dir, leaf->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.is_open()) return std::unexpected(last_os_error());
    struct stat opened {};
    if (::fstat(fd.fd(), &opened) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(opened.st_mode)) return std::unexpected(make_import_io_error(ImportIoError::not_regular_file));
    return std::pair{std::move(fd), static_cast<uint64_t>(opened.st_size)};
}

// Reads the file from its start, one pread at a time.
class PosixInputReader final : public InputReader {
public:
    explicit PosixInputReader(OwnedFile fd) : fd_(std::move(fd)) {}
    std::expected<size_t, std::error_code> read(std::span<uint8_t> into) override {
        auto got = read_some_at(fd_.fd(), offset_, into.data(), into.size());
        if (got) offset_ += *got;
        return got;
    }

private:
    OwnedFile fd_;
    uint64_t offset_ = 0;
};

}  // namespace

const std::error_category& import_io_category() { return import_io_table(); }

std::error_code make_import_io_error(ImportIoError e) { return import_io_table().code(e); }

std::expected<InputKind, std::error_code> PosixImportFileSystem::stat_input_path(const std::filesystem::path& path) {
    auto entry = stat_input_entry(path);
    if (!entry) return std::unexpected(entry.error());
    return entry->kind;
}

std::expected<InputStat, std::error_code> ImportFileSystem::stat_input_entry(const std::filesystem::path& path) {
    auto kind = stat_input_path(path);
    if (!kind) return std::unexpected(kind.error());
    return InputStat{*kind, std::nullopt};
}

std::expected<InputStat, std::error_code> PosixImportFileSystem::stat_input_entry(const std::filesystem::path& path) {
    auto leaf = open_leaf(path, listed_);
    if (!leaf) return std::unexpected(leaf.error());
    auto st = stat_leaf(*leaf);
    if (!st) return std::unexpected(st.error());
    if (S_ISLNK(st->st_mode)) return InputStat{InputKind::symbolic_link, std::nullopt};
    if (S_ISDIR(st->st_mode)) return InputStat{InputKind::directory, std::nullopt};
    if (!S_ISREG(st->st_mode)) return InputStat{InputKind::file, std::nullopt};
    return InputStat{InputKind::file, static_cast<uint64_t>(st->st_size)};
}

std::expected<std::vector<std::filesystem::path>, std::error_code> PosixImportFileSystem::list_input_directory(
    const std::filesystem::path& path) {
    auto leaf = open_leaf(path, listed_);
    if (!leaf) return std::unexpected(leaf.error());
    OwnedFile fd(open_retrying(leaf->dir, leaf->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.is_open()) return std::unexpected(last_os_error());
    // The directory's entries are reached through this descriptor from now
    // on; the listed directories kept are this one and its ancestors (the
    // walk goes depth first), so at most one descriptor a level is held.
    OwnedFile kept(::fcntl(fd.fd(), F_DUPFD_CLOEXEC, 0));
    if (!kept.is_open()) return std::unexpected(last_os_error());
    const std::string key(trimmed_path(path.native()));
    std::erase_if(listed_, [&key](const ListedDirectory& d) {
        return !(key.size() > d.path.size() && key.starts_with(d.path) &&
                 (key[d.path.size()] == '/' || d.path.back() == '/'));
    });
    listed_.push_back(ListedDirectory{key, std::move(kept)});
    DIR* dir = ::fdopendir(fd.fd());
    if (!dir) return std::unexpected(last_os_error());
    (void)fd.release();  // the stream owns the descriptor now
    std::vector<std::filesystem::path> entries;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) break;  // the end, or an entry that cannot be read: the listing stops there
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(path / std::string(name));
    }
    ::closedir(dir);
    return entries;
}

std::expected<std::vector<uint8_t>, std::error_code> PosixImportFileSystem::read_input_file(
    const std::filesystem::path& path, uint64_t limit) {
    auto opened = open_regular(path, listed_);
    if (!opened) return std::unexpected(opened.error());
    auto& [fd, size] = *opened;
    if (size > limit) return std::unexpected(make_import_io_error(ImportIoError::too_large));
    // One byte beyond the limit tells a file that grew past it.
    const uint64_t cap = limit == UINT64_MAX ? limit : limit + 1;
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(size + 1, cap)));
    size_t total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (bytes.size() >= cap) break;
            bytes.resize(static_cast<size_t>(std::min<uint64_t>(cap, uint64_t{bytes.size()} * 2)));
        }
        auto got = read_some_at(fd.fd(), total, bytes.data() + total, bytes.size() - total);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        total += *got;
    }
    if (total > limit) return std::unexpected(make_import_io_error(ImportIoError::too_large));
    bytes.resize(total);
    return bytes;
}

std::expected<std::unique_ptr<InputReader>, std::error_code> PosixImportFileSystem::open_input_reader(
    const std::filesystem::path& path) {
    auto opened = open_regular(path, listed_);
    if (!opened) return std::unexpected(opened.error());
    return std::make_unique<PosixInputReader>(std::move(opened->first));
}

std::expected<std::vector<uint8_t>, std::error_code> ImportFileSystem::reread_input_range(
    const std::filesystem::path& path, uint64_t offset, uint64_t length) {
    if (length > SIZE_MAX) return std::unexpected(make_import_io_error(ImportIoError::too_large));
    auto reader = open_input_reader(path);
    if (!reader) return std::unexpected(reader.error());
    std::vector<uint8_t> skip(static_cast<size_t>(std::min<uint64_t>(offset, kRereadSkipBuffer)));
    for (uint64_t left = offset; left > 0;) {
        auto got = (*reader)->read(std::span<uint8_t>(skip.data(), static_cast<size_t>(std::min<uint64_t>(left, skip.size()))));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(make_error_code(WriteIoError::unexpected_eof));
        left -= *got;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (size_t total = 0; total < bytes.size();) {
        auto got = (*reader)->read(std::span<uint8_t>(bytes.data() + total, bytes.size() - total));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(make_error_code(WriteIoError::unexpected_eof));
        total += *got;
    }
    return bytes;
}

std::expected<std::vector<uint8_t>, std::error_code> PosixImportFileSystem::reread_input_range(
    const std::filesystem::path& path, uint64_t offset, uint64_t length) {
    if (length > SIZE_MAX) return std::unexpected(make_import_io_error(ImportIoError::too_large));
    std::shared_ptr<OwnedFile> file;
    {
        std::lock_guard lock(reread_mutex_);
        for (const auto& [p, f] : reread_open_) {
            if (p == path.native()) file = f;
        }
    }
    if (!file) {
        OwnedFile fd(open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.is_open()) return std::unexpected(last_os_error());
        struct stat opened {};
        if (::fstat(fd.fd(), &opened) != 0) return std::unexpected(last_os_error());
        if (!S_ISREG(opened.st_mode)) return std::unexpected(make_import_io_error(ImportIoError::not_regular_file));
        file = std::make_shared<OwnedFile>(std::move(fd));
        // A piece of a larger file: more pieces of it are likely to follow.
        const bool piece = offset > 0 || length < static_cast<uint64_t>(opened.st_size);
        std::lock_guard lock(reread_mutex_);
        if (piece && reread_open_.size() < kRereadFilesKept) reread_open_.emplace_back(path.native(), file);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (auto read = read_exact_at(file->fd(), offset, bytes.data(), bytes.size()); !read) {
        return std::unexpected(read.error());
    }
    return bytes;
}

std::string import_path_text(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

}  // namespace kelvane
