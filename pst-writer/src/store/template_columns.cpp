#include "kelvane/pst-format/catalog/nids.hpp"
#include "kelvane/pst-writer/store/template_columns.hpp"

#include <array>

namespace kelvane {
namespace {

// 0x0E30 is PT_BINARY in every list that holds it.
constexpr std::array<uint32_t, 13> kHierarchy = {
    0x0E300102, 0x0E330014, 0x0E340102, 0x0E380003, 0x3001001F, 0x36020003, 0x36030003,
    0x360A000B, 0x3613001F, 0x66350003, 0x66360003, 0x67F20003, 0x67F30003,
};
constexpr std::array<uint32_t, 28> kContents = {
    0x00170003, 0x001A001F, 0x00360003, 0x0037001F, 0x00390040, 0x0042001F, 0x0057000B,
    0x0058000B, 0x0070001F, 0x00710102, 0x0E03001F, 0x0E04001F, 0x0E060040, 0x0E070003,
    0x0E080003, 0x0E170003, 0x0E300102, 0x0E330014, 0x0E340102, 0x0E380003, 0x0E3C0102,
    0x0E3D0102, 0x10970003, 0x30080040, 0x30130102, 0x65C60003, 0x67F20003, 0x67F30003,
};
constexpr std::array<uint32_t, 15> kAssociatedContents = {
    0x001A001F, 0x0E070003, 0x0E170003, 0x3001001F, 0x67F20003, 0x67F30003, 0x6800001F, 0x6803000B,
    0x68051003, 0x682F001F, 0x70030003, 0x70040102, 0x70050102, 0x7006001F, 0x70070003,
};
constexpr std::array<uint32_t, 19> kSearchContents = {
    0x00170003, 0x001A001F, 0x00360003, 0x0037001F, 0x0042001F, 0x0057000B, 0x0058000B,
    0x0E03001F, 0x0E04001F, 0x0E05001F, 0x0E060040, 0x0E070003, 0x0E080003, 0x0E170003,
    0x0E2A000B, 0x30080040, 0x67F10003, 0x67F20003, 0x67F30003,
};
constexpr std::array<uint32_t, 5> k64C = {0x00390040, 0x0E100003, 0x0E140003, 0x67F20003, 0x67F30003};
constexpr std::array<uint32_t, 6> kAttachment = {0x0E200003, 0x3704001F, 0x37050003,
                                                 0x370B0003, 0x67F20003, 0x67F30003};
constexpr std::array<uint32_t, 14> kRecipient = {
    0x0C150003, 0x0E0F000B, 0x0FF90102, 0x0FFE0003, 0x0FFF0102, 0x3001001F, 0x3002001F,
    0x3003001F, 0x300B0102, 0x39000003, 0x39FF001F, 0x3A40000B, 0x67F20003, 0x67F30003,
};
constexpr std::array<uint32_t, 5> k6B6 = {0x0E330014, 0x0E370102, 0x0E380003, 0x67F20003, 0x67F30003};
constexpr std::array<uint32_t, 9> k6D7 = {0x001A001F, 0x0E300102, 0x0E310102, 0x0E330014, 0x0E340102,
                                          0x0E380003, 0x0E3E0102, 0x67F20003, 0x67F30003};
constexpr std::array<uint32_t, 4> k6F8 = {0x0E330014, 0x30070040, 0x67F20003, 0x67F30003};
constexpr std::array<uint32_t, 4> kReceiveFolder = {0x001A001F, 0x66050003, 0x67F20003, 0x67F30003};

constexpr std::array<uint32_t, 10> kTemplateNids = {
    nid::kHierarchyTemplate,  nid::kContentsTemplate,   nid::kAssociatedContentsTemplate, nid::kSearchContentsTemplate,
    nid::kTemplate64C,        nid::kAttachmentTemplate, nid::kRecipientTemplate,          nid::kTemplate6B6,
    nid::kTemplate6D7,        nid::kTemplate6F8,
};

}  // namespace

std::span<const uint32_t> hierarchy_table_columns() { return kHierarchy; }
std::span<const uint32_t> contents_table_columns() { return kContents; }
std::span<const uint32_t> associated_contents_table_columns() { return kAssociatedContents; }
std::span<const uint32_t> attachment_table_columns() { return kAttachment; }
std::span<const uint32_t> recipient_table_columns() { return kRecipient; }
std::span<const uint32_t> receive_folder_table_columns() { return kReceiveFolder; }

std::span<const uint32_t> template_table_columns(uint32_t nid) {
    switch (nid) {
        case nid::kHierarchyTemplate: return kHierarchy;
        case nid::kContentsTemplate: return kContents;
        case nid::kAssociatedContentsTemplate: return kAssociatedContents;
        case nid::kSearchContentsTemplate: return kSearchContents;
        case nid::kTemplate64C: return k64C;
        case nid::kAttachmentTemplate: return kAttachment;
        case nid::kRecipientTemplate: return kRecipient;
        case nid::kTemplate6B6: return k6B6;
        case nid::kTemplate6D7: return k6D7;
        case nid::kTemplate6F8: return k6F8;
        default: return {};
    }
}

std::span<const uint32_t> template_table_nids() { return kTemplateNids; }

}  // namespace kelvane
