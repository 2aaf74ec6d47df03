#pragma once
// SHA-256 through OpenSSL's EVP interface, with one context reused for every
// digest of a write.
#include <array>
#include <cstdint>
#include <span>
#include <string>

struct evp_md_ctx_st;
struct evp_md_st;

namespace kelvane {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void begin();
    void update(std::span<const uint8_t> bytes);
    Sha256Digest end();

    Sha256Digest digest(std::span<const uint8_t> bytes) {
        begin();
        update(bytes);
        return end();
    }

private:
    evp_md_ctx_st* ctx_ = nullptr;
    const evp_md_st* md_ = nullptr;
};

// The digest as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(const Sha256Digest& digest);

}  // namespace kelvane
