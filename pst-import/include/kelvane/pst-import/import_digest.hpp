#pragma once
// The digest of what the import's verification compares of a message: the
// nine values, the recipient addresses and the attachments' names and bytes,
// in the form the store holds them. A plan that keeps only this digest of a
// message can still prove the written message equal to what was read.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

// Values fed into a digest, each with its presence and length, so that
// two sequences of values give the same digest only when they are equal.
class ValueDigest {
public:
    ValueDigest() { sha_.begin(); }
    void count(uint64_t n) { number(n); }
    void absent() { tag(0); }
    void value(std::span<const uint8_t> bytes) {
        tag(1);
        number(bytes.size());
        sha_.update(bytes);
    }
    void value(const std::vector<uint8_t>& bytes) { value(std::span<const uint8_t>(bytes)); }
    void value(const std::optional<std::vector<uint8_t>>& v) {
        if (v) {
            value(std::span<const uint8_t>(*v));
        } else {
            absent();
        }
    }
    Sha256Digest end() { return sha_.end(); }

private:
    void tag(uint8_t t) { sha_.update(std::span<const uint8_t>(&t, 1)); }
    void number(uint64_t n) {
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(n >> (8 * i));
        sha_.update(std::span<const uint8_t>(bytes, 8));
    }
    Sha256 sha_;
};

// The digest of the values of a planned message, fed in the order the
// verification compares them: message class, subject, body (absent when
// empty), sender address, sent time, delivery time, HTML body, Message-ID,
// transport headers; the recipients' addresses; each attachment's file name
// and data.
[[nodiscard]] Sha256Digest digest_planned_values(const PlanMessage& message);

}  // namespace kelvane
