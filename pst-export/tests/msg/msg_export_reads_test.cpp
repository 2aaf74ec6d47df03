// An export to .msg reads a message's blocks from the file once: the .msg
// model takes the blocks the message's read took (proven again), and gives
// the model a second read of the file would give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvane/pst-export/message/read_export_message.hpp"
#include "kelvane/pst-export/msg/msg_model_builder.hpp"
#include "kelvane/pst-format/messaging/nameid.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"
#include "msg_store_fixture.hpp"
#include "run/export_message_work.hpp"
#include "tree_blocks.hpp"

namespace kelvane {
namespace {

using testing::AttachedRef;
using testing::AttachmentSpec;
using testing::long_property;
using testing::MessageSpec;
using testing::spec_message_nid;
using testing::unicode_property;
using testing::utf16_bytes;

constexpr uint32_t kTagRecipientType = 0x0C150003;
constexpr uint32_t kTagDisplayName = 0x3001001F;

// A message with a recipient, a body and attachments whose data spans
// several data blocks (values kept in subnodes).
MessageSpec message_with_attachments() {
    MessageSpec m;
    m.properties = {unicode_property(kPidTagMessageClass, "IPM.Note"), unicode_property(kPidTagSubject, "reads"),
                    unicode_property(kPidTagBody, std::string(20000, 'b'))};
    m.recipient_columns = {kTagRecipientType, kTagDisplayName};
    m.recipient_rows = {{u32_le_bytes(1), utf16_bytes("To One")}};
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> data(30000 + 9000 * i);
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k * 7 + i);
        m.attachments.push_back(AttachmentSpec{{long_property(kPidTagAttachMethod, 1),
                                                unicode_property(kPidTagAttachLongFilename, "a.bin"),
                                                testing::binary_property(kPidTagAttachDataBinary, std::move(data))},
                                               nullptr,
                                               AttachedRef::None});
    }
    return m;
}

TEST(MsgExportReads, EachBlockOfAMessageIsReadFromTheFileOnce) {
    const testing::SpecStore store({message_with_attachments()});
    const testing::CountingSource source(store.image);
    auto file = open_pst(static_cast<const ReadAt&>(source), standard_reader_limits());
    ASSERT_TRUE(file) << file.error().to_string();
    const NodeId nid = spec_message_nid(0);
    const NameToIdMap names = testing::test_name_map();
    const NamedPropertyIndex index(names);
    ExportOptions options;
    options.format = ExportFormat::msg;
    const ExportMessageWork work{*file, options, &names, &index};
    const ExportFolder folder{"Inbox", {nid}};

    // The source prefers no large reads: every block read is a read of it.
    // What the file keeps of a first read (its maps) is kept before counting.
    ASSERT_TRUE(read_export_message(ReadContext(*file), nid, nullptr, {}));
    source.reads = 0;
    ASSERT_TRUE(read_export_message(ReadContext(*file), nid, nullptr, {}));
    const uint64_t message_reads = source.reads;
    source.reads = 0;
    auto model = build_msg_model(ReadContext(*file), names, nid, &index);
    ASSERT_TRUE(model) << model.error().to_string();
    EXPECT_GT(source.reads, message_reads / 2);  // the model on its own reads the message again

    source.reads = 0;
    const ConvertedExportMessage converted = convert_export_message(work, folder, 0, nid, std::string());
    ASSERT_TRUE(converted.exported);
    // No more than the message's read on its own (which may read a block
    // twice, where the held bytes serve the second).
    EXPECT_LE(source.reads, message_reads);
    // The bytes of the model read from the file.
    auto bytes = write_msg(model->message);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(converted.entry.crc32, prepare_zip_entry(*bytes).crc32);
    EXPECT_EQ(converted.entry.bytes, prepare_zip_entry(*bytes).bytes);
}

}  // namespace
}  // namespace kelvane
