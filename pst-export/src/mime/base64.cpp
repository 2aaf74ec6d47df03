/*
 * Turns raw bytes into base64 text, either as one unbroken string or as CRLF-ended lines of at
 * most 76 characters for MIME bodies. The public functions first size the output string exactly,
 * and encode_into then fills it through a raw pointer, so the size formulas and the writer must
 * stay in step.
 */
#include "kelvane/pst-export/mime/base64.hpp"

namespace kelvane::mime {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineChars = 76;
constexpr size_t kLineBytes = kLineChars / 4 * 3;  // 57 input bytes per full line

// Writes the base64 of `n` bytes at `in` to `out`, which has room for
// 4 * ceil(n / 3) characters; returns the end of what was written.
char* encode_into(char* out, const uint8_t* in, size_t n) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = kAlphabet[v & 63];
        out += 4;
    }
    const size_t rest = n - i;
    if (rest == 1) {
        // A lone byte 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
        const uint32_t v = uint32_t{in[i]} << 16;
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
        out += 4;
    } else if (rest == 2) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = '=';
        out += 4;
    }
    return out;
}

// Rounds up to whole groups of three, since padding fills the last one: 0 gives 0, 1 gives 4 and
// 57 gives 76.
size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }

std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string encode_base64(std::span<const uint8_t> bytes) {
    std::string out(encoded_size(bytes.size()), '\0');
    encode_into(out.data(), bytes.data(), bytes.size());
    return out;
}

std::string encode_base64(std::string_view bytes) { return encode_base64(as_bytes(bytes)); }

void append_base64_lines(std::string& out, std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    if (n == 0) return;
    const size_t lines = (n + kLineBytes - 1) / kLineBytes;
    const size_t start = out.size();
    // A full line takes 57 bytes, a multiple of 3, so only the last line can hold padding and the
    // sum is exact: 58 bytes make 2 lines and 80 + 4 = 84 characters.
    out.resize(start + encoded_size(n) + 2 * lines);
    // Taken after the resize, which may move the buffer; for the same reason `bytes` must not
    // point into `out`.
    char* p = out.data() + start;
    for (size_t i = 0; i < n; i += kLineBytes) {
        const size_t take = n - i < kLineBytes ? n - i : kLineBytes;
        p = encode_into(p, bytes.data() + i, take);
        *p++ = '\r';
        *p++ = '\n';
    }
}

std::string encode_base64_lines(std::span<const uint8_t> bytes) {
    std::string out;
    append_base64_lines(out, bytes);
    return out;
}

std::string encode_base64_lines(std::string_view bytes) { return encode_base64_lines(as_bytes(bytes)); }

}  // namespace kelvane::mime
