#include "kelvane/pst-import/mbox_split.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "kelvane/pst-format/le/ascii.hpp"
#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/import_progress.hpp"
#include "kelvane/pst-import/mime/date_time.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"

namespace kelvane {
namespace {

constexpr std::string_view kFrom = "From ";
// The most room a message's contents are given before its bytes are seen.
constexpr uint64_t kContentsRoom = uint64_t{256} << 10;
// The read buffers of an MBOX file, each of kMboxReadBufferSize bytes.
constexpr size_t kReadBuffers = 4;

// The SHA-256 of a file read in pieces, taken on a thread of its own: the
// pieces are hashed in the order added while the caller splits them and
// reads the next ones. A piece's bytes must stay as they are until
// wait_for says it is hashed.
class PieceHasher {
public:
    PieceHasher() : thread_([this] { run(); }) { sha_.begin(); }
    PieceHasher(const PieceHasher&) = delete;
    PieceHasher& operator=(const PieceHasher&) = delete;
    ~PieceHasher() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Hashes `piece` after the pieces before it.
    void add(std::span<const uint8_t> piece) {
        {
            std::lock_guard lock(mutex_);
            pieces_.push_back(piece);
            ++added_;
        }
        changed_.notify_all();
    }

    // Waits until the first `count` pieces are hashed; a fault of the
    // hashing thread is thrown here.
    void wait_for(uint64_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return hashed_ >= count || fault_; });
        if (fault_) std::rethrow_exception(fault_);
    }

    // Waits for every piece added.
    void wait() { wait_for(added_); }

    // The digest of every piece added.
    Sha256Digest end() {
        wait();
        return sha_.end();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !pieces_.empty() || stop_; });
            if (pieces_.empty() || fault_) return;
            const std::span<const uint8_t> piece = pieces_.front();
            pieces_.pop_front();
            lock.unlock();
            std::exception_ptr fault;
            try {
                sha_.update(piece);
            } catch (...) {
                fault = std::current_exception();
            }
            lock.lock();
            if (fault) fault_ = fault;  // nothing after it is hashed
            ++hashed_;
            changed_.notify_all();
        }
    }

    Sha256 sha_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::span<const uint8_t>> pieces_;  // added, not yet hashed (at most the caller's buffers)
    uint64_t added_ = 0;   // the caller's only
    uint64_t hashed_ = 0;
    bool stop_ = false;
    std::exception_ptr fault_;
    std::thread thread_;  // last: started once the rest is ready
};


std::optional<uint64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// Seconds since 1970 of the date pieces of a separator line, or 0.
uint64_t separator_date(std::span<const std::string_view> pieces) {
    static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    if (pieces.size() < 5) return 0;  // weekday, month, day, time, year
    int month = 0;
    if (pieces[1].size() == 3) {
        const std::string m = ascii_lower(pieces[1]);
        for (size_t k = 0; k < kMonths.size(); ++k) {
            if (m == kMonths[k]) month = static_cast<int>(k) + 1;
        }
    }
    const auto day = decimal(pieces[2]);
    const auto year = decimal(pieces[4]);
    std::array<std::optional<uint64_t>, 3> hms;
    size_t found = 0;
    size_t start = 0;
    const std::string_view time = pieces[3];
    for (size_t i = 0; i <= time.size(); ++i) {
        if (i < time.size() && time[i] != ':') continue;
        if (found == 3) return 0;
        hms[found++] = decimal(time.substr(start, i - start));
        start = i + 1;
    }
    if (found != 3 || !hms[0] || !hms[1] || !hms[2] || month == 0 || !day || !year) return 0;
    if (*year < 1900 || *year > 3000 || *day < 1 || *day > 31 || *hms[0] >= 24 || *hms[1] >= 60 || *hms[2] >= 60) {
        return 0;
    }
    const int64_t seconds = mime::days_from_civil(static_cast<int64_t>(*year), month, static_cast<int64_t>(*day)) * 86400 +
                            static_cast<int64_t>(*hms[0] * 3600 + *hms[1] * 60 + *hms[2]);
    return static_cast<uint64_t>(seconds);
}

}  // namespace

MboxSeparator parse_mbox_separator(std::string_view line) {
    if (line.starts_with(kFrom)) line.remove_prefix(kFrom.size());
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    MboxSeparator out;
    if (!is_valid_utf8(line)) return out;
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return out;
    out.sender.assign(line.substr(0, space));
    std::array<std::string_view, 5> found;  // the first five, no more are looked at
    size_t count = 0;
    std::string_view rest = line.substr(space + 1);
    size_t i = 0;
    while (i < rest.size() && count < found.size()) {
        while (i < rest.size() && is_ascii_white_space(rest[i])) ++i;
        const size_t start = i;
        while (i < rest.size() && !is_ascii_white_space(rest[i])) ++i;
        if (i > start) found[count++] = rest.substr(start, i - start);
    }
    out.date = separator_date(std::span<const std::string_view>(found.data(), count));
    return out;
}

size_t trim_mbox_separator(std::string_view bytes) {
    if (bytes.size() >= 4 && bytes.ends_with("\r\n\r\n")) return bytes.size() - 2;
    if (bytes.size() >= 2 && bytes.ends_with("\n\n")) return bytes.size() - 1;
    return bytes.size();
}

std::optional<uint64_t> mbox_envelope_time(uint64_t envelope_date) {
    const auto d = static_cast<int64_t>(envelope_date);
    if (d <= 0) return std::nullopt;  // 0: no readable date, not 1970
    return filetime_from_unix_seconds(d);
}

MboxSplitter::MboxSplitter(Sink sink, uint64_t message_cap) : sink_(std::move(sink)), cap_(message_cap) {}

void MboxSplitter::keep_tail(std::string_view bytes) {
    if (bytes.size() >= tail_.size()) {
        std::memcpy(tail_.data(), bytes.data() + bytes.size() - tail_.size(), tail_.size());
        tail_size_ = tail_.size();
        return;
    }
    const size_t kept = std::min(tail_size_, tail_.size() - bytes.size());
    std::memmove(tail_.data(), tail_.data() + tail_size_ - kept, kept);
    std::memcpy(tail_.data() + kept, bytes.data(), bytes.size());
    tail_size_ = kept + bytes.size();
}

void MboxSplitter::append(std::string_view bytes) {
    held_ += bytes.size();
    keep_tail(bytes);
    if (current_.oversized) return;
    if (held_ > cap_) {
        current_.oversized = true;
        std::string().swap(current_.contents);
        return;
    }
    current_.contents.append(bytes);
}

void MboxSplitter::append_repeated(size_t count, char c) {
    // Quote marks may be many; they are counted, never held beyond the cap.
    while (count > 0 && !current_.oversized) {
        const size_t step = std::min<size_t>(count, 4096);
        const std::string run(step, c);
        append(run);
        count -= step;
    }
    if (count > 0) {
        held_ += count;
        const std::string run(std::min(count, tail_.size()), c);
        keep_tail(run);
    }
}

void MboxSplitter::complete(uint64_t raw_end) {
    // The separator blank line is found in the last bytes alone.
    const std::string_view tail(tail_.data(), tail_size_);
    current_.length = held_ - (tail.size() - trim_mbox_separator(tail));
    current_.raw_length = raw_end - current_.offset;
    sink_(std::move(current_));
    current_ = MboxMessage{};
    in_message_ = false;
    last_held_ = held_;
    held_ = 0;
    tail_size_ = 0;
    ++completed_;
}

void MboxSplitter::open_message() {
    MboxSeparator sep = parse_mbox_separator(separator_);
    separator_.clear();  // its room (at most a separator line's limit) serves the next one
    current_ = MboxMessage{};
    current_.envelope_sender = std::move(sep.sender);
    current_.envelope_date = sep.date;
    current_.offset = line_start_;
    // Messages of one file tend to be of a size: room for about as much as
    // the last one saves growing the contents a doubling at a time (bounded,
    // so a large message does not make every small one after it large).
    current_.contents.reserve(static_cast<size_t>(std::min<uint64_t>({last_held_ + last_held_ / 8, cap_, kContentsRoom})));
    in_message_ = true;
    held_ = 0;
    tail_size_ = 0;
}

// The start of the current line has been told apart: "From " after no ">"
// (a separator line), "From " after ">" marks (a quoted line, one mark
// removed), or anything else (the marks and matched bytes kept as they were).
void MboxSplitter::decide(bool from_line) {
    if (from_line && quote_marks_ == 0) {
        if (in_message_) complete(line_start_);
        separator_.assign(kFrom);
        mode_ = Mode::separator;
        return;
    }
    if (!in_message_) {
        mode_ = Mode::drop;  // before the first separator line
        return;
    }
    mode_ = Mode::body;
    append_repeated(from_line ? quote_marks_ - 1 : quote_marks_, '>');
    append(kFrom.substr(0, from_matched_));
}

void MboxSplitter::feed(std::string_view bytes) {
    const uint64_t base = position_;
    position_ += bytes.size();
    size_t i = 0;
    while (i < bytes.size()) {
        if (mode_ == Mode::prefix) {
            const char c = bytes[i];
            if (from_matched_ == 0 && c == '>') {
                ++quote_marks_;
                ++i;
            } else if (c == kFrom[from_matched_]) {
                ++i;
                if (++from_matched_ == kFrom.size()) decide(true);
            } else {
                decide(false);  // c is not consumed: it is the rest of the line
            }
            continue;
        }
        const void* lf = std::memchr(bytes.data() + i, '\n', bytes.size() - i);
        size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - bytes.data()) + 1 : bytes.size();
        if (mode_ == Mode::separator) {
            const std::string_view piece = bytes.substr(i, end - i);
            if (separator_.size() < kMboxSeparatorLineLimit) {
                separator_.append(piece.substr(0, kMboxSeparatorLineLimit - separator_.size()));
            }
        } else if (mode_ == Mode::body) {
            // The whole lines after it that start with neither '>' nor 'F'
            // are body lines too: taken with it in one piece.
            while (lf && end < bytes.size() && bytes[end] != '>' && bytes[end] != 'F') {
                const void* next = std::memchr(bytes.data() + end, '\n', bytes.size() - end);
                if (!next) break;
                end = static_cast<size_t>(static_cast<const char*>(next) - bytes.data()) + 1;
            }
            append(bytes.substr(i, end - i));
        }
        i = end;
        if (lf) {
            line_start_ = base + end;
            if (mode_ == Mode::separator) open_message();
            mode_ = Mode::prefix;
            quote_marks_ = 0;
            from_matched_ = 0;
        }
    }
}

void MboxSplitter::finish() {
    if (mode_ == Mode::prefix && (quote_marks_ > 0 || from_matched_ > 0)) decide(false);
    if (mode_ == Mode::separator) {
        line_start_ = position_;
        open_message();
    }
    if (in_message_) complete(position_);
    mode_ = Mode::prefix;
    quote_marks_ = 0;
    from_matched_ = 0;
}

void MboxSplitter::abandon() {
    current_ = MboxMessage{};
    std::string().swap(separator_);
    in_message_ = false;
    held_ = 0;
    tail_size_ = 0;
    mode_ = Mode::drop;
}

std::string mbox_message_too_large_text(uint64_t length, uint64_t limit) {
    return fmt::format("message of {} bytes is larger than the {} bytes a message may have; not imported", length, limit);
}

void skip_mbox_message_too_large(const MboxImport& file, const MboxMessage& message, uint64_t index) {
    push_skipped_input(file.lists, file.path_text, index, eml_refusal_code(EmlRefusal::no_header_block),
                       mbox_message_too_large_text(message.length, file.message_limit));
}

std::optional<PlanFolder> import_mbox_file(ImportFileSystem& fs, ImportDetails& lists, const std::filesystem::path& path,
                                           std::string_view parent_folder_path, uint64_t message_limit,
                                           MboxMessageSink* sink, ImportReadProgress* progress) {
    const std::string path_text = import_path_text(path);
    auto reader = fs.open_input_reader(path);
    if (!reader) {
        push_skipped_input(lists, path_text, std::nullopt, kSkipIoError, "cannot read: " + display_io_error(reader.error()));
        return std::nullopt;
    }
    const std::string name = import_file_stem(path.native()).value_or("mbox");
    PlanFolder folder = new_plan_folder(name);
    const std::string folder_path = std::string(parent_folder_path) + "/" + name;
    const MboxImport file{path, path_text, folder, folder_path, lists, message_limit};
    if (sink) sink->begin(file);
    // Left by an exception, the sink may still be placing messages into the
    // folder and lists: it is waited for while they are alive.
    struct SinkDrain {
        MboxMessageSink* sink;
        int exceptions = std::uncaught_exceptions();
        ~SinkDrain() {
            if (!sink || std::uncaught_exceptions() <= exceptions) return;
            try {
                sink->end();
            } catch (...) {  // the exception already on its way is the one reported
            }
        }
    } drain{sink};
    uint64_t n = 0;
    MboxSplitter splitter(
        [&](MboxMessage&& m) {
            ++n;
            if (sink) {
                sink->take(std::move(m), n);
                return;
            }
            if (m.oversized || m.length > message_limit) {
                skip_mbox_message_too_large(file, m, n);
                return;
            }
            const std::string_view contents = std::string_view(m.contents).substr(0, m.length);
            import_eml_bytes(lists, contents, mbox_envelope_time(m.envelope_date), InputOrigin{path_text, n}, folder,
                             folder_path);
        },
        message_limit > UINT64_MAX - 2 ? UINT64_MAX : message_limit + 2);
    // Buffers read into in turn, so that the hashing may lag a few pieces
    // behind the reading and splitting.
    std::array<std::vector<uint8_t>, kReadBuffers> buffers;
    PieceHasher sha;  // of what is read, so that a file changed afterwards is noticed
    for (uint64_t k = 0;; ++k) {
        std::vector<uint8_t>& buffer = buffers[k % buffers.size()];
        if (k >= buffers.size()) {
            sha.wait_for(k - buffers.size() + 1);  // the piece read into it last
        } else {
            buffer.resize(kMboxReadBufferSize);
        }
        auto got = (*reader)->read(buffer);
        if (!got) {
            sha.wait();
            splitter.abandon();
            if (sink) sink->end();
            push_skipped_input(lists, path_text, splitter.completed() + 1, kSkipIoError,
                               "read error inside mbox; rest of file not imported: " + display_io_error(got.error()));
            return folder;
        }
        if (*got == 0) break;
        sha.add(std::span<const uint8_t>(buffer.data(), *got));
        splitter.feed(std::string_view(reinterpret_cast<const char*>(buffer.data()), *got));
        if (progress) progress->advance(*got);
    }
    record_import_source(lists, path, sha.end());
    splitter.finish();
    if (sink) sink->end();
    return folder;
}

}  // namespace kelvane
