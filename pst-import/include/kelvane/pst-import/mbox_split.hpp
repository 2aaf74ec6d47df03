#pragma once
// MBOX files: splitting a stream of lines into messages at "From " separator
// lines, with ">From" lines unquoted, and the import of one MBOX file into
// one planned folder.
//
// The splitter is fed the file in pieces of any size and holds only the
// message in progress: a message larger than its cap is not held at all (it
// is handed over marked oversized, without contents), and no line is held
// beyond the cap either, so a file without a single line feed costs no more
// memory than the cap.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvane/pst-import/import_file_system.hpp"
#include "kelvane/pst-import/import_records.hpp"
#include "kelvane/pst-import/mime/mime_message.hpp"
#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane {

// The size of each of the two buffers an MBOX file is read through.
inline constexpr size_t kMboxReadBufferSize = size_t{1} << 20;

// The largest MBOX message imported (without its separator blank line):
// what the MIME parser takes.
inline constexpr uint64_t kMboxMessageLimit = mime::kMaxMimeInputBytes;

// The most contents the splitter holds of one message: the largest message,
// with the separator blank line that is cut off before it is read.
inline constexpr uint64_t kMboxMessageCap = kMboxMessageLimit + 2;

// The bytes of a separator line that are read; the rest of a longer line is
// passed over (a date never lies that far out).
inline constexpr size_t kMboxSeparatorLineLimit = 65536;

struct MboxMessage {
    std::string contents;         // from the line after the separator to the line before the next one
    std::string envelope_sender;  // the separator's text after "From " up to the first space
    uint64_t envelope_date = 0;   // seconds since 1970-01-01T00:00:00Z as a signed value's bits; 0 when unreadable
    bool oversized = false;       // the contents exceeded the cap and were not kept
    uint64_t length = 0;          // the contents' length without the separator blank line
                                  // (trim_mbox_separator), also when they were not kept
    uint64_t offset = 0;          // in the file: where the line after the separator line starts
    uint64_t raw_length = 0;      // in the file: the bytes from there to the next separator line or the end
};

// The sender and date of a separator line (the whole line, "From " and line
// end included or not).
struct MboxSeparator {
    std::string sender;
    uint64_t date = 0;
};
[[nodiscard]] MboxSeparator parse_mbox_separator(std::string_view line);

// The length of a message without its trailing separator blank line: less 2
// when it ends with CR LF CR LF, else less 1 when it ends with LF LF.
[[nodiscard]] size_t trim_mbox_separator(std::string_view bytes);

class MboxSplitter {
public:
    using Sink = std::function<void(MboxMessage&&)>;

    // `message_cap`: the most bytes of contents one message may hold.
    MboxSplitter(Sink sink, uint64_t message_cap);

    // Feeds the next bytes of the file; completed messages go to the sink in
    // file order.
    void feed(std::string_view bytes);
    // The end of the file: completes the message in progress.
    void finish();
    // Drops the message in progress (after a read error).
    void abandon();

    // Messages handed to the sink so far.
    uint64_t completed() const { return completed_; }

private:
    enum class Mode : uint8_t { prefix, separator, body, drop };
    void decide(bool from_line);
    void append(std::string_view bytes);
    void append_repeated(size_t count, char c);
    void complete(uint64_t raw_end);
    void open_message();

    Sink sink_;
    uint64_t cap_;
    Mode mode_ = Mode::prefix;
    bool in_message_ = false;
    uint64_t quote_marks_ = 0;  // ">" seen at the start of the current line
    size_t from_matched_ = 0;   // bytes of "From " matched after them
    std::string separator_;
    void keep_tail(std::string_view bytes);

    MboxMessage current_;
    uint64_t held_ = 0;  // contents bytes of the current message, counted also when not kept
    uint64_t last_held_ = 0;  // of the message before: the next one's contents start with about as much room
    std::array<char, 4> tail_{};  // the last bytes of the contents (trim_mbox_separator looks at 4)
    size_t tail_size_ = 0;
    uint64_t completed_ = 0;
    uint64_t position_ = 0;    // bytes fed before the current feed
    uint64_t line_start_ = 0;  // where the current line starts in the file
};

// The envelope time of an envelope date: (d + 11644473600) x 10,000,000 when
// d, taken as signed, is positive and the product fits in 64 bits; none for
// 0, which is the date of a separator line without a readable date.
[[nodiscard]] std::optional<uint64_t> mbox_envelope_time(uint64_t envelope_date);

// Imports one MBOX file into a folder named after the file's stem ("mbox"
// when it has none), each message through import_eml_bytes with its index.
// Nothing only when the file cannot be opened (a PST-E001 skip); a read error
// keeps the messages before it and skips the rest with PST-E001 at the index
// of the message in progress; a message over `message_limit` bytes (without
// its separator blank line) is never held whole and is skipped with
// PST-E003 and mbox_message_too_large_text, as the EML reader refuses an
// input beyond its limit.
//
// With a sink, every split message goes to the sink instead (too large or
// not), which reads and places it. With a progress, every piece read from
// the file advances it.
class MboxMessageSink;
class ImportReadProgress;
[[nodiscard]] std::optional<PlanFolder> import_mbox_file(ImportFileSystem& fs, ImportDetails& lists,
                                                         const std::filesystem::path& path,
                                                         std::string_view parent_folder_path,
                                                         uint64_t message_limit = kMboxMessageLimit,
                                                         MboxMessageSink* sink = nullptr,
                                                         ImportReadProgress* progress = nullptr);

// What import_mbox_file is importing: the file, its folder and the lists.
struct MboxImport {
    const std::filesystem::path& path;
    const std::string& path_text;
    PlanFolder& folder;
    const std::string& folder_path;
    ImportDetails& lists;
    uint64_t message_limit;
};

// Takes the messages of one MBOX file as they are split, each with its
// 1-based index, and places them (or their skips) by the time `end` returns.
class MboxMessageSink {
public:
    virtual ~MboxMessageSink() = default;
    virtual void begin(const MboxImport& file) = 0;
    virtual void take(MboxMessage&& message, uint64_t index) = 0;
    // The file's end, or a read error (then before its skip is recorded).
    virtual void end() = 0;
};

// The skip of a message over the limit: PST-E003 with
// mbox_message_too_large_text.
void skip_mbox_message_too_large(const MboxImport& file, const MboxMessage& message, uint64_t index);

// "message of {length} bytes is larger than the {limit} bytes a message may
// have; not imported"
[[nodiscard]] std::string mbox_message_too_large_text(uint64_t length, uint64_t limit);

}  // namespace kelvane
