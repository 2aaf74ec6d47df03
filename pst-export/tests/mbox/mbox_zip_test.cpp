/*
 * Writes an archive with a streamed mbox entry between a plain entry and a directory entry, then
 * reads it back from memory. The same messages are framed into a plain string on the side, so the
 * inflated entry can be compared with it as a whole and each split message with its own text. The
 * second test damages the compressed data after the directory was read and expects the split to
 * end with an error.
 */
#include "kelvane/pst-export/mbox/mbox_zip.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kelvane/pst-export/mime/mime_writer.hpp"
#include "kelvane/pst-reader/file/file_commit.hpp"
#include "samples.hpp"
#include "temp_dir.hpp"

namespace kelvane {
namespace {

// Serves an archive from memory. The non-const bytes() lets a test change the data after the
// entries were read from it.
class Bytes final : public ReadAt {
public:
    explicit Bytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    uint64_t len() const override { return bytes_.size(); }
    FormatStatus read_at(uint64_t offset, std::span<uint8_t> destination) const override {
        return read_memory_at(bytes_, offset, destination);
    }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// A folder of messages as one streamed ".mbox" entry between two others.
std::vector<uint8_t> archive(const std::vector<ExportMessage>& messages, std::vector<std::string>* texts,
                             std::string* framed) {
    // The directory object has to live until the file was read back at the end of this function.
    testing::TempDir dir;
    const std::string path = dir.file("a.zip");
    auto file = create_output_file(path);
    EXPECT_TRUE(file);
    ZipWriter writer(new_output_file(std::move(*file)));
    EXPECT_TRUE(add_zip_entry(writer, "first.eml", std::vector<uint8_t>{'x'}));
    auto entry = begin_zip_stream_entry(writer, "Inbox.mbox");
    EXPECT_TRUE(entry);
    // Each message is framed twice, once into the string and once into the open entry, so both
    // must hold the same bytes in the same order.
    for (const ExportMessage& m : messages) {
        texts->push_back(export_mime::write_mime_message(m));
        EXPECT_TRUE(write_mbox_message(
            [&](std::string_view piece) -> std::expected<void, int> {
                *framed += piece;
                return {};
            },
            m, texts->back()));
        EXPECT_TRUE(write_mbox_zip_message(writer, *entry, m, texts->back()));
    }
    // The streamed entry is closed before the next one is added. Writing the central directory
    // then consumes the writer and hands back the output, which is finished before the file is
    // read.
    EXPECT_TRUE(finish_zip_stream_entry(writer, std::move(*entry)));
    EXPECT_TRUE(add_zip_directory_entry(writer, "Sent/"));
    auto end = write_zip_central_directory(std::move(writer));
    EXPECT_TRUE(end);
    EXPECT_TRUE(finish_output_file(std::move(end->output)));
    return testing::read_whole_file(path);
}

std::vector<ExportMessage> folder() {
    std::vector<ExportMessage> out;
    // Sizes grow with the index: message 0 has an empty run of b and an empty attachment, message
    // 35 an attachment of 105000 bytes. Each body also holds two lines that need quoting.
    for (int i = 0; i < 40; ++i) {
        ExportMessage m;
        m.subject = "message " + std::to_string(i);
        m.body = "From line " + std::to_string(i) + "\r\n>From quoted\r\n" + std::string(static_cast<size_t>(i) * 500, 'b');
        if (i % 5 == 0) m.attachments = {{"a.bin", std::vector<uint8_t>(static_cast<size_t>(i) * 3000, 7), std::nullopt, std::nullopt}};
        out.push_back(std::move(m));
    }
    return out;
}

TEST(MboxZip, StreamedEntrySplitsBackIntoTheSameMessages) {
    std::vector<std::string> texts;
    std::string framed;
    Bytes file(archive(folder(), &texts, &framed));
    const auto entries = read_zip_archive(file);
    ASSERT_TRUE(entries) << entries.error().to_string();
    ASSERT_EQ(entries->size(), 3u);
    // Entries come in the order they were added, so the mbox entry is the second.
    const ZipEntry& mbox = (*entries)[1];
    EXPECT_EQ(mbox.name, "Inbox.mbox");
    const auto whole = read_zip_entry_data(file, mbox);
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::string(whole->begin(), whole->end()), framed);

    auto split = split_mbox_zip_entry(file, mbox);
    ASSERT_TRUE(split);
    size_t n = 0;
    while (auto item = (*split)->next()) {
        auto taken = take_mbox_message(std::move(*item));
        ASSERT_TRUE(taken) << taken.error();
        // Keeps the index below in range if the split gives too many messages; the check after the
        // loop catches too few.
        ASSERT_LT(n, texts.size());
        EXPECT_EQ(taken->bytes, texts[n]) << n;
        ++n;
    }
    EXPECT_EQ(n, texts.size());
}

TEST(MboxZip, DamagedEntryEndsTheSplitWithTheReadersError) {
    std::vector<std::string> texts;
    std::string framed;
    Bytes file(archive(folder(), &texts, &framed));
    const auto entries = read_zip_archive(file);
    ASSERT_TRUE(entries);
    const ZipEntry& mbox = (*entries)[1];
    // A flipped byte late in the compressed data: inflate fails or the CRC differs.
    const uint64_t at = mbox.local_header_offset + 30 + mbox.name.size() + 20 + mbox.compressed_size * 3 / 4;
    // Inverting all bits changes the byte whatever its value was.
    file.bytes()[at] ^= 0xFF;
    auto split = split_mbox_zip_entry(file, mbox);
    ASSERT_TRUE(split);
    std::vector<std::expected<MboxTakenMessage, std::string>> items;
    while (auto item = (*split)->next()) items.push_back(take_mbox_message(std::move(*item)));
    ASSERT_FALSE(items.empty());
    ASSERT_FALSE(items.back());
    // The message starts with the name of the entry.
    EXPECT_TRUE(items.back().error().starts_with("Inbox.mbox: ")) << items.back().error();
    // The items before the error only have to be readable. Their bytes are not compared, since
    // damaged data can inflate to other text before the checksum at the end shows it.
    for (size_t i = 0; i + 1 < items.size(); ++i) EXPECT_TRUE(items[i]) << i;
}

}  // namespace
}  // namespace kelvane
