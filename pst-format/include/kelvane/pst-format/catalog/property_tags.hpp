/*
 * Gives names to the 16-bit property IDs and the few full tags that the rest of the program looks
 * up in property contexts and table columns. An ID alone says nothing about the value's type; a
 * full tag joins the two through make_property_tag, and table columns are identified that way. IDs
 * are grouped by the kind of object that carries them, and they are unique only within such an
 * object. The last constants are values stored in two of these properties, not IDs.
 */
#pragma once
// Property IDs ([MS-OXPROPS] canonical names) and full property tags used by
// the readers and writers, and the PidTagMessageFlags bits.
#include <cstdint>

#include "kelvane/pst-format/catalog/property_types.hpp"

namespace kelvane {

// The name-to-ID map's properties ([MS-PST] 2.4.7).
inline constexpr uint16_t kPidTagNameidBucketCount = 0x0001;
// The three streams work together: an entry refers to its property set by an index into the GUID
// stream and, for a string name, to an offset in the string stream.
inline constexpr uint16_t kPidTagNameidStreamGuid = 0x0002;
inline constexpr uint16_t kPidTagNameidStreamEntry = 0x0003;
inline constexpr uint16_t kPidTagNameidStreamString = 0x0004;
// The first hash bucket; bucket i has the ID 0x1000 + i. The number equals kPidTagBody, which is
// no conflict because the map and a message are different objects.
inline constexpr uint16_t kPidTagNameidBucketBase = 0x1000;

// Messages.
inline constexpr uint16_t kPidTagImportance = 0x0017;
inline constexpr uint16_t kPidTagMessageClass = 0x001A;
inline constexpr uint16_t kPidTagSensitivity = 0x0036;
inline constexpr uint16_t kPidTagSubject = 0x0037;
inline constexpr uint16_t kPidTagClientSubmitTime = 0x0039;
// The person the message is sent for. It differs from the sender properties below when a delegate
// sends on someone's behalf.
inline constexpr uint16_t kPidTagSentRepresentingName = 0x0042;
// Tells how to read the address that follows: with type "EX" it is a directory name rather than an
// SMTP address, which then has a property of its own.
inline constexpr uint16_t kPidTagSentRepresentingAddressType = 0x0064;
inline constexpr uint16_t kPidTagSentRepresentingEmailAddress = 0x0065;
inline constexpr uint16_t kPidTagConversationTopic = 0x0070;
inline constexpr uint16_t kPidTagTransportMessageHeaders = 0x007D;
inline constexpr uint16_t kPidTagSenderName = 0x0C1A;
inline constexpr uint16_t kPidTagSenderAddressType = 0x0C1E;
inline constexpr uint16_t kPidTagSenderEmailAddress = 0x0C1F;
// Display text only, names joined into one string; the addresses are in the recipient table.
inline constexpr uint16_t kPidTagDisplayBcc = 0x0E02;
inline constexpr uint16_t kPidTagDisplayCc = 0x0E03;
inline constexpr uint16_t kPidTagDisplayTo = 0x0E04;
inline constexpr uint16_t kPidTagMessageDeliveryTime = 0x0E06;
inline constexpr uint16_t kPidTagMessageFlags = 0x0E07;
inline constexpr uint16_t kPidTagMessageSize = 0x0E08;
inline constexpr uint16_t kPidTagMessageStatus = 0x0E17;
inline constexpr uint16_t kPidTagHasAttachments = 0x0E1B;
// A message can hold its body in several forms at once: plain text, compressed RTF and HTML.
inline constexpr uint16_t kPidTagBody = 0x1000;
inline constexpr uint16_t kPidTagRtfCompressed = 0x1009;
inline constexpr uint16_t kPidTagHtml = 0x1013;
inline constexpr uint16_t kPidTagNativeBody = 0x1016;
inline constexpr uint16_t kPidTagInternetMessageId = 0x1035;
inline constexpr uint16_t kPidTagInternetReferences = 0x1039;
inline constexpr uint16_t kPidTagInReplyToId = 0x1042;
// The code page of the HTML body's bytes, whereas the next one applies to the message's 8-bit
// strings.
inline constexpr uint16_t kPidTagInternetCodepage = 0x3FDE;
inline constexpr uint16_t kPidTagMessageCodepage = 0x3FFD;
inline constexpr uint16_t kPidTagSenderSmtpAddress = 0x5D01;
inline constexpr uint16_t kPidTagSentRepresentingSmtpAddress = 0x5D02;

// Common to every object.
inline constexpr uint16_t kPidTagRecordKey = 0x0FF9;
inline constexpr uint16_t kPidTagDisplayName = 0x3001;
inline constexpr uint16_t kPidTagAddressType = 0x3002;
inline constexpr uint16_t kPidTagEmailAddress = 0x3003;
inline constexpr uint16_t kPidTagCreationTime = 0x3007;
inline constexpr uint16_t kPidTagLastModificationTime = 0x3008;
inline constexpr uint16_t kPidTagSearchKey = 0x300B;

// Recipients.
inline constexpr uint16_t kPidTagRecipientType = 0x0C15;
inline constexpr uint16_t kPidTagResponsibility = 0x0E0F;
inline constexpr uint16_t kPidTagObjectType = 0x0FFE;
inline constexpr uint16_t kPidTagDisplayType = 0x3900;
inline constexpr uint16_t kPidTagSmtpAddress = 0x39FE;
inline constexpr uint16_t kPidTagSendRichInfo = 0x3A40;
inline constexpr uint16_t kPidTagAddressBookDisplayNamePrintable = 0x39FF;

// Attachments.
inline constexpr uint16_t kPidTagAttachSize = 0x0E20;
// For an embedded message the same ID occurs with the object type instead of binary, so the type
// must be checked before the value is read as file content.
inline constexpr uint16_t kPidTagAttachDataBinary = 0x3701;
inline constexpr uint16_t kPidTagAttachExtension = 0x3703;
// The short 8.3 name; the full one is in kPidTagAttachLongFilename.
inline constexpr uint16_t kPidTagAttachFilename = 0x3704;
inline constexpr uint16_t kPidTagAttachMethod = 0x3705;
inline constexpr uint16_t kPidTagAttachLongFilename = 0x3707;
inline constexpr uint16_t kPidTagRenderingPosition = 0x370B;
inline constexpr uint16_t kPidTagAttachMimeTag = 0x370E;
inline constexpr uint16_t kPidTagAttachContentId = 0x3712;
inline constexpr uint16_t kPidTagAttachFlags = 0x3714;
inline constexpr uint16_t kPidTagAttachmentHidden = 0x7FFE;

// Folders.
inline constexpr uint16_t kPidTagContentCount = 0x3602;
inline constexpr uint16_t kPidTagContentUnreadCount = 0x3603;
inline constexpr uint16_t kPidTagSubfolders = 0x360A;
inline constexpr uint16_t kPidTagContainerClass = 0x3613;
inline constexpr uint16_t kPidTagPstHiddenCount = 0x6635;
inline constexpr uint16_t kPidTagPstHiddenUnread = 0x6636;

// The message store.
inline constexpr uint16_t kPidTagValidFolderMask = 0x35DF;
inline constexpr uint16_t kPidTagIpmSubTreeEntryId = 0x35E0;
inline constexpr uint16_t kPidTagIpmWastebasketEntryId = 0x35E3;
inline constexpr uint16_t kPidTagCommonViewsEntryId = 0x35E6;
inline constexpr uint16_t kPidTagFinderEntryId = 0x35E7;
inline constexpr uint16_t kPidTagPstPassword = 0x67FF;
// The receive folder table's column of the folder NID.
inline constexpr uint16_t kPidTagReceiveFolderNid = 0x6605;

// Table rows ([MS-PST] 2.3.4.4.1).
inline constexpr uint16_t kPidTagLtpRowId = 0x67F2;
inline constexpr uint16_t kPidTagLtpRowVer = 0x67F3;
// The ID fills the upper 16 bits of a tag and the type the lower, so 0x67F2 with the 32-bit
// integer type 0x0003 gives 0x67F20003.
inline constexpr PropertyTag kTagLtpRowId = make_property_tag(kPidTagLtpRowId, kPtLong);
inline constexpr PropertyTag kTagLtpRowVer = make_property_tag(kPidTagLtpRowVer, kPtLong);
inline constexpr PropertyTag kTagDisplayNameUnicode = make_property_tag(kPidTagDisplayName, kPtUnicode);

// PidTagMessageFlags bits ([MS-OXCMSG] 2.2.1.6).
inline constexpr uint32_t kMsgFlagRead = 0x01;
inline constexpr uint32_t kMsgFlagHasAttach = 0x10;

// PidTagAttachMethod values ([MS-OXCMSG] 2.2.2.9): afByValue, afEmbeddedMessage.
inline constexpr uint32_t kAttachMethodByValue = 1;
inline constexpr uint32_t kAttachMethodEmbeddedMessage = 5;

}  // namespace kelvane
