#pragma once
// The block data encodings of [MS-PST] sections 5.1 and 5.2, chosen by the
// header's bCryptMethod. Only the data of external blocks is ever encoded;
// the key of the cyclic encoding is the block's BID (low 32 bits).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kelvane {

enum class CryptMethod : uint8_t {
    none = 0,
    permute = 1,
    cyclic = 2,
};

// "none", "permute" or "cyclic", as reports name them.
const char* crypt_method_name(CryptMethod method);

// The method a header byte names, or nothing for any other byte.
std::optional<CryptMethod> crypt_method_from_byte(uint8_t value);

// Decode / encode `data` in place. Neither allocates, fails or changes the
// length; only the low 32 bits of `key` are used (cyclic only). A method value
// outside the three is a programming fault (InternalFault).
void decode_block_data(CryptMethod method, uint64_t key, std::span<uint8_t> data);
void encode_block_data(CryptMethod method, uint64_t key, std::span<uint8_t> data);

// The permute encoding runs on the widest vector routine this machine has.
// For tests and benchmarks, each routine it can run (the widest first, the
// plain byte loop last) by index: its name, and the encoding (`encode`) or
// decoding of `data` in place through it.
size_t permute_path_count();
const char* permute_path_name(size_t path);
void permute_on_path(size_t path, bool encode, std::span<uint8_t> data);

}  // namespace kelvane
