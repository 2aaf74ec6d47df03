/*
 * Sorts the parts of a parsed message into a text body, an HTML body and attachments. The tree is
 * walked depth first with one frame per open multipart, so deep nesting does not use up the call
 * stack. A child frame copies its parent's open or closed state and may close a list for itself
 * without changing the parent. The flags on the parts are set after the walk, once the lists are
 * final.
 */
#include "mime/body_structure.hpp"

#include <cstdint>

namespace kelvane::mime {
namespace {

bool is_inline_media(const MimePart& p) { return p.type == "image" || p.type == "audio" || p.type == "video"; }

struct Frame {
    std::vector<uint32_t> parts;
    std::string multipart_type;
    bool in_alternative;
    bool text_on;  // the text body list is still open in this frame (not null)
    bool html_on;
    int64_t text_length;  // list lengths when the frame began, -1 when closed
    int64_t html_length;
    size_t next = 0;
};

// Compares the list lengths with those at the start of the frame, and copies the new entries
// across if one list grew and the other did not. An alternative that holds just a text/html part
// with index 1 takes the HTML list from 0 to 1 and leaves the text list at 0, so part 1 joins the
// text list as well.
void finish_alternative(MimeMessage& msg, const Frame& f) {
    if (f.multipart_type != "alternative" || !f.text_on || !f.html_on) return;
    auto& text = msg.text_body;
    auto& html = msg.html_body;
    const auto text_size = static_cast<int64_t>(text.size());
    const auto html_size = static_cast<int64_t>(html.size());
    if (f.text_length == text_size && f.html_length != html_size) {
        for (int64_t k = f.html_length; k < html_size; ++k) {
            text.push_back(html[static_cast<size_t>(k)]);
            msg.parts[html[static_cast<size_t>(k)]].copy_marker = true;
        }
    }
    if (f.html_length == html_size && f.text_length != text_size) {
        for (int64_t k = f.text_length; k < text_size; ++k) {
            html.push_back(text[static_cast<size_t>(k)]);
            msg.parts[text[static_cast<size_t>(k)]].copy_marker = true;
        }
    }
}

}  // namespace

void assign_body_structure(MimeMessage& msg) {
    if (msg.parts.empty()) return;
    std::vector<Frame> stack;
    // The root is treated as the first part of a mixed multipart with both lists open, so a
    // message that is a single text/plain part lands in both bodies.
    stack.push_back(Frame{{0}, "mixed", false, true, true, 0, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.parts.size()) {
            finish_alternative(msg, f);
            stack.pop_back();
            continue;
        }
        const size_t i = f.next++;
        const uint32_t index = f.parts[i];
        const MimePart& part = msg.parts[index];
        const std::string type = part.mime_type();
        const bool has_name = part.name().has_value();
        // The first part of a multipart may be body content even with a file name. A later one
        // must be media or unnamed, and must not sit in a related multipart.
        const bool is_inline = !(part.disposition && part.disposition->value == "attachment") &&
                               (type == "text/plain" || type == "text/html" || is_inline_media(part)) &&
                               (i == 0 || (f.multipart_type != "related" && (is_inline_media(part) || !has_name)));
        if (part.kind == PartKind::multipart) {
            Frame child{part.children, part.subtype, f.in_alternative || part.subtype == "alternative", f.text_on,
                        f.html_on, f.text_on ? static_cast<int64_t>(msg.text_body.size()) : -1,
                        f.html_on ? static_cast<int64_t>(msg.html_body.size()) : -1};
            stack.push_back(std::move(child));  // f is not used after this
            continue;
        }
        if (!is_inline) {
            msg.attachments.push_back(index);
            continue;
        }
        if (f.multipart_type == "alternative") {
            if (type == "text/plain") {
                if (f.text_on) msg.text_body.push_back(index);
            } else if (type == "text/html") {
                if (f.html_on) msg.html_body.push_back(index);
            } else {
                msg.attachments.push_back(index);
            }
            continue;
        }
        // Below an alternative, a text/plain part closes the HTML list for the rest of this frame.
        // An image after it then joins the text list and, by the last test of the loop, the
        // attachments too.
        if (f.in_alternative) {
            if (type == "text/plain") f.html_on = false;
            if (type == "text/html") f.text_on = false;
        }
        if (f.text_on) msg.text_body.push_back(index);
        if (f.html_on) msg.html_body.push_back(index);
        if ((!f.text_on || !f.html_on) && is_inline_media(part)) msg.attachments.push_back(index);
    }
    for (const uint32_t i : msg.text_body) msg.parts[i].in_text_body = true;
    for (const uint32_t i : msg.html_body) msg.parts[i].in_html_body = true;
    for (const uint32_t i : msg.attachments) msg.parts[i].in_attachments = true;
    // The inline mark, given to every part in a list: attachments need it,
    // and media kept in the body lists are stored as attachments too.
    for (uint32_t i = 0; i < msg.parts.size(); ++i) {
        MimePart& p = msg.parts[i];
        if (!p.in_attachments && !p.in_text_body && !p.in_html_body) continue;
        if (p.parent == kNoPart || msg.parts[p.parent].kind != PartKind::multipart) continue;
        const MimePart& parent = msg.parts[p.parent];
        if (p.disposition) {
            p.inline_mark = p.disposition->value == "inline";
        } else {
            // With children {2, 3} in a related multipart, 3 is marked and 2, the root that refers
            // to it, is not.
            p.inline_mark = parent.subtype == "related" && !parent.children.empty() && parent.children.front() != i;
        }
    }
}

}  // namespace kelvane::mime
