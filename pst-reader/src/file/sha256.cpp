#include "kelvane/pst-reader/file/sha256.hpp"

#include <openssl/evp.h>

#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

namespace {

// SHA-256 fetched from the default provider once per process: a digest
// initialised from EVP_sha256() looks the algorithm up again every time,
// under a lock shared by every thread.
const EVP_MD* fetched_sha256() {
    static const EVP_MD* const md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()), md_(fetched_sha256()) {
    internal_check(ctx_ != nullptr && md_ != nullptr, "SHA-256 context unavailable");
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::begin() { internal_check(EVP_DigestInit_ex(ctx_, md_, nullptr) == 1, "SHA-256 init failed"); }

void Sha256::update(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    internal_check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1, "SHA-256 update failed");
}

std::string sha256_hex(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

Sha256Digest Sha256::end() {
    Sha256Digest out{};
    unsigned int len = 0;
    internal_check(EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == out.size(), "SHA-256 final failed");
    return out;
}

}  // namespace kelvane
