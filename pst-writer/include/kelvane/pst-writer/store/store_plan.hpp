#pragma once
// The records that describe a new store before any node exists: the store,
// its folders, their messages, and each message's recipients and attachments.
// The operation that creates a store fills them; the store builder only reads
// them. Texts are UTF-8; times are FILETIME values (100-nanosecond intervals
// since 1601-01-01 UTC). Every list keeps its order, and the order is written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/pst-writer/ltp/writer_error.hpp"

namespace kelvane {

// One recipient of a message.
struct PlanRecipient {
    std::string display_name;    // row's display name; joined into the display lists
    std::string address;         // SMTP address; upper-cased into the search key
    uint8_t recipient_type = 1;  // 1 To, 2 Cc, 3 Bcc; any other value is written as it is
};

// One attachment of a message, stored by value.
struct PlanAttachment {
    std::string file_name;                  // display name, file name, long file name; gives the extension
    std::vector<uint8_t> data;              // the content, unchanged
    std::optional<std::string> mime_type;   // PidTagAttachMimeTag when present
    std::optional<std::string> content_id;  // PidTagAttachContentId when present
    bool is_inline = false;                 // referenced from the HTML body (flags 4, hidden)
};

// One message. Absent optional values are left out; a present but empty
// optional text is written as an empty value. The text body is the one text
// for which emptiness means absence.
struct PlanMessage {
    std::optional<uint64_t> sent_time;      // PidTagClientSubmitTime
    std::optional<uint64_t> delivery_time;  // PidTagMessageDeliveryTime
    std::optional<uint64_t> import_time;    // creation and modification time (with the fallbacks)
    std::string message_class;
    std::string subject;                    // also the conversation topic
    std::string text_body;                  // empty: no PidTagBody
    std::string sender_name;
    std::string sender_address;
    std::vector<PlanRecipient> recipients;
    std::vector<PlanAttachment> attachments;
    std::optional<std::vector<uint8_t>> html_body;  // PidTagHtml, declared UTF-8
    std::optional<std::string> transport_headers;
    std::optional<std::string> internet_message_id;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
    bool read = false;                      // unread messages count into the folder's unread count
};

// Messages that a folder hands out one at a time instead of holding them:
// the operation that makes the plan keeps where each message comes from, and
// the builder asks for a message whenever it needs it (more than once: for
// the folder's contents row, and again when its node is written). Message i
// is the same value every time it is asked for; load may be called from
// several threads at once. A failure stops the build with that error.
class PlanMessageSource {
public:
    virtual ~PlanMessageSource() = default;
    [[nodiscard]] virtual size_t size() const = 0;
    [[nodiscard]] virtual WriterResult<PlanMessage> load(size_t i) const = 0;
};

struct PlanFolder;

// The subfolders of a plan folder: a vector of folders whose copy and
// destruction walk the subtree with a work list instead of recursing once per
// level, so that a plan nested arbitrarily deep (which the builder refuses)
// can still be copied and released without exhausting the stack.
class PlanFolderList : public std::vector<PlanFolder> {
public:
    using std::vector<PlanFolder>::vector;
    PlanFolderList() noexcept = default;
    // Defined where PlanFolder is complete (clang with libstdc++ refuses a
    // vector of an incomplete type here).
    PlanFolderList(std::vector<PlanFolder>&& folders) noexcept;
    PlanFolderList(const PlanFolderList& other);
    PlanFolderList(PlanFolderList&& other) noexcept;
    PlanFolderList& operator=(const PlanFolderList& other);
    PlanFolderList& operator=(PlanFolderList&& other) noexcept;
    ~PlanFolderList();
};

// One folder: its messages and subfolders, each written in list order.
struct PlanFolder {
    std::string name;
    std::string container_class;            // always written, also when empty
    std::vector<PlanMessage> messages;
    PlanFolderList children;
    // When set, the folder's further messages, after `messages`, in the
    // source's order.
    std::shared_ptr<const PlanMessageSource> message_source = nullptr;
};

// The whole store.
struct StorePlan {
    std::string name;                       // the store's display name; may be empty
    std::vector<PlanFolder> top_folders;    // below the IPM subtree, before "Deleted Items"
    std::array<uint8_t, 16> record_key{};   // provider UID of every entry ID; search key prefix
    uint8_t crypt_method = 1;               // block encoding of the file (0 none, 1 permute, 2 cyclic)
};

}  // namespace kelvane
