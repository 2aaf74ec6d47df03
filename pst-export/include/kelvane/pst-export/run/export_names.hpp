#pragma once
// Names inside an export archive: the folders' paths and the messages' entry
// names, built so that the archive unpacks safely on Windows as well as on
// POSIX systems: no separators, no characters Windows forbids, no control or
// format characters (bidirectional controls, zero-width characters), no
// leading or trailing dots or spaces, no device names, no component longer
// than 255 bytes, and no two names of one directory that differ only in
// letter case or Unicode normalisation or that would make a file and a
// directory share one path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-format/ids.hpp"
#include "kelvane/pst-export/message/export_message.hpp"
#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane {

// One exported folder: its path inside the archive (sanitised names joined by
// "/", no leading or trailing "/"; empty for the folder the export starts on)
// and its messages in contents-table order.
struct ExportFolder {
    std::string path;
    std::vector<NodeId> message_nids;

    bool operator==(const ExportFolder&) const = default;
};

// What make_message_entry_name needs to know of a message's place.
struct MessageNamingContext {
    std::optional<std::string> mbox_entry_name;  // the folder's ".mbox" entry; only for the "mbox" format
    uint64_t index = 0;                          // 0-based position in the folder, failed messages counted
    const ExportFolder* folder = nullptr;        // the message's folder; null names it at the top level
    std::string_view extension;                  // "eml" or "msg"
};

inline constexpr std::size_t kExportFolderNameMax = 80;
inline constexpr std::size_t kExportSubjectMax = 60;
// Every component of an entry's path, its suffix and " (2)" numbering
// included, is at most this many bytes of UTF-8: the longest file name the
// common file systems (and unzip and bsdtar) take.
inline constexpr std::size_t kMaxEntryComponentBytes = 255;
// A folder's name leaves room for the ".mbox" of its MBOX entry.
inline constexpr std::size_t kExportFolderNameBytes = kMaxEntryComponentBytes - 5;

// Appends, in pre-order, one ExportFolder for every folder below `folder`
// (not for `folder` itself), search folders and everything below them left
// out. Each name is at most kExportFolderNameMax characters and
// kExportFolderNameBytes bytes. Sibling names are made unique without regard
// to letter case or Unicode normalisation (compared after NFC and case
// folding) by " (2)", " (3)" ... suffixes, within the same byte limit; names that have the form of a message entry ("0001
// x.eml", "0001 x.msg") or of an MBOX entry ("x.mbox") are numbered in the same
// way, so no folder's directory meets a file of the archive. When
// `parent_path` is empty and `folder` holds messages of its own, the name of
// its MBOX entry (export_root_name) is reserved among the top-level names too.
void assign_export_folder_paths(const MailboxFolder& folder, std::string_view parent_path,
                                std::vector<ExportFolder>& out);

// The sanitised name of the folder the export starts on, which names the MBOX
// entry of the messages filed directly in it.
[[nodiscard]] std::string export_root_name(const MailboxFolder& root);

// The message's name. Without an MBOX entry name: "{path}/{index+1:04}
// {subject}.{extension}" (no "{path}/" for a folder with an empty path), the
// subject sanitised to at most 60 characters, and to as many bytes as keep
// the last component within kMaxEntryComponentBytes, with the fallback
// "(no subject)",
// which also serves a message that could not be read (`message` null). With
// one: "{mbox entry name} #{index+1}".
[[nodiscard]] std::string make_message_entry_name(const MessageNamingContext& context, const ExportMessage* message);

// `text` made into one safe path component of at most `max_chars` characters
// (Unicode scalar values; one more when a device name gets its "_") and at
// most `max_bytes` bytes of UTF-8, cut at a character boundary, or `fallback`
// unchanged when nothing is left.
[[nodiscard]] std::string sanitize_export_name(std::string_view text, std::size_t max_chars, std::string_view fallback,
                                               std::size_t max_bytes = kMaxEntryComponentBytes);

// `text` with every unsafe character replaced by one "_": controls U+0000 to
// U+001F and U+007F to U+009F, / \ : * ? " < > |, and every format character
// (Unicode general category Cf: the bidirectional controls U+061C, U+200E,
// U+200F, U+202A to U+202E and U+2066 to U+2069, the zero-width U+200B to
// U+200D, U+2060 to U+2064, U+FEFF, U+00AD and the others). An ill-formed
// UTF-8 run becomes one U+FFFD. The result has as many characters as the
// input.
[[nodiscard]] std::string filter_export_name_chars(std::string_view text);

}  // namespace kelvane
