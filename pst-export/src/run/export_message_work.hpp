#pragma once
// One message of the export loop turned into everything the archive, the
// notes and the read-back need of it, without touching the archive: read,
// named, converted to MIME (with its read-back record) or to a .msg model
// (with its digest), and made ready as a ZIP entry (CRC-32 and deflate) or,
// for "mbox", as the pieces of its framing. This is the part that may run on
// a worker; the calling thread then writes what it gives, in order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-export/run/export_names.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-export/zip/zip_writer.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-split/deferred_load.hpp"

namespace kelvane {

// What every message of one run is converted with; read only.
struct ExportMessageWork {
    const PstFile& file;
    const ExportOptions& options;
    const NameToIdMap* names;               // "msg" only
    const NamedPropertyIndex* name_index;   // over `names`
    // The source's deferred load, whose check each message takes from the
    // read's own open; none when the load was made whole.
    const DeferredMessageChecks* load_checks = nullptr;
};

struct ConvertedExportMessage {
    bool too_large = false;  // the message read was over the size limit; nothing else is set
    bool exported = false;  // false: not exported, `notes` holds its PST-W505 note
    std::string name;       // the message name (for "eml" and "msg" its entry's name)
    // The run's notes about this message, in the order raised.
    std::vector<ExportReportNote> notes;
    ReadBackRecord record;   // "eml" and "mbox"
    ReadBackDigest digest{};  // "msg"
    PreparedZipEntry entry;   // "eml" and "msg"
    std::vector<std::string> mbox_pieces;  // "mbox": envelope line, quoted text, CR LF
    // The deferred load's check of the message, taken over the read's open;
    // none when the load was not deferred or the message node did not open.
    std::optional<SplitResult<MessageSummary>> load_check;

    // The bytes this holds, roughly (what waits for the calling thread).
    [[nodiscard]] uint64_t held_bytes() const;
};

// Message `index` of `folder` (NID `nid`); `mbox_entry_name` is the folder's
// ".mbox" entry for "mbox". With a `size_limit`, a message whose bodies and
// attachments come to more bytes is only read: too_large is set.
[[nodiscard]] ConvertedExportMessage convert_export_message(const ExportMessageWork& work, const ExportFolder& folder,
                                                            uint64_t index, NodeId nid,
                                                            const std::string& mbox_entry_name,
                                                            std::optional<uint64_t> size_limit = std::nullopt);

// The bytes of a message's bodies and attachment data.
[[nodiscard]] uint64_t export_message_content_bytes(const ExportMessage& message);

}  // namespace kelvane
