#pragma once
// FormatError: the one error type of all PST and OST reading. Every variant has
// a fixed code (PST-H/N/L/Mnnn) and a message template, both in the table
// below (the pattern of error_table.hpp); InNode wraps an inner error with the
// NID of the node being read and keeps the inner code.
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvane/pst-format/error_table.hpp"

namespace kelvane {

enum class HeaderCrcKind : uint8_t { Partial, Full };

// The variants: kind, code and message template. The template's fields are
// the error's numbers n[0]..n[3] as {0}..{3}, its detail as {4} and its
// phrase as {5}. Two kinds break the order of the codes: damaged compressed
// data is N020, a bad allocation map page N019. InNode has no code of its
// own: it shows the code and text of the error it wraps.
#define KELVANE_FORMAT_ERRORS(X)                                                                             \
    X(NotPst, "PST-H001", "not a PST file (signature !BDN missing)")                                         \
    X(HeaderTooShort, "PST-H002", "file too short for a PST header ({0} bytes)")                             \
    X(BadClientSignature, "PST-H003", "bad client signature 0x{0:04X}, expected 0x4D53")                     \
    X(AnsiNotSupported, "PST-H004", "ANSI PST (version {0}) is not supported")                               \
    X(UnsupportedVersion, "PST-H005", "unsupported format version {0}")                                      \
    X(HeaderCrcMismatch, "PST-H006", "header {5} CRC mismatch: stored 0x{1:08X}, computed 0x{2:08X}")        \
    X(BadSentinel, "PST-H007", "header sentinel 0x{0:02X}, expected 0x80")                                   \
    X(UnsupportedEncoding, "PST-H008", "unsupported encoding method 0x{0:02X}")                              \
    X(FileTruncated, "PST-H009", "file truncated: header declares {0} bytes, file has {1}")                  \
    X(OutsideFile, "PST-H010", "{5} at offset {0} is outside the file (end {1})")                            \
    X(NotPageAligned, "PST-H011", "{5} at offset {0} is not page-aligned")                                   \
    X(BadAMapStatus, "PST-H012", "invalid allocation-map status 0x{0:02X}")                                  \
    X(ReadOutOfRange, "PST-N001", "read of {1} bytes at offset {0} is outside the file ({2} bytes)")         \
    X(PageCrcMismatch, "PST-N002", "page at {0}: CRC mismatch")                                              \
    X(PageTypeMismatch, "PST-N003", "page at {0}: type 0x{2:02X}/0x{3:02X}, expected 0x{1:02X}")             \
    X(PageSignatureMismatch, "PST-N004", "page at {0}: signature mismatch")                                  \
    X(PageBidMismatch, "PST-N005", "page at {0}: BID 0x{2:X}, referenced as 0x{1:X}")                        \
    X(BadBTreePage, "PST-N006", "B-tree page at {0}: {4}")                                                   \
    X(BTreeLevelMismatch, "PST-N007", "B-tree page at {0}: level {2}, expected {1}")                         \
    X(BTreeKeyOrder, "PST-N008", "B-tree page at {0}: key order violated: {4}")                              \
    X(BTreePageReused, "PST-N009", "B-tree page at {0} is referenced more than once")                        \
    X(BTreeTooDeep, "PST-N010", "B-tree depth {0} exceeds limit {1}")                                        \
    X(TooMany, "PST-N011", "more than {0} {5}")                                                              \
    X(BlockNotFound, "PST-N012", "block 0x{0:X} not in block B-tree")                                        \
    X(BlockCrcMismatch, "PST-N013", "block 0x{0:X}: CRC mismatch")                                           \
    X(BlockTrailerMismatch, "PST-N014", "block 0x{0:X}: trailer mismatch: {4}")                              \
    X(BadBlock, "PST-N015", "block 0x{0:X}: {4}")                                                            \
    X(BadDataTreeBlock, "PST-N016", "data tree block 0x{0:X}: {4}")                                          \
    X(BadSubnodeBlock, "PST-N017", "subnode block 0x{0:X}: {4}")                                             \
    X(SizeLimitExceeded, "PST-N018", "{5} of {0} bytes exceeds limit {1}")                                   \
    X(CompressedDataDamaged, "PST-N020", "block 0x{0:X}: compressed data is damaged: {4}")                   \
    X(BadAMapPage, "PST-N019", "allocation map page at {0}: {4}")                                            \
    X(BadHeap, "PST-L001", "invalid heap: {4}")                                                              \
    X(BadHeapId, "PST-L002", "heap ID 0x{0:X}: {4}")                                                         \
    X(BadHeapBTree, "PST-L003", "invalid heap B-tree: {4}")                                                  \
    X(BadPropertyContext, "PST-L004", "invalid property context: {4}")                                       \
    X(BadTableContext, "PST-L005", "invalid table context: {4}")                                             \
    X(BadValueReference, "PST-L006", "value reference 0x{0:X}: {4}")                                         \
    X(NodeNotFound, "PST-M001", "{5} node 0x{0:X} not found")                                                \
    X(MissingProperty, "PST-M002", "node 0x{0:X}: required property 0x{1:04X} missing")                      \
    X(BadProperty, "PST-M003", "node 0x{0:X}: property 0x{1:04X}: {4}")                                      \
    X(BadEntryId, "PST-M004", "entry ID in property 0x{0:04X}: {4}")                                         \
    X(BadNode, "PST-M005", "node 0x{0:X}: {4}")                                                              \
    X(FolderRepeated, "PST-M006", "folder 0x{0:X} appears twice in the tree")                                \
    X(FolderTooDeep, "PST-M007", "folder 0x{0:X} is nested deeper than {1}")                                 \
    X(PasswordProtected, "PST-M008", "the PST is password-protected; opening it is refused (MS-PST 2.4.3.3)") \
    X(InNode, nullptr, nullptr)

// Variants in declaration order; the numeric value indexes the table.
enum class FormatErrorKind : uint8_t { KELVANE_FORMAT_ERRORS(KELVANE_ERROR_KIND) };

inline constexpr ErrorSpec kFormatErrorTable[] = {KELVANE_FORMAT_ERRORS(KELVANE_ERROR_SPEC)};
inline constexpr int kFormatErrorVariantCount = static_cast<int>(std::size(kFormatErrorTable));

// Status names of the deflate decompressor, shown in PST-N020 details.
enum class InflateStatus : uint8_t {
    Failed,
    Adler32Mismatch,
    FailedCannotMakeProgress,
    HasMoreOutput,
    BadParam,
    NeedsMoreInput,
    Done,
};
[[nodiscard]] const char* inflate_status_name(InflateStatus status);

// "Some(n)" or "None".
[[nodiscard]] std::string format_optional(std::optional<uint64_t> value);

class FormatError {
public:
    FormatErrorKind kind = FormatErrorKind::NotPst;
    // Numeric fields in the order of the variant's field list (see the
    // factories below for each variant's order).
    uint64_t n[4] = {0, 0, 0, 0};
    std::string detail;              // owned detail text, where the variant has one
    const char* phrase = nullptr;    // constant phrase, where the variant has one
    std::unique_ptr<FormatError> inner;  // InNode only

    FormatError() = default;
    FormatError(const FormatError& other);
    FormatError& operator=(const FormatError& other);
    FormatError(FormatError&&) noexcept = default;
    FormatError& operator=(FormatError&&) noexcept = default;
    ~FormatError();

    // The code of the variant (for InNode, of the innermost error).
    [[nodiscard]] const char* code() const;
    // Writes code, ": ", the message and the node suffixes into the sink.
    bool display(const TextSink& sink) const;
    // What display writes, as one string.
    [[nodiscard]] std::string to_string() const;
    // The innermost error of an InNode chain (this error when not wrapped).
    [[nodiscard]] const FormatError& innermost() const;

    [[nodiscard]] static FormatError not_pst();
    [[nodiscard]] static FormatError header_too_short(uint64_t length);
    [[nodiscard]] static FormatError bad_client_signature(uint16_t found);
    [[nodiscard]] static FormatError ansi_not_supported(uint16_t wver);
    [[nodiscard]] static FormatError unsupported_version(uint16_t wver);
    [[nodiscard]] static FormatError header_crc_mismatch(HeaderCrcKind which, uint32_t stored, uint32_t computed);
    [[nodiscard]] static FormatError bad_sentinel(uint8_t found);
    [[nodiscard]] static FormatError unsupported_encoding(uint8_t found);
    [[nodiscard]] static FormatError file_truncated(uint64_t declared, uint64_t real);
    [[nodiscard]] static FormatError outside_file(const char* what, uint64_t offset, uint64_t end);
    [[nodiscard]] static FormatError not_page_aligned(const char* what, uint64_t offset);
    [[nodiscard]] static FormatError bad_amap_status(uint8_t found);
    [[nodiscard]] static FormatError read_out_of_range(uint64_t offset, uint64_t length, uint64_t size);
    [[nodiscard]] static FormatError page_crc_mismatch(uint64_t offset);
    [[nodiscard]] static FormatError page_type_mismatch(uint64_t offset, uint8_t expected, uint8_t ptype, uint8_t ptype_repeat);
    [[nodiscard]] static FormatError page_signature_mismatch(uint64_t offset);
    [[nodiscard]] static FormatError page_bid_mismatch(uint64_t offset, uint64_t referenced_bid, uint64_t stored_bid);
    [[nodiscard]] static FormatError bad_btree_page(uint64_t offset, std::string detail);
    [[nodiscard]] static FormatError btree_level_mismatch(uint64_t offset, uint8_t expected, uint8_t found);
    [[nodiscard]] static FormatError btree_key_order(uint64_t offset, std::string detail);
    [[nodiscard]] static FormatError btree_page_reused(uint64_t offset);
    [[nodiscard]] static FormatError btree_too_deep(uint8_t depth, uint8_t limit);
    [[nodiscard]] static FormatError too_many(uint64_t limit, const char* what);
    [[nodiscard]] static FormatError block_not_found(uint64_t bid);
    [[nodiscard]] static FormatError block_crc_mismatch(uint64_t bid);
    [[nodiscard]] static FormatError block_trailer_mismatch(uint64_t bid, std::string detail);
    [[nodiscard]] static FormatError bad_block(uint64_t bid, std::string detail);
    [[nodiscard]] static FormatError bad_data_tree_block(uint64_t bid, std::string detail);
    [[nodiscard]] static FormatError bad_subnode_block(uint64_t bid, std::string detail);
    [[nodiscard]] static FormatError size_limit_exceeded(const char* what, uint64_t size, uint64_t limit);
    [[nodiscard]] static FormatError compressed_data_damaged(uint64_t bid, std::string detail);
    [[nodiscard]] static FormatError bad_amap_page(uint64_t offset, std::string detail);
    [[nodiscard]] static FormatError bad_heap(std::string detail);
    [[nodiscard]] static FormatError bad_heap_id(uint32_t hid, std::string detail);
    [[nodiscard]] static FormatError bad_heap_btree(std::string detail);
    [[nodiscard]] static FormatError bad_property_context(std::string detail);
    [[nodiscard]] static FormatError bad_table_context(std::string detail);
    [[nodiscard]] static FormatError bad_value_reference(uint32_t hnid, std::string detail);
    [[nodiscard]] static FormatError node_not_found(uint32_t nid, const char* what);
    [[nodiscard]] static FormatError missing_property(uint32_t nid, uint16_t prop_id);
    [[nodiscard]] static FormatError bad_property(uint32_t nid, uint16_t prop_id, std::string detail);
    [[nodiscard]] static FormatError bad_entry_id(uint16_t prop_id, std::string detail);
    [[nodiscard]] static FormatError bad_node(uint32_t nid, std::string detail);
    [[nodiscard]] static FormatError folder_repeated(uint32_t nid);
    [[nodiscard]] static FormatError folder_too_deep(uint32_t nid, uint64_t limit);
    [[nodiscard]] static FormatError password_protected();
    [[nodiscard]] static FormatError in_node(uint32_t nid, FormatError inner);
};

// The code of the error: 8 characters, e.g. "PST-N013".
[[nodiscard]] const char* format_error_code(const FormatError& error);
// Writes the display text into the sink; false when the sink failed (what was
// written before the failure stays written).
bool display_format_error(const FormatError& error, const TextSink& sink);

template <class T>
using FormatResult = std::expected<T, FormatError>;
using FormatStatus = std::expected<void, FormatError>;

// Wraps the error of a failed result in InNode with the given NID.
template <class T>
[[nodiscard]] FormatResult<T> in_node(uint32_t nid, FormatResult<T>&& r) {
    if (r) return std::move(r);
    return std::unexpected(FormatError::in_node(nid, std::move(r).error()));
}

}  // namespace kelvane
