/*
 * Decompresses raw deflate data through zlib in two ways: inflate_raw_limited takes the whole
 * input and sets up and ends its stream within the call, while ZipInflater keeps a stream between
 * step calls so that input and output can come in pieces. Both cap what one zlib call sees at
 * kMaxPiece and report failure as a zlib status code.
 */
#include "zip/zip_inflate.hpp"

#include <zlib.h>

#include <algorithm>

namespace kelvane {

namespace {

// The minus sign tells zlib to expect no header and no trailing checksum, so checking the content
// is left to the caller; 15 allows the full 32 KiB window.
constexpr int kRawWindowBits = -15;
// zlib counts in 32-bit units; larger ranges go in pieces of this size.
constexpr size_t kMaxPiece = size_t{1} << 30;
// The first output buffer of a one-shot inflate; it doubles as it fills.
constexpr uint64_t kFirstOutput = 65536;

}  // namespace

std::expected<std::vector<uint8_t>, int> inflate_raw_limited(std::span<const uint8_t> input, uint64_t limit) {
    z_stream z{};
    if (int rc = inflateInit2(&z, kRawWindowBits); rc != Z_OK) return std::unexpected(rc);
    std::vector<uint8_t> out;
    size_t out_pos = 0;
    size_t in_pos = 0;
    auto fail = [&](int rc) {
        inflateEnd(&z);
        return std::unexpected(rc);
    };
    for (;;) {
        uint8_t overflow = 0;  // where output past the limit would land
        uint8_t* next_out;
        size_t room;
        // With a limit of 100000 the buffer grows to 65536 and then to 100000, as the doubled
        // 131072 is capped.
        if (out_pos == out.size() && out.size() < limit) {
            const uint64_t grown = std::max<uint64_t>(kFirstOutput, 2 * static_cast<uint64_t>(out.size()));
            out.resize(static_cast<size_t>(std::min<uint64_t>(grown, limit)));
        }
        if (out_pos < out.size()) {
            next_out = out.data() + out_pos;
            room = std::min(out.size() - out_pos, kMaxPiece);
        } else {
            // The buffer is full at the limit, yet the stream's end marker may still be unread.
            // One spare byte lets inflate run on to it, and a byte landing there proves the output
            // too long.
            next_out = &overflow;
            room = 1;
        }
        const size_t in_piece = std::min(input.size() - in_pos, kMaxPiece);
        z.next_in = const_cast<Bytef*>(input.data() + in_pos);
        z.avail_in = static_cast<uInt>(in_piece);
        z.next_out = next_out;
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        const size_t consumed = in_piece - z.avail_in;
        const size_t produced = room - z.avail_out;
        in_pos += consumed;
        if (next_out == &overflow) {
            if (produced > 0) return fail(Z_BUF_ERROR);  // more than `limit` bytes
        } else {
            out_pos += produced;
        }
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR is not fatal in zlib; the progress test below decides whether it ends the
        // call.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(rc);
        if (consumed == 0 && produced == 0) return fail(Z_BUF_ERROR);  // input ended before the stream
    }
    inflateEnd(&z);
    out.resize(out_pos);
    return out;
}

struct ZipInflater::State {
    z_stream z{};
};

ZipInflater::ZipInflater(std::unique_ptr<State> state) : state_(std::move(state)) {}

ZipInflater::~ZipInflater() { inflateEnd(&state_->z); }

std::unique_ptr<ZipInflater> ZipInflater::create(int& status) {
    // The stream lives on the heap because zlib's internal state points back to its z_stream,
    // which must therefore not move.
    auto state = std::make_unique<State>();
    status = inflateInit2(&state->z, kRawWindowBits);
    if (status != Z_OK) return nullptr;
    return std::unique_ptr<ZipInflater>(new ZipInflater(std::move(state)));
}

ZipInflater::Step ZipInflater::step(std::span<const uint8_t> input, std::span<uint8_t> output) {
    z_stream& z = state_->z;
    const size_t in_piece = std::min(input.size(), kMaxPiece);
    const size_t room = std::min(output.size(), kMaxPiece);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(in_piece);
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(room);
    Step s;
    s.status = inflate(&z, Z_NO_FLUSH);
    s.consumed = in_piece - z.avail_in;
    s.produced = room - z.avail_out;
    return s;
}

}  // namespace kelvane
