#include "kelvane/pst-msg/msg_model.hpp"

#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/internal_fault.hpp"

namespace kelvane {

const MsgBytes& MsgProperty::single() const {
    internal_check(!is_multi_valued(), "single value of a multi-valued .msg property");
    return std::get<0>(value);
}

const std::vector<MsgBytes>& MsgProperty::multi() const {
    internal_check(is_multi_valued(), "values of a single-valued .msg property");
    return std::get<1>(value);
}

MsgAttachment::MsgAttachment(const MsgAttachment& other)
    : properties(other.properties),
      embedded(other.embedded ? std::make_unique<MsgMessage>(*other.embedded) : nullptr) {}

MsgAttachment& MsgAttachment::operator=(const MsgAttachment& other) {
    if (this != &other) *this = MsgAttachment(other);
    return *this;
}

MsgAttachment::~MsgAttachment() = default;

bool operator==(const MsgAttachment& a, const MsgAttachment& b) {
    if (a.properties != b.properties || bool(a.embedded) != bool(b.embedded)) return false;
    return !a.embedded || *a.embedded == *b.embedded;
}

const MsgProperty* find_msg_property(std::span<const MsgProperty> properties, uint16_t id) {
    for (const MsgProperty& p : properties)
        if (p.id == id) return &p;
    return nullptr;
}

MsgBytes trim_string_value(std::span<const uint8_t> value, uint16_t type) {
    const uint16_t base = type & static_cast<uint16_t>(~kPtMultipleFlag);
    size_t n = value.size();
    if (base == kPtUnicode) {
        // A stray odd last byte goes first, so that only whole trailing
        // zero units are dropped: trimming then cutting the odd byte would
        // leave zero units behind (a value that reads back differently once
        // written again) or cut a character off.
        if (n % 2 != 0) --n;
        while (n >= 2 && value[n - 1] == 0 && value[n - 2] == 0) n -= 2;
    } else if (base == kPtString8) {
        while (n > 0 && value[n - 1] == 0) --n;
    }
    return MsgBytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace kelvane
