#pragma once
// An image sink that writes a new file through the file layer's output file
// (sparse where nothing is written; consecutive writes are combined there).
// For the benchmarks that open generated files from disk (they link the file
// layer of pst-reader; the tests of pst-format do not).
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "kelvane/pst-reader/file/file_commit.hpp"
#include "kelvane/pst-reader/file/output_file.hpp"
#include "pst_image.hpp"

namespace kelvane::testing {

class FileSink final : public ImageSink {
public:
    // A file already at the path is replaced (as a test fixture's output).
    explicit FileSink(const std::string& path) {
        ::unlink(path.c_str());
        auto created = create_output_file(path);
        if (!created) throw std::runtime_error("cannot create " + path + ": " + created.error().message());
        file_.emplace(new_output_file(std::move(*created)));
    }

    void begin(uint64_t length) override { check(set_output_length(*file_, length)); }
    void write(uint64_t offset, std::span<const uint8_t> bytes) override { check(write_output_at(*file_, offset, bytes)); }
    // A second call does nothing.
    void finish() override {
        if (!file_) return;
        auto done = finish_output_file(std::move(*file_));
        file_.reset();
        if (!done) throw std::runtime_error("cannot finish the file: " + done.error().message());
    }

private:
    static void check(const std::expected<void, std::error_code>& done) {
        if (!done) throw std::runtime_error("write failed: " + done.error().message());
    }
    std::optional<OutputFile> file_;
};

}  // namespace kelvane::testing
