/*
 * Builds error values and turns them into codes and text. The factories pass a kind and up to four
 * numbers to make, then attach owned text with with_detail or a fixed string with with_phrase.
 * in_node wraps one error in another, so nested nodes form a singly linked chain held through
 * inner. Code and message come from the error at the inner end of that chain, while the wrappers
 * only add node suffixes to the displayed text. Copying and destroying walk the chain in loops, so
 * its length does not cost stack depth.
 */
#include "kelvane/pst-format/format_error.hpp"

#include <fmt/format.h>

#include <vector>

namespace kelvane {
namespace {

// Slots a variant does not use stay 0, and narrower arguments widen to 64 bits. What a slot means
// depends on the kind, so the order of the arguments matters.
FormatError make(FormatErrorKind kind, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    FormatError e;
    e.kind = kind;
    e.n[0] = a;
    e.n[1] = b;
    e.n[2] = c;
    e.n[3] = d;
    return e;
}

FormatError with_detail(FormatError e, std::string detail) {
    e.detail = std::move(detail);
    return e;
}

// Only the pointer is stored, and copies of the error share it. The string must therefore outlive
// them all, as a string literal does.
FormatError with_phrase(FormatError e, const char* phrase) {
    e.phrase = phrase;
    return e;
}

// The message of a variant other than InNode.
std::string message_of(const FormatError& e) {
    // A null phrase becomes an empty view, because building a string_view from a null pointer is
    // undefined.
    return format_error_text(error_spec(kFormatErrorTable, e.kind), e.n[0], e.n[1], e.n[2], e.n[3], e.detail,
                             std::string_view(e.phrase ? e.phrase : ""));
}

}  // namespace

const char* inflate_status_name(InflateStatus status) {
    switch (status) {
        case InflateStatus::Failed: return "Failed";
        case InflateStatus::Adler32Mismatch: return "Adler32Mismatch";
        case InflateStatus::FailedCannotMakeProgress: return "FailedCannotMakeProgress";
        case InflateStatus::HasMoreOutput: return "HasMoreOutput";
        case InflateStatus::BadParam: return "BadParam";
        case InflateStatus::NeedsMoreInput: return "NeedsMoreInput";
        case InflateStatus::Done: return "Done";
    }
    // Reached only when the value matches no case above. With no default label, a compiler can
    // warn when a new status lacks its case.
    return "Failed";
}

// A present zero stays distinct from an absent value: 0 gives Some(0), an empty optional gives
// None.
std::string format_optional(std::optional<uint64_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

FormatError::FormatError(const FormatError& other)
    : kind(other.kind), detail(other.detail), phrase(other.phrase) {
    for (int i = 0; i < 4; ++i) n[i] = other.n[i];
    // Copy the wrapper chain level by level, without recursion.
    const FormatError* src = other.inner.get();
    // dst points at the empty slot for the next copied level: first this object's inner, then the
    // inner of the level just stored. Levels are filled field by field, since using this
    // constructor for them would recurse. A field added to the class must be copied here as well
    // as in the initializer list.
    std::unique_ptr<FormatError>* dst = &inner;
    while (src) {
        auto level = std::make_unique<FormatError>();
        level->kind = src->kind;
        for (int i = 0; i < 4; ++i) level->n[i] = src->n[i];
        level->detail = src->detail;
        level->phrase = src->phrase;
        *dst = std::move(level);
        dst = &(*dst)->inner;
        src = src->inner.get();
    }
}

FormatError& FormatError::operator=(const FormatError& other) {
    if (this != &other) {
        // The copy is complete before this object changes, so a failed allocation leaves the old
        // value intact. It also keeps the assignment valid when other is part of this object's own
        // chain.
        FormatError copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Taking inner out of a node before that node is deleted leaves its destructor nothing to follow,
// so the nested call ends at once.
FormatError::~FormatError() {
    // Release long wrapper chains iteratively.
    std::unique_ptr<FormatError> next = std::move(inner);
    while (next) next = std::move(next->inner);
}

// An InNode without an inner error stops the walk and is returned itself. The reference points
// into this error's chain, so it must not outlive it.
const FormatError& FormatError::innermost() const {
    const FormatError* e = this;
    while (e->kind == FormatErrorKind::InNode && e->inner) e = e->inner.get();
    return *e;
}

const char* FormatError::code() const { return format_error_code(*this); }

bool FormatError::display(const TextSink& sink) const { return display_format_error(*this, sink); }

std::string FormatError::to_string() const { return display_text(*this); }

const char* format_error_code(const FormatError& error) {
    const FormatError& e = error.innermost();
    // Wrapping an error does not change its code. A table entry with a null code falls back to
    // PST-E999.
    const char* code = error_spec(kFormatErrorTable, e.kind).code;
    return code ? code : "PST-E999";
}

// The text goes out in pieces, and the first false from the sink ends the output and becomes the
// result, so the sink may already hold part of the message.
bool display_format_error(const FormatError& error, const TextSink& sink) {
    const FormatError& base = error.innermost();
    if (!sink(format_error_code(base))) return false;
    if (!sink(": ")) return false;
    if (!sink(message_of(base))) return false;
    // One node suffix per wrapper level, innermost first.
    std::vector<uint64_t> nids;
    // The walk uses the same condition as innermost, so the suffixes match the wrappers skipped
    // there. It meets the outermost first, hence the reversed output: in_node(0x21, in_node(0x122,
    // e)) collects 0x21, 0x122 and prints (in node 0x122) (in node 0x21) after the message.
    for (const FormatError* e = &error; e->kind == FormatErrorKind::InNode && e->inner; e = e->inner.get())
        nids.push_back(e->n[0]);
    for (auto it = nids.rbegin(); it != nids.rend(); ++it)
        if (!sink(fmt::format(" (in node 0x{:X})", *it))) return false;
    return true;
}

// Factories: the numeric fields are stored in the order of the variant's field
// list.
using K = FormatErrorKind;
FormatError FormatError::not_pst() { return make(K::NotPst); }
FormatError FormatError::header_too_short(uint64_t length) { return make(K::HeaderTooShort, length); }
FormatError FormatError::bad_client_signature(uint16_t found) { return make(K::BadClientSignature, found); }
FormatError FormatError::ansi_not_supported(uint16_t wver) { return make(K::AnsiNotSupported, wver); }
FormatError FormatError::unsupported_version(uint16_t wver) { return make(K::UnsupportedVersion, wver); }
// The slots hold the CRC kind, the stored value and the computed value; the kind is also kept as a
// phrase for the text.
FormatError FormatError::header_crc_mismatch(HeaderCrcKind which, uint32_t stored, uint32_t computed) {
    return with_phrase(make(K::HeaderCrcMismatch, static_cast<uint64_t>(which), stored, computed),
                       which == HeaderCrcKind::Partial ? "Partial" : "Full");
}
FormatError FormatError::bad_sentinel(uint8_t found) { return make(K::BadSentinel, found); }
FormatError FormatError::unsupported_encoding(uint8_t found) { return make(K::UnsupportedEncoding, found); }
FormatError FormatError::file_truncated(uint64_t declared, uint64_t real) {
    return make(K::FileTruncated, declared, real);
}
FormatError FormatError::outside_file(const char* what, uint64_t offset, uint64_t end) {
    return with_phrase(make(K::OutsideFile, offset, end), what);
}
FormatError FormatError::not_page_aligned(const char* what, uint64_t offset) {
    return with_phrase(make(K::NotPageAligned, offset), what);
}
FormatError FormatError::bad_amap_status(uint8_t found) { return make(K::BadAMapStatus, found); }
FormatError FormatError::read_out_of_range(uint64_t offset, uint64_t length, uint64_t size) {
    return make(K::ReadOutOfRange, offset, length, size);
}
FormatError FormatError::page_crc_mismatch(uint64_t offset) { return make(K::PageCrcMismatch, offset); }
FormatError FormatError::page_type_mismatch(uint64_t offset, uint8_t expected, uint8_t ptype, uint8_t ptype_repeat) {
    return make(K::PageTypeMismatch, offset, expected, ptype, ptype_repeat);
}
FormatError FormatError::page_signature_mismatch(uint64_t offset) { return make(K::PageSignatureMismatch, offset); }
// Both bid arguments have the same type, so swapping them would compile unnoticed; the referenced
// one comes first.
FormatError FormatError::page_bid_mismatch(uint64_t offset, uint64_t referenced_bid, uint64_t stored_bid) {
    return make(K::PageBidMismatch, offset, referenced_bid, stored_bid);
}
FormatError FormatError::bad_btree_page(uint64_t offset, std::string detail) {
    return with_detail(make(K::BadBTreePage, offset), std::move(detail));
}
FormatError FormatError::btree_level_mismatch(uint64_t offset, uint8_t expected, uint8_t found) {
    return make(K::BTreeLevelMismatch, offset, expected, found);
}
FormatError FormatError::btree_key_order(uint64_t offset, std::string detail) {
    return with_detail(make(K::BTreeKeyOrder, offset), std::move(detail));
}
FormatError FormatError::btree_page_reused(uint64_t offset) { return make(K::BTreePageReused, offset); }
FormatError FormatError::btree_too_deep(uint8_t depth, uint8_t limit) { return make(K::BTreeTooDeep, depth, limit); }
FormatError FormatError::too_many(uint64_t limit, const char* what) {
    return with_phrase(make(K::TooMany, limit), what);
}
FormatError FormatError::block_not_found(uint64_t bid) { return make(K::BlockNotFound, bid); }
FormatError FormatError::block_crc_mismatch(uint64_t bid) { return make(K::BlockCrcMismatch, bid); }
FormatError FormatError::block_trailer_mismatch(uint64_t bid, std::string detail) {
    return with_detail(make(K::BlockTrailerMismatch, bid), std::move(detail));
}
FormatError FormatError::bad_block(uint64_t bid, std::string detail) {
    return with_detail(make(K::BadBlock, bid), std::move(detail));
}
FormatError FormatError::bad_data_tree_block(uint64_t bid, std::string detail) {
    return with_detail(make(K::BadDataTreeBlock, bid), std::move(detail));
}
FormatError FormatError::bad_subnode_block(uint64_t bid, std::string detail) {
    return with_detail(make(K::BadSubnodeBlock, bid), std::move(detail));
}
FormatError FormatError::size_limit_exceeded(const char* what, uint64_t size, uint64_t limit) {
    return with_phrase(make(K::SizeLimitExceeded, size, limit), what);
}
FormatError FormatError::compressed_data_damaged(uint64_t bid, std::string detail) {
    return with_detail(make(K::CompressedDataDamaged, bid), std::move(detail));
}
FormatError FormatError::bad_amap_page(uint64_t offset, std::string detail) {
    return with_detail(make(K::BadAMapPage, offset), std::move(detail));
}
FormatError FormatError::bad_heap(std::string detail) { return with_detail(make(K::BadHeap), std::move(detail)); }
FormatError FormatError::bad_heap_id(uint32_t hid, std::string detail) {
    return with_detail(make(K::BadHeapId, hid), std::move(detail));
}
FormatError FormatError::bad_heap_btree(std::string detail) {
    return with_detail(make(K::BadHeapBTree), std::move(detail));
}
FormatError FormatError::bad_property_context(std::string detail) {
    return with_detail(make(K::BadPropertyContext), std::move(detail));
}
FormatError FormatError::bad_table_context(std::string detail) {
    return with_detail(make(K::BadTableContext), std::move(detail));
}
FormatError FormatError::bad_value_reference(uint32_t hnid, std::string detail) {
    return with_detail(make(K::BadValueReference, hnid), std::move(detail));
}
FormatError FormatError::node_not_found(uint32_t nid, const char* what) {
    return with_phrase(make(K::NodeNotFound, nid), what);
}
FormatError FormatError::missing_property(uint32_t nid, uint16_t prop_id) {
    return make(K::MissingProperty, nid, prop_id);
}
FormatError FormatError::bad_property(uint32_t nid, uint16_t prop_id, std::string detail) {
    return with_detail(make(K::BadProperty, nid, prop_id), std::move(detail));
}
FormatError FormatError::bad_entry_id(uint16_t prop_id, std::string detail) {
    return with_detail(make(K::BadEntryId, prop_id), std::move(detail));
}
FormatError FormatError::bad_node(uint32_t nid, std::string detail) {
    return with_detail(make(K::BadNode, nid), std::move(detail));
}
FormatError FormatError::folder_repeated(uint32_t nid) { return make(K::FolderRepeated, nid); }
FormatError FormatError::folder_too_deep(uint32_t nid, uint64_t limit) { return make(K::FolderTooDeep, nid, limit); }
FormatError FormatError::password_protected() { return make(K::PasswordProtected); }
// A caller that moves its error in relinks the existing chain instead of copying it. The nid goes
// to slot 0, where display_format_error reads it, and each further call adds a new outermost
// level.
FormatError FormatError::in_node(uint32_t nid, FormatError inner) {
    FormatError e = make(K::InNode, nid);
    e.inner = std::make_unique<FormatError>(std::move(inner));
    return e;
}

}  // namespace kelvane
