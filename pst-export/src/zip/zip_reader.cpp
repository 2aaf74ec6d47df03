/*
 * Lists a ZIP archive's entries and reads their data, whole or as a stream, through a ReadAt. Both
 * ways check the local header against the central record first, accept only stored and deflated
 * entries, and compare size and CRC-32 with the record. The stream compares the CRC-32 only once
 * the data is exhausted, so a caller must read until it gets 0 for a buffer that is not empty. The
 * stream keeps a pointer to the ReadAt, which must outlive it.
 */
#include "kelvane/pst-export/zip/zip_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "kelvane/pst-format/result.hpp"
#include "zip/zip_directory.hpp"
#include "zip/zip_inflate.hpp"
#include "zip/zlib_status.hpp"

namespace kelvane {

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

namespace {

ZipError invalid(std::string text) { return ZipError::invalid_data(std::move(text)); }

ZipError method_error(const ZipEntry& entry) {
    return invalid(fmt::format("{}: compression method {}", entry.name, entry.method));
}
ZipError inflate_error(const std::string& name, int status) {
    return invalid(fmt::format("{}: cannot inflate: {}", name, zlib_status_name(status)));
}
ZipError mismatch_error(const std::string& name) { return invalid(fmt::format("{}: size or CRC-32 mismatch", name)); }

bool known_method(uint16_t method) { return method == kZipMethodStored || method == kZipMethodDeflated; }

}  // namespace

std::expected<std::vector<uint8_t>, ZipError> read_archive_bytes(const ReadAt& file, uint64_t offset,
                                                                 uint64_t length) {
    const uint64_t size = file.len();
    // Subtracting avoids the wrap that offset + length could suffer with 64-bit values from an
    // archive: offset 90 and length 20 in 100 bytes gives 20 > 10 and fails. Testing before the
    // allocation also keeps the buffer no larger than the file.
    if (offset > size || length > size - offset) {
        return std::unexpected(invalid(FormatError::read_out_of_range(offset, length, size).to_string()));
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (auto read = file.read_at(offset, bytes); !read) return std::unexpected(invalid(read.error().to_string()));
    return bytes;
}

std::expected<std::vector<ZipEntry>, ZipError> read_zip_archive(const ReadAt& file) {
    KV_TRY_ASSIGN(const ZipDirectoryLocation location, locate_zip_directory(file));
    KV_TRY_ASSIGN(const std::vector<uint8_t> directory, read_archive_bytes(file, location.offset, location.size));
    auto entries = parse_zip_central_directory(directory, location.entry_count);
    if (!entries) return entries;
    for (const ZipEntry& entry : *entries) {
        // One bad local header fails the whole listing. A header that passes was read in full, so
        // data_offset is at most the file length and the subtraction below cannot wrap.
        KV_TRY_ASSIGN(const uint64_t data_offset, check_zip_local_header(file, entry));
        // The data must lie within the file too.
        if (entry.compressed_size > file.len() - data_offset) {
            return std::unexpected(
                invalid(FormatError::read_out_of_range(data_offset, entry.compressed_size, file.len()).to_string()));
        }
    }
    return entries;
}

std::expected<std::vector<uint8_t>, ZipError> read_zip_entry_data(const ReadAt& file, const ZipEntry& entry) {
    // The data comes with its header in one read where the file holds it.
    std::vector<uint8_t> with_header;
    KV_TRY_ASSIGN(const uint64_t data_offset, check_zip_local_header(file, entry, with_header));
    if (!known_method(entry.method)) return std::unexpected(method_error(entry));
    // (An entry of no bytes needs no read: its data offset lies within the
    // file once its header does.)
    auto stored = with_header.size() == entry.compressed_size
                      ? std::expected<std::vector<uint8_t>, ZipError>(std::move(with_header))
                      : read_archive_bytes(file, data_offset, entry.compressed_size);
    if (!stored) return stored;
    std::vector<uint8_t> data;
    if (entry.method == kZipMethodStored) {
        data = std::move(*stored);
    } else {
        // The recorded size is the limit, so an entry that expands further fails here instead of
        // growing the buffer; one that comes out shorter is caught by the size test below.
        auto inflated = inflate_raw_limited(*stored, entry.uncompressed_size);
        if (!inflated) return std::unexpected(inflate_error(entry.name, inflated.error()));
        data = std::move(*inflated);
    }
    // Stored data has its compressed size here, so this also rejects a stored entry whose two
    // recorded sizes differ.
    if (data.size() != entry.uncompressed_size || zip_crc32(data) != entry.crc32) {
        return std::unexpected(mismatch_error(entry.name));
    }
    return data;
}

std::expected<ZipEntryReader, ZipError> open_zip_entry_stream(const ReadAt& file, const ZipEntry& entry) {
    KV_TRY_ASSIGN(const uint64_t data_offset, check_zip_local_header(file, entry));
    if (!known_method(entry.method)) return std::unexpected(method_error(entry));
    ZipEntryReader r;
    if (entry.method == kZipMethodDeflated) {
        int status = Z_OK;
        r.decompressor_ = ZipInflater::create(status);
        if (!r.decompressor_) return std::unexpected(inflate_error(entry.name, status));
    }
    r.source_ = &file;
    r.name_ = entry.name;
    r.next_position_ = data_offset;
    r.compressed_left_ = entry.compressed_size;
    r.expected_size_ = entry.uncompressed_size;
    r.expected_crc_ = entry.crc32;
    r.method_ = entry.method;
    return r;
}

std::expected<size_t, ZipError> read_zip_entry_stream(ZipEntryReader& reader, std::span<uint8_t> buffer) {
    ZipEntryReader& r = reader;
    // A failure is permanent: later calls return the same error, even for an empty buffer.
    if (r.failure_) return std::unexpected(*r.failure_);
    if (r.finished_ || buffer.empty()) return 0;
    // Keeps a copy of the error for later calls and frees the working memory, as the stream cannot
    // resume. Swapping with an empty vector releases the chunk's storage, which clear() would
    // keep.
    auto fail = [&](ZipError error) -> std::expected<size_t, ZipError> {
        r.failure_ = std::make_unique<ZipError>(error);
        r.decompressor_.reset();
        std::vector<uint8_t>().swap(r.chunk_);
        return std::unexpected(std::move(error));
    };
    for (;;) {
        // Refills only once the chunk is used up, since the read overwrites it. The position and
        // remaining count move only after the read succeeds.
        if (r.chunk_used_ == r.chunk_.size() && r.compressed_left_ > 0) {
            const uint64_t n = std::min<uint64_t>(r.compressed_left_, kZipReadChunk);
            r.chunk_.resize(static_cast<size_t>(n));
            if (auto read = r.source_->read_at(r.next_position_, r.chunk_); !read) {
                return fail(invalid(read.error().to_string()));
            }
            r.next_position_ += n;
            r.compressed_left_ -= n;
            r.chunk_used_ = 0;
        }
        const std::span<const uint8_t> input(r.chunk_.data() + r.chunk_used_, r.chunk_.size() - r.chunk_used_);
        size_t produced = 0;
        if (r.method_ == kZipMethodDeflated) {
            if (!r.stream_ended_) {
                // The input may be empty when all compressed bytes have been taken; the call is
                // still needed to fetch output zlib holds back from earlier input.
                const ZipInflater::Step step = r.decompressor_->step(input, buffer);
                r.chunk_used_ += step.consumed;
                produced = step.produced;
                if (step.status == Z_STREAM_END) {
                    r.stream_ended_ = true;
                } else if (step.status != Z_OK && step.status != Z_BUF_ERROR) {
                    return fail(inflate_error(r.name_, step.status));
                } else if (step.consumed == 0 && produced == 0 && !input.empty()) {
                    return fail(inflate_error(r.name_, Z_BUF_ERROR));
                }
            }
        } else {
            produced = std::min(input.size(), buffer.size());
            if (produced > 0) std::memcpy(buffer.data(), input.data(), produced);
            r.chunk_used_ += produced;
        }
        if (produced > 0) {
            // running_crc_ holds the complement of the value zip_crc32 works with, so it is
            // inverted on the way in, on the way out and in the final comparison.
            r.running_crc_ = ~zip_crc32(buffer.first(produced), ~r.running_crc_);
            r.produced_ += produced;
            // Testing after each piece stops an overlong entry early, without waiting for its end.
            if (r.produced_ > r.expected_size_) {
                return fail(invalid(fmt::format("{}: longer than its recorded size", r.name_)));
            }
            // Returns after the first step that yields bytes, so a result shorter than the buffer
            // does not mean the end.
            return produced;
        }
        const bool input_left = r.chunk_used_ < r.chunk_.size() || r.compressed_left_ > 0;
        // Deflate can take input without yielding output yet, which calls for another round. Once
        // its stream has ended, leftover compressed bytes are ignored.
        const bool more = r.method_ == kZipMethodDeflated ? input_left && !r.stream_ended_ : input_left;
        if (more) continue;
        // Reached only when a round produced nothing and no more can come; a stored entry of no
        // bytes gets here on its first call.
        if (r.produced_ != r.expected_size_ || ~r.running_crc_ != r.expected_crc_) return fail(mismatch_error(r.name_));
        r.finished_ = true;
        r.decompressor_.reset();
        std::vector<uint8_t>().swap(r.chunk_);
        return 0;
    }
}

}  // namespace kelvane
