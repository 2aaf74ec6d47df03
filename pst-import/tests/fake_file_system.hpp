#pragma once
// An ImportFileSystem over files held in memory, with readers that hand out
// short reads and can fail after a given number of bytes.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "kelvane/pst-import/import_file_system.hpp"

namespace kelvane::testing {

class FakeReader final : public InputReader {
public:
    FakeReader(std::string bytes, size_t step, size_t fail_at) : bytes_(std::move(bytes)), step_(step), fail_at_(fail_at) {}
    std::expected<size_t, std::error_code> read(std::span<uint8_t> into) override {
        if (pos_ >= fail_at_) return std::unexpected(std::make_error_code(std::errc::io_error));
        // Short reads of 1, 2, ... step bytes in turn, never past the failure point.
        const size_t want = std::min({into.size(), bytes_.size() - pos_, fail_at_ - pos_, 1 + (turn_++ % step_)});
        std::copy_n(bytes_.data() + pos_, want, into.data());
        pos_ += want;
        return want;
    }

private:
    std::string bytes_;
    size_t step_;
    size_t fail_at_;
    size_t pos_ = 0;
    size_t turn_ = 0;
};

class FakeFileSystem final : public ImportFileSystem {
public:
    std::map<std::string, std::string> files;
    size_t read_step = 8192;               // the largest short read
    size_t fail_at = std::string::npos;    // readers fail once this many bytes were read
    // Called with the path after each read_input_file and open_input_reader
    // has taken the file's bytes: a test may change the files there.
    std::function<void(const std::string&)> after_open;

    std::expected<InputKind, std::error_code> stat_input_path(const std::filesystem::path& path) override {
        if (files.count(path.string())) return InputKind::file;
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    std::expected<std::vector<std::filesystem::path>, std::error_code> list_input_directory(
        const std::filesystem::path&) override {
        return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    }
    std::expected<std::vector<uint8_t>, std::error_code> read_input_file(const std::filesystem::path& path,
                                                                         uint64_t limit) override {
        auto it = files.find(path.string());
        if (it == files.end()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        if (it->second.size() > limit) return std::unexpected(make_import_io_error(ImportIoError::too_large));
        std::vector<uint8_t> bytes(it->second.begin(), it->second.end());
        if (after_open) after_open(path.string());
        return bytes;
    }
    std::expected<std::unique_ptr<InputReader>, std::error_code> open_input_reader(
        const std::filesystem::path& path) override {
        auto it = files.find(path.string());
        if (it == files.end()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
        auto reader = std::make_unique<FakeReader>(it->second, read_step, fail_at);
        if (after_open) after_open(path.string());
        return reader;
    }
};

}  // namespace kelvane::testing
