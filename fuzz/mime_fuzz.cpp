// libFuzzer target: the input as one Internet message and as an MBOX file.
// The MIME parser takes it with the reader's limits and with the tightest
// ones, the EML reader reads it, and the MBOX splitter splits it once whole
// and once in reads of a size the first byte picks. The part tree must keep
// its limits and its views inside the bytes they describe, both splits must
// give the same messages, and no message may hold more than the cap. Any
// input may be refused; none may crash, hang or take memory beyond that.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/mbox_split.hpp"
#include "kelvane/pst-import/mime/message_headers.hpp"
#include "kelvane/pst-import/mime/mime_message.hpp"

namespace {

using namespace kelvane;

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_tree(std::string_view input, const mime::MimeLimits& limits) {
    const auto msg = mime::parse_mime_message(input, limits);
    if (!msg) __builtin_trap();  // every input this size gives a message
    const uint32_t max_parts = limits.max_parts < 2 ? 1 : limits.max_parts;
    const uint32_t max_depth = limits.max_depth < 2 ? 1 : limits.max_depth;
    if (msg->parts.empty() || msg->parts.size() > max_parts) __builtin_trap();
    for (size_t i = 0; i < msg->parts.size(); ++i) {
        const mime::MimePart& p = msg->parts[i];
        if (p.depth > max_depth) __builtin_trap();
        if (!inside(p.body, p.bytes)) __builtin_trap();
        if (p.parent != mime::kNoPart) {
            if (p.parent >= i) __builtin_trap();  // parents come first in document order
            const mime::MimePart& parent = msg->parts[p.parent];
            const std::string_view outer = parent.kind == mime::PartKind::message ? parent.attached_bytes : parent.body;
            if (!inside(p.bytes, outer)) __builtin_trap();
        } else if (i != 0 || p.bytes.data() != input.data()) {
            __builtin_trap();
        }
        (void)mime::decode_part_body(p);
        if (p.kind == mime::PartKind::text || p.kind == mime::PartKind::html) (void)mime::decode_part_text(p);
    }
    for (const auto* list : {&msg->text_body, &msg->html_body, &msg->attachments}) {
        for (const uint32_t i : *list) {
            if (i >= msg->parts.size() || msg->parts[i].kind == mime::PartKind::multipart) __builtin_trap();
        }
    }
    (void)mime::read_message_headers(msg->root().header);
}

struct Split {
    std::string contents;
    uint64_t date;
    bool oversized;
    bool operator==(const Split&) const = default;
};

std::vector<Split> split(std::string_view file, size_t chunk, uint64_t cap) {
    std::vector<Split> out;
    MboxSplitter s([&](MboxMessage&& m) { out.push_back(Split{std::move(m.contents), m.envelope_date, m.oversized}); },
                   cap);
    for (size_t i = 0; i < file.size(); i += chunk) s.feed(file.substr(i, chunk));
    s.finish();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_tree(input, kEmlMimeLimits);
    check_tree(input, mime::MimeLimits{1, 3});
    if (auto eml = read_eml_message(input, std::nullopt)) {
        (void)trim_mbox_separator(input);
    }

    const uint64_t cap = 256;
    const size_t chunk = size == 0 ? 1 : 1 + data[0] % 17;
    const auto whole = split(input, size + 1, cap);
    if (split(input, chunk, cap) != whole) __builtin_trap();
    uint64_t total = 0;
    for (const Split& m : whole) {
        if (m.contents.size() > cap || (m.oversized && !m.contents.empty())) __builtin_trap();
        total += m.contents.size();
    }
    if (total > size) __builtin_trap();  // separators are dropped and unquoting only shortens
    return 0;
}
