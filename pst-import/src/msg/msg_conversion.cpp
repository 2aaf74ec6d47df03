/*
 * Converts a parsed .msg message into the plan structure used for import, together with notes on
 * content that was lost or changed. open_msg_input reads the bytes and passes the message to
 * convert_msg_message, which picks the string encoding first because the sender, recipients,
 * attachments and other text fields depend on it. Properties are looked up through small helpers
 * that treat a missing, multi-valued or unsuitable value as absent, so fallbacks can be chained.
 * An attachment that can't be carried is left out with a note and the rest of the message goes on.
 */
#include "kelvane/pst-import/msg_conversion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-format/catalog/property_types.hpp"
#include "kelvane/pst-format/le.hpp"
#include "kelvane/pst-format/le/ascii.hpp"
#include "kelvane/pst-format/le/utf16.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/mime/charsets.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"

namespace kelvane {
namespace {

constexpr uint32_t kAttachFlagRenderedInBody = 0x4;
constexpr uint16_t kFirstNamedPropertyId = 0x8000;
// The recipient type's own value; the bits above it are flags (MAPI_P1,
// MAPI_SUBMITTED) that say nothing about To, Cc or Bcc.
constexpr uint32_t kRecipientTypeMask = 0x0F;

// Pairs a Windows code page number with a charset label, which encoding_for_codepage still has to
// resolve to an encoding name.
struct CodepageLabel {
    uint32_t codepage;
    std::string_view label;
};

constexpr std::array<CodepageLabel, 27> kCodepageLabels = {{
    {874, "windows-874"},   {932, "shift_jis"},     {936, "gbk"},           {949, "euc-kr"},
    {950, "big5"},          {1250, "windows-1250"}, {1251, "windows-1251"}, {1252, "windows-1252"},
    {1253, "windows-1253"}, {1254, "windows-1254"}, {1255, "windows-1255"}, {1256, "windows-1256"},
    {1257, "windows-1257"}, {1258, "windows-1258"}, {20127, "us-ascii"},    {20866, "koi8-r"},
    {21866, "koi8-u"},      {28591, "iso-8859-1"},  {28592, "iso-8859-2"},  {28595, "iso-8859-5"},
    {28597, "iso-8859-7"},  {28599, "iso-8859-9"},  {28605, "iso-8859-15"}, {50220, "iso-2022-jp"},
    {51932, "euc-jp"},      {54936, "gb18030"},     {65001, "utf-8"},
}};

// The properties of a message whose values reach the store: those the
// conversion reads into a field (or that govern how its strings are
// decoded), and those the store derives from what is carried (the display
// lists from the recipients, the size, the attachment flag, the native body).
// Every other property of the message, named properties always, is not
// carried.
constexpr std::array<uint16_t, 27> kCarriedProperties = {
    // read into a field, or governing how strings are decoded
    kPidTagMessageClass, kPidTagSubject, kPidTagBody, kPidTagHtml, kPidTagMessageCodepage, kPidTagInternetCodepage,
    kPidTagSenderName, kPidTagSenderAddressType, kPidTagSenderEmailAddress, kPidTagSenderSmtpAddress,
    kPidTagSentRepresentingName, kPidTagSentRepresentingAddressType, kPidTagSentRepresentingEmailAddress,
    kPidTagSentRepresentingSmtpAddress, kPidTagClientSubmitTime, kPidTagMessageDeliveryTime, kPidTagMessageFlags,
    kPidTagTransportMessageHeaders, kPidTagInternetMessageId, kPidTagInReplyToId, kPidTagInternetReferences,
    // derived by the store from what is carried
    kPidTagDisplayTo, kPidTagDisplayCc, kPidTagDisplayBcc, kPidTagMessageSize, kPidTagHasAttachments,
    kPidTagNativeBody,
};

bool is_carried(uint16_t id) {
    return std::find(kCarriedProperties.begin(), kCarriedProperties.end(), id) != kCarriedProperties.end();
}

// Notes are appended in the order the conversion meets the problems; the code identifies the kind
// and the message is the readable text.
void note(std::vector<ImportNote>& notes, std::string_view code, std::string message) {
    notes.push_back(ImportNote{std::string(code), std::move(message)});
}

// Returns a pointer into the given properties, not a copy, so it must not outlive them. Null means
// missing or multi-valued. The property type is not checked, which is why callers test the size
// before they load a number.
const MsgBytes* single_value(std::span<const MsgProperty> properties, uint16_t id) {
    const MsgProperty* p = find_msg_property(properties, id);
    if (!p || p->is_multi_valued()) return nullptr;
    return &p->single();
}

// The first 32-bit value of a single-valued property of at least 4 bytes.
std::optional<uint32_t> first_u32(std::span<const MsgProperty> properties, uint16_t id) {
    const MsgBytes* v = single_value(properties, id);
    if (!v || v->size() < 4) return std::nullopt;
    return load_u32_le(v->data());
}

// A FILETIME of exactly 8 bytes that is not zero.
std::optional<uint64_t> filetime_value(std::span<const MsgProperty> properties, uint16_t id) {
    const MsgBytes* v = single_value(properties, id);
    if (!v || v->size() != 8) return std::nullopt;
    const uint64_t t = load_u64_le(v->data());
    if (t == 0) return std::nullopt;
    return t;
}

// Bytes decoded by the Encoding Standard's decode: a byte-order mark wins
// over the given encoding and is removed.
mime::DecodedText decode_sniffing_bom(std::string_view encoding, std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return mime::decode_with_encoding("UTF-8", bytes.substr(3));
    if (bytes.starts_with("\xFE\xFF")) return mime::decode_with_encoding("UTF-16BE", bytes.substr(2));
    if (bytes.starts_with("\xFF\xFE")) return mime::decode_with_encoding("UTF-16LE", bytes.substr(2));
    return mime::decode_with_encoding(encoding, bytes);
}

// A view of the same bytes without a copy; it is valid only while bytes exists.
std::string_view as_chars(const MsgBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The string value, an empty one included.
std::optional<std::string> read_string_value(std::string_view encoding, std::span<const MsgProperty> properties,
                                             uint16_t id) {
    const MsgProperty* p = find_msg_property(properties, id);
    if (!p || p->is_multi_valued()) return std::nullopt;
    // Only 8-bit strings need the message's encoding, and a byte-order mark overrides even that.
    // Unicode strings are UTF-16LE whatever the code page says; other types count as no string.
    if (p->type == kPtString8) return decode_sniffing_bom(encoding, as_chars(p->single())).text;
    if (p->type == kPtUnicode) return decode_utf16le_lossy(p->single());
    return std::nullopt;
}

// Reads the three properties that describe one person's address and leaves the choice to
// choose_internet_address. The sender, the represented sender and the recipients differ only in
// the ids passed.
std::optional<std::string> address_of(std::string_view encoding, std::span<const MsgProperty> properties,
                                      uint16_t type_id, uint16_t address_id, uint16_t smtp_id) {
    return choose_internet_address(read_msg_string_property(encoding, properties, type_id),
                                   read_msg_string_property(encoding, properties, address_id),
                                   read_msg_string_property(encoding, properties, smtp_id));
}

// One attachment, or nothing when it is left out (with its note).
std::optional<PlanAttachment> convert_attachment(const MsgMessage& top, const MsgAttachment& attachment, uint64_t j,
                                                 std::string_view encoding, std::vector<ImportNote>& notes) {
    const std::span<const MsgProperty> props = attachment.properties;
    // The long file name is preferred, then the short one, then the display name. Empty strings
    // read as absent here, so an empty long name does not block the others.
    std::optional<std::string> name = read_msg_string_property(encoding, props, kPidTagAttachLongFilename);
    if (!name) name = read_msg_string_property(encoding, props, kPidTagAttachFilename);
    if (!name) name = read_msg_string_property(encoding, props, kPidTagDisplayName);
    // An attachment that doesn't state its method is taken as ordinary data.
    const uint32_t method = first_u32(props, kPidTagAttachMethod).value_or(kAttachMethodByValue);

    if (method == kAttachMethodEmbeddedMessage && attachment.embedded) {
        note(notes, kImportNoteMessageAsFile, "attached message stored as a .msg file attachment, not as an embedded message");
        // The embedded message is rebuilt with the named properties of the top message, since a
        // .msg file keeps one name table at its top level. Without it, the ids from 0x8000 up
        // would have no names in the new file.
        MsgMessage copy;
        copy.properties = attachment.embedded->properties;
        copy.recipients = attachment.embedded->recipients;
        copy.attachments = attachment.embedded->attachments;
        copy.named_properties = top.named_properties;
        auto written = write_msg(copy);
        // A failed write costs only this attachment: the caller gets a note and no value, and goes
        // on with the next one.
        if (!written) {
            note(notes, kImportNoteNotImported, fmt::format("attached message not imported: {}", written.error().to_string()));
            return std::nullopt;
        }
        PlanAttachment a;
        a.data = std::move(*written);
        // With no name, the attachment's position is used: the third becomes message-3.msg.
        a.file_name = name ? *name + ".msg" : fmt::format("message-{}.msg", j);
        a.mime_type = "application/vnd.ms-outlook";
        return a;
    }
    // Also reached when the method says embedded message but none was read; the note then gives
    // that method's number.
    if (method != kAttachMethodByValue) {
        note(notes, kImportNoteNotImported,
             fmt::format("attachment {} not imported: attach method {} (a link or an OLE object)", j, method));
        return std::nullopt;
    }

    PlanAttachment a;
    // Uses the reader that keeps empty strings, so an empty content id is still passed on to
    // strip_angle_brackets.
    if (auto cid = read_string_value(encoding, props, kPidTagAttachContentId)) a.content_id = strip_angle_brackets(*cid);
    bool hidden = false;
    if (const MsgBytes* v = single_value(props, kPidTagAttachmentHidden); v && !v->empty()) hidden = (*v)[0] == 1;
    // Being inline depends on a content id, the handle by which an HTML body refers to an
    // attachment. A hidden attachment without one is not marked inline here.
    if (a.content_id) {
        const auto flags = first_u32(props, kPidTagAttachFlags);
        a.is_inline = hidden || (flags && (*flags & kAttachFlagRenderedInBody) != 0);
    }
    if (name) {
        a.file_name = std::move(*name);
    } else {
        note(notes, kImportNoteFileNameGenerated, "attachment without a file name; a name was generated");
        a.file_name = fmt::format("attachment-{}", j);
    }
    // Without single-valued data the attachment is still returned, with its name and type.
    if (const MsgBytes* data = single_value(props, kPidTagAttachDataBinary)) a.data = *data;
    a.mime_type = read_msg_string_property(encoding, props, kPidTagAttachMimeTag);
    return a;
}

}  // namespace

// A missing code page and one that is not in the table both end as windows-1252. The label goes
// through encoding_for_label, so the result is the encoding's name and not the table's own text:
// 932 is looked up as shift_jis.
std::string_view encoding_for_codepage(std::optional<uint32_t> codepage) {
    std::string_view label = "windows-1252";
    if (codepage) {
        for (const CodepageLabel& row : kCodepageLabels) {
            if (row.codepage == *codepage) label = row.label;
        }
    }
    return mime::encoding_for_label(label).value_or("windows-1252");
}

std::optional<std::string> read_msg_string_property(std::string_view encoding, std::span<const MsgProperty> properties,
                                                    uint16_t property_id) {
    std::optional<std::string> text = read_string_value(encoding, properties, property_id);
    // Treating an empty string as absent lets callers chain fallbacks and use value_or without a
    // separate test for emptiness. Use read_string_value where the difference matters.
    if (text && text->empty()) return std::nullopt;
    return text;
}

// An SMTP address wins whatever the type says. The EX test comes before the search for an at sign
// because an Exchange address is a directory path, not an Internet address, even if it contains
// that character. With other types, or none, the address must contain an at sign to be accepted.
std::optional<std::string> choose_internet_address(const std::optional<std::string>& address_type,
                                                   const std::optional<std::string>& address,
                                                   const std::optional<std::string>& smtp_address) {
    if (smtp_address) return smtp_address;
    if (address_type && ascii_iequals(*address_type, "EX")) return std::nullopt;
    if (address && address->find('@') != std::string::npos) return address;
    return std::nullopt;
}

// Keeps every recipient in the given order. One without a usable name or address gets empty
// strings instead of being dropped, so the output has as many entries as the input.
std::vector<PlanRecipient> convert_msg_recipients(std::span<const MsgRecipient> recipients, std::string_view encoding) {
    std::vector<PlanRecipient> out;
    out.reserve(recipients.size());
    for (const MsgRecipient& r : recipients) {
        const std::span<const MsgProperty> props = r.properties;
        PlanRecipient p;
        p.display_name = read_msg_string_property(encoding, props, kPidTagDisplayName).value_or("");
        p.address = address_of(encoding, props, kPidTagAddressType, kPidTagEmailAddress, kPidTagSmtpAddress).value_or("");
        // The mask removes the flag bits, so 0x10000002 is read as 2, a Cc. A missing type counts
        // as 1, and the next line turns values other than 2 and 3 into 1, so that an odd type
        // still gives a To recipient.
        const uint32_t type = first_u32(props, kPidTagRecipientType).value_or(1) & kRecipientTypeMask;
        p.recipient_type = type == 2 ? 2 : type == 3 ? 3 : 1;
        out.push_back(std::move(p));
    }
    return out;
}

// Returns no error: missing properties get defaults, and losses that the user should know of are
// added to the notes. The message itself is only read.
MsgConversion convert_msg_message(const MsgMessage& message) {
    MsgConversion out;
    PlanMessage& m = out.message;
    std::vector<ImportNote>& notes = out.notes;
    const std::span<const MsgProperty> props = message.properties;
    // Must come before the first string is read. The same encoding is passed on to the recipients
    // and attachments, whose own properties are not asked for a code page.
    const std::string_view encoding = encoding_for_codepage(first_u32(props, kPidTagMessageCodepage));

    m.message_class = read_msg_string_property(encoding, props, kPidTagMessageClass).value_or("IPM.Note");
    // Compares prefixes without regard to case, so subclasses such as IPM.Note.Custom pass without
    // a note. Other classes are still imported, as messages.
    if (!ascii_istarts_with(m.message_class, "IPM.NOTE") && !ascii_istarts_with(m.message_class, "IPM.POST")) {
        note(notes, kImportNoteItemAsMessage,
             fmt::format("{} item imported as a message: its specific fields (dates, places, phone numbers\u2026) "
                         "are not converted",
                         m.message_class));
    }

    // Name and address fall back to the represented sender separately, so the result may combine
    // the name of one with the address of the other.
    std::optional<std::string> sender_name = read_msg_string_property(encoding, props, kPidTagSenderName);
    if (!sender_name) sender_name = read_msg_string_property(encoding, props, kPidTagSentRepresentingName);
    m.sender_name = sender_name.value_or("");
    std::optional<std::string> sender_address =
        address_of(encoding, props, kPidTagSenderAddressType, kPidTagSenderEmailAddress, kPidTagSenderSmtpAddress);
    if (!sender_address) {
        sender_address = address_of(encoding, props, kPidTagSentRepresentingAddressType,
                                    kPidTagSentRepresentingEmailAddress, kPidTagSentRepresentingSmtpAddress);
    }
    if (sender_address) {
        m.sender_address = std::move(*sender_address);
    } else if (!m.sender_name.empty()) {
        // Reached only when a name is known but neither address could be used. A message with
        // neither name nor address gets no note.
        note(notes, kImportNoteNoSenderAddress, "no Internet address for the sender (Exchange only); the name is kept");
    }

    m.recipients = convert_msg_recipients(message.recipients, encoding);

    if (const MsgBytes* html = single_value(props, kPidTagHtml)) {
        // The HTML body has its own code page property, apart from the one for strings. When it is
        // absent, 65001 selects UTF-8; passing no value on would have selected windows-1252
        // instead. A byte-order mark in the body overrides both.
        const std::string_view html_encoding = encoding_for_codepage(first_u32(props, kPidTagInternetCodepage).value_or(65001));
        mime::DecodedText text = decode_sniffing_bom(html_encoding, as_chars(*html));
        if (text.invalid_bytes) note(notes, kImportNoteDecodingProblems, "HTML body had decoding problems; best-effort text kept");
        m.html_body = std::vector<uint8_t>(text.text.begin(), text.text.end());
    }
    m.text_body = read_msg_string_property(encoding, props, kPidTagBody).value_or("");
    // Runs after both other bodies have been read, since RTF is worth a note only when neither
    // gave anything. The RTF property is only checked for presence and is not decoded.
    if (!m.html_body && m.text_body.empty() && find_msg_property(props, kPidTagRtfCompressed)) {
        note(notes, kImportNoteRtfOnly, "only an RTF body: not imported (no text or HTML body)");
    }

    uint64_t j = 0;
    for (const MsgAttachment& attachment : message.attachments) {
        // Counts from 1 and includes attachments that are left out, so the numbers in notes and
        // generated file names match positions in the source message.
        ++j;
        if (auto a = convert_attachment(message, attachment, j, encoding, notes)) m.attachments.push_back(std::move(*a));
    }

    m.sent_time = filetime_value(props, kPidTagClientSubmitTime);
    m.delivery_time = filetime_value(props, kPidTagMessageDeliveryTime);
    // A message without a delivery time, such as one that was only sent, takes its sent time. The
    // reverse is not done: a missing sent time stays missing.
    if (!m.delivery_time) m.delivery_time = m.sent_time;
    // A message without flags counts as unread.
    m.read = (first_u32(props, kPidTagMessageFlags).value_or(0) & kMsgFlagRead) != 0;
    m.subject = read_msg_string_property(encoding, props, kPidTagSubject).value_or("");
    // This field and the three below stay unset when the property is missing or empty, while the
    // subject above becomes an empty string.
    m.transport_headers = read_msg_string_property(encoding, props, kPidTagTransportMessageHeaders);
    m.internet_message_id = read_msg_string_property(encoding, props, kPidTagInternetMessageId);
    m.in_reply_to = read_msg_string_property(encoding, props, kPidTagInReplyToId);
    m.references = read_msg_string_property(encoding, props, kPidTagInternetReferences);

    uint64_t left = 0;
    uint64_t named = 0;
    // Counts the top message's own properties; those of recipients and attachments are not
    // included. named is a part of left, not an addition to it: 12 left out with 5 named means 7
    // ordinary ones.
    for (const MsgProperty& p : props) {
        if (is_carried(p.id)) continue;
        ++left;
        if (p.id >= kFirstNamedPropertyId) ++named;
    }
    if (left > 0) note(notes, kImportNotePropertiesLeftOut, properties_left_out_text(m.message_class, left, props.size(), named));
    return out;
}

// With 12, 80 and 5 for class IPM.Note the text is "IPM.Note message: 12 of its 80 properties are
// not carried into the store (5 of them named properties)". The part in brackets is omitted when
// named is 0.
std::string properties_left_out_text(std::string_view message_class, uint64_t left_out, uint64_t total, uint64_t named) {
    std::string text = fmt::format("{} message: {} of its {} properties are not carried into the store", message_class,
                                   left_out, total);
    if (named > 0) text += fmt::format(" ({} of them named properties)", named);
    return text;
}

// Only reading can fail here, and its error goes back to the caller; the conversion that follows
// returns a plain value. The message lives only for this call, so the result must not keep views
// into it.
MsgResult<MsgConversion> open_msg_input(std::span<const uint8_t> bytes) {
    KV_TRY_ASSIGN(const MsgMessage message, read_msg(bytes, kImportMsgLimits));
    return convert_msg_message(message);
}

}  // namespace kelvane
