#include "zip/zip_deflate.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <limits>

#include "zip/zlib_status.hpp"

namespace kelvane {

namespace {

constexpr int kLevel = 6;
constexpr int kRawWindowBits = -15;
constexpr int kMemLevel = 8;
// zlib counts in 32-bit units; larger ranges are fed in pieces of this size.
constexpr size_t kMaxPiece = size_t{1} << 30;

int init_raw(z_stream& z) {
    z = z_stream{};
    return deflateInit2(&z, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
}

// The one-shot compressor of a thread, kept from entry to entry: a reset
// stream compresses exactly as a fresh one, without allocating its window and
// hash tables (about 260 KiB) again for every entry.
class ThreadRawDeflate {
public:
    ThreadRawDeflate() = default;
    ThreadRawDeflate(const ThreadRawDeflate&) = delete;
    ThreadRawDeflate& operator=(const ThreadRawDeflate&) = delete;
    ~ThreadRawDeflate() { drop(); }

    // The stream ready for a new entry, or zlib's status.
    std::expected<z_stream*, int> begin() {
        if (ready_ && deflateReset(&z_) == Z_OK) return &z_;
        drop();
        if (int rc = init_raw(z_); rc != Z_OK) return std::unexpected(rc);
        ready_ = true;
        return &z_;
    }
    // After a failure the stream is ended; the next entry starts a fresh one.
    void drop() {
        if (ready_) deflateEnd(&z_);
        ready_ = false;
    }

private:
    z_stream z_{};
    bool ready_ = false;
};

}  // namespace

ZipError deflate_failure(int status) { return ZipError::invalid_data(fmt::format("deflate: {}", zlib_status_name(status))); }

std::expected<std::vector<uint8_t>, ZipError> deflate_raw(std::span<const uint8_t> data) {
    thread_local ThreadRawDeflate stream;
    auto begun = stream.begin();
    if (!begun) return std::unexpected(deflate_failure(begun.error()));
    z_stream& z = **begun;
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
    size_t in_pos = 0;
    size_t out_pos = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        const size_t in_piece = std::min(data.size() - in_pos, kMaxPiece);
        const size_t out_piece = std::min(out.size() - out_pos, kMaxPiece);
        z.next_in = const_cast<Bytef*>(data.data() + in_pos);
        z.avail_in = static_cast<uInt>(in_piece);
        z.next_out = out.data() + out_pos;
        z.avail_out = static_cast<uInt>(out_piece);
        const int flush = in_pos + in_piece == data.size() ? Z_FINISH : Z_NO_FLUSH;
        rc = deflate(&z, flush);
        in_pos += in_piece - z.avail_in;
        out_pos += out_piece - z.avail_out;
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR with room and input left cannot happen inside the
        // bound; anything but progress is a failure.
        if (rc != Z_OK || (in_piece == z.avail_in && out_piece == z.avail_out)) {
            stream.drop();
            return std::unexpected(deflate_failure(rc == Z_OK ? Z_BUF_ERROR : rc));
        }
    }
    z.next_in = nullptr;
    z.next_out = nullptr;
    out.resize(out_pos);
    return out;
}

struct ZipDeflater::State {
    z_stream z{};
    std::vector<uint8_t> buffer;
};

ZipDeflater::ZipDeflater(std::unique_ptr<State> state) : state_(std::move(state)) {}

ZipDeflater::~ZipDeflater() { deflateEnd(&state_->z); }

std::expected<std::unique_ptr<ZipDeflater>, ZipError> ZipDeflater::create(size_t buffer_size) {
    auto state = std::make_unique<State>();
    if (int rc = init_raw(state->z); rc != Z_OK) return std::unexpected(deflate_failure(rc));
    state->buffer.resize(buffer_size);
    return std::unique_ptr<ZipDeflater>(new ZipDeflater(std::move(state)));
}

std::expected<void, ZipError> ZipDeflater::feed(std::span<const uint8_t> bytes, const DeflateSink& sink) {
    z_stream& z = state_->z;
    std::vector<uint8_t>& buffer = state_->buffer;
    while (!bytes.empty()) {
        const size_t piece = std::min(bytes.size(), kMaxPiece);
        z.next_in = const_cast<Bytef*>(bytes.data());
        z.avail_in = static_cast<uInt>(piece);
        // Until the piece is taken and the compressor has room left over,
        // that is, holds no output back.
        for (;;) {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            const int rc = deflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(deflate_failure(rc));
            const size_t produced = buffer.size() - z.avail_out;
            if (produced > 0) {
                if (auto sent = sink(std::span<const uint8_t>(buffer.data(), produced)); !sent) return sent;
            }
            if (z.avail_in == 0 && z.avail_out != 0) break;
            if (rc == Z_BUF_ERROR && produced == 0) {
                if (z.avail_in != 0) return std::unexpected(deflate_failure(rc));
                break;  // nothing held back after all
            }
        }
        bytes = bytes.subspan(piece);
    }
    return {};
}

std::expected<void, ZipError> ZipDeflater::finish(const DeflateSink& sink) {
    z_stream& z = state_->z;
    std::vector<uint8_t>& buffer = state_->buffer;
    z.next_in = nullptr;
    z.avail_in = 0;
    for (;;) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        const int rc = deflate(&z, Z_FINISH);
        if (rc != Z_OK && rc != Z_STREAM_END) return std::unexpected(deflate_failure(rc));
        const size_t produced = buffer.size() - z.avail_out;
        if (produced > 0) {
            if (auto sent = sink(std::span<const uint8_t>(buffer.data(), produced)); !sent) return sent;
        }
        if (rc == Z_STREAM_END) return {};
    }
}

}  // namespace kelvane
