#include "kelvane/pst-import/mime/mime_message.hpp"

#include <cstring>

#include "kelvane/pst-format/le/ascii.hpp"
#include "kelvane/pst-import/mime/encoded_words.hpp"
#include "mime/body_structure.hpp"

namespace kelvane::mime {
namespace {

// A boundary delimiter line found in a multipart body.
struct Delimiter {
    size_t line_begin;  // where "--boundary" starts
    size_t after;       // the first byte after the line
    bool close;         // "--boundary--"
};

// The first delimiter line of `boundary` at or after `from` (a line start).
// Lines are visited one by one and compared only as far as they reach, so
// the search costs time in proportion to the bytes it passes.
std::optional<Delimiter> find_delimiter(std::string_view body, size_t from, std::string_view boundary) {
    const size_t need = boundary.size() + 2;
    size_t pos = from;
    while (pos < body.size()) {
        const void* lf = std::memchr(body.data() + pos, '\n', body.size() - pos);
        const size_t line_end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - body.data()) : body.size();
        const size_t next = lf ? line_end + 1 : body.size();
        if (line_end - pos >= need && body[pos] == '-' && body[pos + 1] == '-' &&
            std::memcmp(body.data() + pos + 2, boundary.data(), boundary.size()) == 0) {
            size_t k = pos + need;
            bool close = false;
            if (line_end - k >= 2 && body[k] == '-' && body[k + 1] == '-') {
                close = true;
                k += 2;
            }
            while (k < line_end && (body[k] == ' ' || body[k] == '\t')) ++k;
            if (k < line_end && body[k] == '\r' && k + 1 == line_end) ++k;
            if (k == line_end) return Delimiter{pos, next, close};
        }
        pos = next;
    }
    return std::nullopt;
}

// The end of a part that a delimiter line follows: the line end before the
// delimiter belongs to the delimiter (RFC 2046 section 5.1.1).
size_t part_end_before(std::string_view body, size_t part_begin, size_t line_begin) {
    size_t end = line_begin;
    if (end > part_begin && body[end - 1] == '\n') --end;
    if (end > part_begin && body[end - 1] == '\r') --end;
    return end;
}

std::optional<std::string> trimmed(const MimeParameter* p) {
    if (!p) return std::nullopt;
    return std::string(trim_ascii_white_space(p->value));
}

// A container being scanned: an opened multipart (its body, from `pos` on)
// or an attached message whose enclosed message is still to be added.
struct Frame {
    uint32_t part;          // kNoPart: a container past the part limit, scanned only to count its parts
    std::string_view body;  // a multipart's body, or an attached message's enclosed bytes
    std::string boundary;   // multiparts only
    size_t pos = 0;         // scan position in the body
    uint32_t depth = 0;     // the container's own depth
    bool message = false;   // an attached message
    bool digest = false;    // a multipart/digest
    // What `body` points into when the container lies past the part limit
    // and inside a transfer-encoded attached message: the decoded bytes,
    // held only while something inside them is scanned.
    std::shared_ptr<const std::string> keep;
};

class Parser {
public:
    Parser(MimeMessage& msg, std::vector<std::shared_ptr<const std::string>>& buffers, const MimeLimits& limits)
        : msg_(msg), buffers_(buffers),
          max_depth_(limits.max_depth < 2 ? 1 : limits.max_depth),
          max_parts_(limits.max_parts < 2 ? 1 : limits.max_parts) {}

    // Once the part limit is reached no part is kept any more, but the scan
    // goes on over what is left, by the same rules and without holding
    // anything of it, to count the parts that were left out.
    void run(std::string_view input) {
        add_part(input, kNoPart, 0, false, true, nullptr);
        while (!stack_.empty()) step();
    }

private:
    // Adds a part and starts the scan of it when it is a container that may
    // be opened; past the part limit the part is only counted.
    void add_part(std::string_view bytes, uint32_t parent, uint32_t depth, bool in_digest, bool envelope_line,
                  std::shared_ptr<const std::string> keep) {
        const bool counted_only = msg_.parts.size() >= max_parts_;
        if (counted_only) {
            msg_.part_limit_reached = true;
            ++msg_.parts_left_out;
        }
        MimePart p;
        p.parent = parent;
        p.depth = depth;
        p.bytes = bytes;
        p.header = split_header_block(bytes, envelope_line);
        p.body = bytes.substr(p.header.end);
        // A field that names no valid type and subtype (RFC 2045 section
        // 5.2) is read as text/plain, its charset and name kept.
        std::optional<ContentType> invalid_type;
        if (const HeaderField* f = find_last_field(p.header, "content-type")) {
            ContentType ct = parse_content_type(unfold_header_value(f->raw_value));
            if (is_valid_media_type(ct)) {
                p.content_type = std::move(ct);
            } else {
                invalid_type = std::move(ct);
            }
        }
        if (p.content_type) {
            p.type = p.content_type->type;
            p.subtype = p.content_type->subtype;
        } else if (invalid_type) {
            p.type = "text", p.subtype = "plain";
        } else if (in_digest) {
            p.type = "message", p.subtype = "rfc822";
        } else {
            p.type = "text", p.subtype = "plain";
        }
        if (const HeaderField* f = find_last_field(p.header, "content-transfer-encoding")) {
            p.transfer_encoding = transfer_encoding_from_value(unfold_header_value(f->raw_value));
        }
        const bool openable = depth < max_depth_;
        if (p.type == "multipart") {
            p.kind = PartKind::other;
            const MimeParameter* b = p.content_type ? find_parameter(p.content_type->parameters, "boundary") : nullptr;
            if (openable && b && !b->raw.empty()) {
                first_delimiter_ = find_delimiter(p.body, 0, b->raw);
                if (first_delimiter_) p.kind = PartKind::multipart;
            }
        } else if (p.type == "message" && p.subtype == "rfc822") {
            p.kind = PartKind::message;
            if (p.transfer_encoding == TransferEncoding::identity) {
                p.attached_bytes = p.body;
            } else {
                DecodedBody d = decode_transfer_encoding(p.transfer_encoding, p.body);
                p.attached_decoding_problem = d.problem;
                auto decoded = std::make_shared<const std::string>(std::move(d.bytes));
                p.attached_bytes = *decoded;
                if (counted_only) {
                    keep = std::move(decoded);
                } else {
                    buffers_.push_back(std::move(decoded));
                }
            }
        } else if (p.type == "text") {
            p.kind = p.subtype == "html" ? PartKind::html : PartKind::text;
        } else {
            p.kind = PartKind::other;
        }
        if (counted_only) {
            open(p, kNoPart, std::move(keep));
            return;
        }
        if (const HeaderField* f = find_last_field(p.header, "content-disposition")) {
            p.disposition = parse_content_disposition(unfold_header_value(f->raw_value));
            p.file_name = trimmed(find_parameter(p.disposition->parameters, "filename"));
        }
        if (const ContentType* ct = p.content_type ? &*p.content_type : invalid_type ? &*invalid_type : nullptr) {
            p.type_name = trimmed(find_parameter(ct->parameters, "name"));
            if (const MimeParameter* cs = find_parameter(ct->parameters, "charset")) p.charset = cs->value;
        }
        if (const HeaderField* f = find_last_field(p.header, "content-id")) {
            p.content_id = unfold_header_value(f->raw_value);
        }
        if (p.kind == PartKind::message) {
            const HeaderBlock enclosed = split_header_block(p.attached_bytes, false);
            if (const HeaderField* s = find_last_field(enclosed, "subject")) {
                p.attached_subject = decode_unstructured(s->raw_value);
            }
        }
        const auto index = static_cast<uint32_t>(msg_.parts.size());
        msg_.parts.push_back(std::move(p));
        if (parent != kNoPart) msg_.parts[parent].children.push_back(index);
        open(msg_.parts[index], index, nullptr);
    }

    // Starts the scan of a container that may be opened.
    void open(const MimePart& p, uint32_t index, std::shared_ptr<const std::string> keep) {
        if (p.kind == PartKind::multipart) {
            // add_part found the first delimiter; the preamble before it is dropped.
            if (first_delimiter_->close) return;  // nothing but a closing line
            stack_.push_back(Frame{index, p.body, find_parameter(p.content_type->parameters, "boundary")->raw,
                                   first_delimiter_->after, p.depth, false, p.subtype == "digest", std::move(keep)});
        } else if (p.kind == PartKind::message && p.depth < max_depth_) {
            stack_.push_back(Frame{index, p.attached_bytes, {}, 0, p.depth, true, false, std::move(keep)});
        }
    }

    void step() {
        if (stack_.back().message) {
            const Frame f = std::move(stack_.back());
            stack_.pop_back();
            add_part(f.body, f.part, f.depth + 1, false, false, f.keep);
            return;
        }
        Frame& f = stack_.back();
        const std::string_view body = f.body;
        const size_t pos = f.pos;
        const uint32_t part = f.part;
        const bool digest = f.digest;
        const uint32_t depth = f.depth + 1;
        const std::shared_ptr<const std::string> keep = f.keep;
        const auto next = find_delimiter(body, pos, f.boundary);
        const size_t end = next ? part_end_before(body, pos, next->line_begin) : body.size();
        if (next && !next->close) {
            f.pos = next->after;
        } else {
            stack_.pop_back();  // the last part: the epilogue after a closing line is dropped
        }
        // A delimiter line right after another holds no part between them
        // (the line end that a part would need is the first line's own).
        if (next && next->line_begin == pos) return;
        add_part(body.substr(pos, end - pos), part, depth, digest, false, keep);
    }

    MimeMessage& msg_;
    std::vector<std::shared_ptr<const std::string>>& buffers_;
    uint32_t max_depth_;
    uint32_t max_parts_;
    std::vector<Frame> stack_;
    std::optional<Delimiter> first_delimiter_;  // of the multipart add_part made last
};

}  // namespace

std::optional<MimeMessage> parse_mime_message(std::string_view input, const MimeLimits& limits) {
    if (input.size() > kMaxMimeInputBytes) return std::nullopt;
    MimeMessage msg;
    Parser(msg, msg.buffers_, limits).run(input);
    assign_body_structure(msg);
    return msg;
}

DecodedBody decode_part_body(const MimePart& part) { return decode_transfer_encoding(part.transfer_encoding, part.body); }

PartText decode_part_text(const MimePart& part) {
    DecodedBody raw = decode_part_body(part);
    PartText out;
    out.transfer_problem = raw.problem;
    DecodedText text = decode_charset(part.charset ? std::optional<std::string_view>(*part.charset) : std::nullopt, raw.bytes);
    out.text = std::move(text.text);
    out.unknown_charset = text.unknown_charset;
    out.invalid_bytes = text.invalid_bytes;
    return out;
}

}  // namespace kelvane::mime
