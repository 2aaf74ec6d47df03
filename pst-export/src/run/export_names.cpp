#include "kelvane/pst-export/run/export_names.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "kelvane/pst-format/le/ascii.hpp"
#include "kelvane/pst-format/le/text_case.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/le/white_space.hpp"

namespace kelvane {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::u32string to_scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8_step(text, i);
        out += step.scalar < 0 ? kReplacement : static_cast<char32_t>(step.scalar);
        i += step.length;
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) append_utf8(out, c);
    return out;
}

bool is_unsafe(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
            return true;
        default:
            break;
    }
    // Format characters (general category Cf): the bidirectional marks,
    // embeddings, overrides and isolates, and the invisible ones (zero-width
    // spaces and joiners, word joiner, invisible operators, byte order
    // mark, soft hyphen, tags) that make two names look alike or a name
    // look empty.
    return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

size_t utf8_length(std::u32string_view s) {
    size_t n = 0;
    for (const char32_t c : s) n += utf8_length(c);
    return n;
}

// How many leading characters of `s` fit in `max_bytes` bytes of UTF-8.
size_t chars_within(std::u32string_view s, size_t max_bytes) {
    size_t bytes = 0;
    size_t n = 0;
    while (n < s.size() && bytes + utf8_length(s[n]) <= max_bytes) bytes += utf8_length(s[n++]);
    return n;
}

void trim_if(std::u32string& s, bool (*drop)(char32_t)) {
    std::size_t begin = 0;
    while (begin < s.size() && drop(s[begin])) ++begin;
    std::size_t end = s.size();
    while (end > begin && drop(s[end - 1])) --end;
    s = s.substr(begin, end - begin);
}

bool is_ws(char32_t c) { return is_white_space(c); }
bool is_dot(char32_t c) { return c == U'.'; }

// Windows device names, compared with ASCII letters upper-cased. Besides the
// classic list, Windows also reserves COM and LPT with the superscript digits
// one to three and the console names CONIN$ and CONOUT$.
bool is_device_name(std::u32string_view stem) {
    static constexpr std::array<std::u32string_view, 4> kPlain = {U"CON", U"PRN", U"AUX", U"NUL"};
    static constexpr std::array<std::u32string_view, 2> kConsole = {U"CONIN$", U"CONOUT$"};
    std::u32string upper(stem);
    for (char32_t& c : upper) {
        if (c >= U'a' && c <= U'z') c -= 32;
    }
    for (const auto name : kPlain) {
        if (upper == name) return true;
    }
    for (const auto name : kConsole) {
        if (upper == name) return true;
    }
    if (upper.size() == 4 && (upper.starts_with(U"COM") || upper.starts_with(U"LPT"))) {
        const char32_t d = upper[3];
        return (d >= U'0' && d <= U'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return false;
}

// The key under which sibling names are compared (see
// fold_without_case_or_form): no two siblings may be one name where letter
// case or the normalisation form does not count.
std::string fold_name(const std::string& name) { return fold_without_case_or_form(name).value_or(name); }

bool iends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

// True for a name that an archive entry of the parent directory may carry: a
// folder's ".mbox" entry, or a message entry "{digits} {subject}.eml|msg".
bool looks_like_entry_name(std::string_view name) {
    if (iends_with(name, ".mbox")) return true;
    if (!iends_with(name, ".eml") && !iends_with(name, ".msg")) return false;
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    return digits >= 4 && digits < name.size() && name[digits] == ' ' && name.size() - digits > 5;
}

// Sibling names in use, with the next " (k)" counter of every base name. A
// numbered name stays within kExportFolderNameBytes: the base is cut, at a
// character boundary, to leave room for its number.
class SiblingNames {
public:
    void reserve(const std::string& name) { used_.insert(fold_name(name)); }

    std::string claim(const std::string& base) {
        const std::string key = fold_name(base);
        if (!looks_like_entry_name(base) && used_.insert(key).second) return base;
        uint64_t& counter = next_.try_emplace(key, 2).first->second;
        const std::u32string scalars = to_scalars(base);
        for (;;) {
            const std::string number = fmt::format(" ({})", counter++);
            const size_t room = kExportFolderNameBytes - std::min(number.size(), kExportFolderNameBytes);
            std::string candidate = to_utf8(std::u32string_view(scalars).substr(0, chars_within(scalars, room))) + number;
            if (used_.insert(fold_name(candidate)).second) return candidate;
        }
    }

private:
    std::unordered_set<std::string> used_;
    std::unordered_map<std::string, uint64_t> next_;
};

}  // namespace

std::string filter_export_name_chars(std::string_view text) {
    std::u32string scalars = to_scalars(text);
    for (char32_t& c : scalars) {
        if (is_unsafe(c)) c = U'_';
    }
    return to_utf8(scalars);
}

std::string sanitize_export_name(std::string_view text, std::size_t max_chars, std::string_view fallback,
                                 std::size_t max_bytes) {
    std::u32string s = to_scalars(text);
    for (char32_t& c : s) {
        if (is_unsafe(c)) c = U'_';
    }
    trim_if(s, is_ws);
    trim_if(s, is_dot);
    trim_if(s, is_ws);
    if (s.size() > max_chars) s.resize(max_chars);
    s.resize(chars_within(s, max_bytes));
    while (!s.empty() && (s.back() == U'.' || s.back() == U' ')) s.pop_back();
    if (s.empty()) return std::string(fallback);

    // A device name stays one whatever extension follows ("COM1.report"), so
    // the "_" goes right after the stem.
    std::size_t stem_end = s.find(U'.');
    if (stem_end == std::u32string::npos) stem_end = s.size();
    while (stem_end > 0 && is_white_space(s[stem_end - 1])) --stem_end;
    if (stem_end > 0 && is_device_name(std::u32string_view(s).substr(0, stem_end))) {
        s.insert(stem_end, 1, U'_');
        // The "_" may take the last byte allowed: the end gives way, never the
        // stem and its "_".
        while (s.size() > stem_end + 1 && utf8_length(s) > max_bytes) s.pop_back();
    }
    return to_utf8(s);
}

std::string export_root_name(const MailboxFolder& root) {
    return sanitize_export_name(root.name, kExportFolderNameMax, "Folder", kExportFolderNameBytes);
}

void assign_export_folder_paths(const MailboxFolder& folder, std::string_view parent_path,
                                std::vector<ExportFolder>& out) {
    SiblingNames names;
    if (parent_path.empty() && !folder.messages.empty()) names.reserve(export_root_name(folder));
    for (const MailboxFolder& child : folder.children) {
        if (child.is_search_folder) continue;
        const std::string name =
            names.claim(sanitize_export_name(child.name, kExportFolderNameMax, "Folder", kExportFolderNameBytes));
        std::string path = parent_path.empty() ? name : fmt::format("{}/{}", parent_path, name);
        ExportFolder entry;
        entry.path = path;
        entry.message_nids.reserve(child.messages.size());
        for (const MessageSummary& message : child.messages) entry.message_nids.push_back(message.nid);
        out.push_back(std::move(entry));
        assign_export_folder_paths(child, path, out);
    }
}

std::string make_message_entry_name(const MessageNamingContext& context, const ExportMessage* message) {
    const uint64_t number = context.index + 1;
    if (context.mbox_entry_name) return fmt::format("{} #{}", *context.mbox_entry_name, number);
    // "{number} {subject}.{extension}" within kMaxEntryComponentBytes.
    const size_t fixed = fmt::formatted_size("{:04} .{}", number, context.extension);
    const size_t room = kMaxEntryComponentBytes - std::min(fixed, kMaxEntryComponentBytes);
    const std::string subject = message != nullptr
                                    ? sanitize_export_name(message->subject, kExportSubjectMax, "(no subject)", room)
                                    : std::string("(no subject)");
    const std::string_view path = context.folder != nullptr ? std::string_view(context.folder->path) : "";
    if (path.empty()) return fmt::format("{:04} {}.{}", number, subject, context.extension);
    return fmt::format("{}/{:04} {}.{}", path, number, subject, context.extension);
}

}  // namespace kelvane
