/*
 * Keeps imported messages as records of where their bytes lie in the input files, and reads and
 * parses those bytes again when a message is loaded. During the walk a parsed message gets a place
 * with its range, lengths and digests, which is packed into the source of its folder; while an
 * allowance lasts, the parsed message is held in memory too. Loading checks the reread bytes
 * against the digest and otherwise reports the input as changed. The mbox sink takes split
 * messages in batches, parses them on a pool when there is one, and places them in file order:
 * begin, take per message, then end.
 */
#include "kelvane/pst-import/import_message_source.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/import_digest.hpp"
#include "kelvane/pst-import/mbox_split.hpp"
#include "kelvane/pst-import/msg_conversion.hpp"

namespace kelvane {
namespace {

// The SHA-256 of bytes, with one context for each thread that takes them.
Sha256Digest sha256_of(std::string_view bytes) {
    thread_local Sha256 sha;
    return sha.digest(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

// The index returned is what SourcedMessage::file holds, so files_ may only grow at its end. load
// reads files_ without the lock, so the files have to be added before messages are loaded from
// other threads.
uint32_t ImportMessageFiles::add_file(const std::filesystem::path& path) {
    files_.push_back(path.native());
    return static_cast<uint32_t>(files_.size() - 1);
}

// With 100 left, lengths of 60, 50 and 10 give true, false, false: 60 leaves 40, 50 does not fit
// and clears the rest, and 10 then finds nothing left.
bool ImportMessageFiles::take_held(uint64_t length) {
    if (length > held_left_) {
        held_left_ = 0;  // the messages after the first one not kept are not kept either
        return false;
    }
    held_left_ -= length;
    return true;
}

std::optional<std::filesystem::path> ImportMessageFiles::changed_input() const {
    std::lock_guard lock(mutex_);
    if (!changed_) return std::nullopt;
    return std::filesystem::path(files_[*changed_]);
}

WriterResult<PlanMessage> ImportMessageFiles::load(const SourcedMessage& m) const {
    if (m.held) {
        PlanMessage copy = *m.held;
        // The held message is shared and const, so the time goes on the copy. stamp_import_time
        // reaches just the messages in a folder's own list, which is why load sets it.
        copy.import_time = import_time_;
        return copy;
    }
    const std::filesystem::path path(files_[m.file]);
    std::expected<std::vector<uint8_t>, std::error_code> bytes;
    if (fs_.rereads_concurrently()) {
        bytes = fs_.reread_input_range(path, m.offset, m.length);
    } else {
        // Released at the end of this block, before changed() takes the same mutex.
        std::lock_guard lock(mutex_);
        bytes = fs_.reread_input_range(path, m.offset, m.length);
    }
    // An unreadable range, a wrong digest and bytes that no longer parse all end here. The first
    // file found changed stays the one that changed_input names, even when several threads fail at
    // once.
    const auto changed = [&]() -> WriterError {
        std::lock_guard lock(mutex_);
        if (!changed_) changed_ = m.file;
        return WriterError::invalid_input(source_changed_text(import_path_text(path)));
    };
    if (!bytes) return std::unexpected(changed());
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Declared out here because text may point into it until the message is parsed.
    std::string unquoted;
    // A coarse test: an ordinary reply line that starts with '>' also counts. That costs a second
    // split but cannot change the result.
    const auto quoted_line = [&] { return text.starts_with('>') || text.find("\n>") != std::string_view::npos; };
    if (m.kind == SourcedKind::mbox && !quoted_line()) {
        // No line to unquote (nor a separator line, or the message would have
        // ended there): split again, the bytes would come out as they are.
        text = text.substr(0, std::min<uint64_t>(m.parsed_length, text.size()));
    } else if (m.kind == SourcedKind::mbox) {
        // The message's lines split again behind a separator line of their
        // own: quoted separator lines come out unquoted as the first time.
        MboxSplitter splitter([&](MboxMessage&& split) { unquoted = std::move(split.contents); }, m.length + 1);
        splitter.feed("From \n");
        splitter.feed(text);
        splitter.finish();
        text = std::string_view(unquoted).substr(0, std::min<uint64_t>(m.parsed_length, unquoted.size()));
    }
    // The digest was taken over the text given to the parser, after unquoting and cutting, so it
    // is compared at the same stage here. The size goes first, so a wrong length costs no hashing.
    if (text.size() != m.parsed_length || sha256_of(text) != m.raw) {
        return std::unexpected(changed());
    }
    std::optional<PlanMessage> message;
    if (m.kind != SourcedKind::msg) {
        // For an mbox message the time comes from the record, as the separator line is not part of
        // the range read again.
        auto read = read_eml_message(text, m.envelope_time);
        if (read) message = std::move(read->message);
    } else {
        auto converted = open_msg_input(*bytes);
        if (converted) message = std::move(converted->message);
    }
    // The same bytes read the first time gave a message.
    if (!message) return std::unexpected(changed());
    message->import_time = import_time_;
    return std::move(*message);
}

std::expected<ReadImportMessage, EmlRefusal> read_import_eml(std::string_view bytes,
                                                             std::optional<uint64_t> envelope_time) {
    auto read = read_eml_message(bytes, envelope_time);
    if (!read) return std::unexpected(read.error());
    // The file index stays unset here; the caller fills it in once the message is accepted. For an
    // mbox message the caller also replaces kind, offset and length, but keeps parsed_length and
    // the digests.
    ReadImportMessage out{std::move(read->message), std::move(read->notes), SourcedMessage{}};
    out.place.kind = SourcedKind::eml;
    out.place.envelope_time = envelope_time;
    out.place.length = bytes.size();
    out.place.parsed_length = bytes.size();
    out.place.raw = sha256_of(bytes);
    out.place.values = digest_planned_values(out.message);
    return out;
}

MsgResult<ReadImportMessage> read_import_msg(std::span<const uint8_t> bytes) {
    KV_TRY_ASSIGN(MsgConversion converted, open_msg_input(bytes));
    ReadImportMessage out{std::move(converted.message), std::move(converted.notes), SourcedMessage{}};
    out.place.kind = SourcedKind::msg;
    // A .msg is read as a whole file, so both lengths are the file's size and the offset keeps its
    // default.
    out.place.length = bytes.size();
    out.place.parsed_length = bytes.size();
    out.place.raw = Sha256().digest(bytes);
    out.place.values = digest_planned_values(out.message);
    return out;
}

namespace {

constexpr uint8_t kHasEnvelopeTime = 1;
constexpr uint8_t kOnSide = 2;
// One offset and two lengths take 48 + 40 + 40 = 128 bits, which fills two 64-bit words exactly.
constexpr uint64_t kOffsetBits = 48;
constexpr uint64_t kLengthBits = 40;

}  // namespace

void ImportMessageSource::append(SourcedMessage m) {
    static_assert(sizeof(Packed) == 96);
    // A chunk is never moved once made, so growth copies no records. Its memory is not
    // initialised, so each field has to be assigned below.
    if (count_ % kChunkMessages == 0) chunks_.push_back(std::make_unique_for_overwrite<Packed[]>(kChunkMessages));
    Packed& p = chunks_.back()[count_ % kChunkMessages];
    p.raw = m.raw;
    p.values = m.values;
    p.envelope_time = m.envelope_time.value_or(0);
    p.file = m.file;
    p.kind = m.kind;
    p.flags = m.envelope_time ? kHasEnvelopeTime : 0;
    p.unused = 0;
    const bool fits = m.offset >> kOffsetBits == 0 && m.length >> kLengthBits == 0 && m.parsed_length >> kLengthBits == 0;
    // A held message, or a value too wide for its bits, goes to side_, and the first word then
    // carries the index there. The index is taken before the push, when the size is still the new
    // entry's position.
    if (m.held || !fits) {
        p.flags |= kOnSide;
        p.offset_and_length = side_.size();
        p.lengths = 0;
        side_.push_back(Side{std::move(m.held), m.offset, m.length, m.parsed_length});
    } else {
        // The low 16 bits of length sit above the offset, its high 24 bits start the second word,
        // and parsed_length follows them. Offset 5, length 0x12345 and parsed length 0x12000 give
        // 0x2345 << 48 | 5 and 0x1 | 0x12000 << 24.
        p.offset_and_length = m.offset | (m.length << kOffsetBits);
        p.lengths = (m.length >> (64 - kOffsetBits)) | (m.parsed_length << (kLengthBits - (64 - kOffsetBits)));
    }
    ++count_;
}

SourcedMessage ImportMessageSource::message(size_t i) const {
    const Packed& p = chunks_[i / kChunkMessages][i % kChunkMessages];
    SourcedMessage m;
    m.file = p.file;
    m.kind = p.kind;
    // The flag tells a stored time of 0 from no time.
    if ((p.flags & kHasEnvelopeTime) != 0) m.envelope_time = p.envelope_time;
    m.raw = p.raw;
    m.values = p.values;
    if ((p.flags & kOnSide) != 0) {
        const Side& side = side_[static_cast<size_t>(p.offset_and_length)];
        m.held = side.held;
        m.offset = side.offset;
        m.length = side.length;
        m.parsed_length = side.parsed_length;
    } else {
        constexpr uint64_t low_length_bits = 64 - kOffsetBits;
        m.offset = p.offset_and_length & ((uint64_t{1} << kOffsetBits) - 1);
        // Undoes the split made by append: 0x2345 from the first word and 0x1 << 16 from the
        // second give 0x12345 again.
        m.length = (p.offset_and_length >> kOffsetBits) |
                   ((p.lengths & ((uint64_t{1} << (kLengthBits - low_length_bits)) - 1)) << low_length_bits);
        m.parsed_length = p.lengths >> (kLengthBits - low_length_bits);
    }
    return m;
}

void ImportMessageSource::append_all(ImportMessageSource& other) {
    // Each record is unpacked and packed anew because its index into side_ differs in this source.
    // The file indexes are kept, so both sources must share one ImportMessageFiles, and other must
    // not be this source, or the loop would chase its own growing count.
    for (size_t i = 0; i < other.count_; ++i) append(other.message(i));
    other.chunks_.clear();
    other.side_.clear();
    other.count_ = 0;
}

// Null both for a folder without a source and for a source of another type.
const ImportMessageSource* import_source_of(const PlanFolder& folder) {
    return dynamic_cast<const ImportMessageSource*>(folder.message_source.get());
}

namespace {

// The walk's own source of a folder, made when the folder has none. Only the
// walk changes a source, before the plan is handed on.
ImportMessageSource& own_source(PlanFolder& folder, const std::shared_ptr<ImportMessageFiles>& files) {
    if (!folder.message_source) folder.message_source = std::make_shared<ImportMessageSource>(files);
    return const_cast<ImportMessageSource&>(*import_source_of(folder));
}

}  // namespace

void place_import_message(const ImportKeeping& keeping, ImportDetails& lists, PlanFolder& folder,
                          std::string_view folder_path, const InputOrigin& origin, ReadImportMessage&& read) {
    // Made first, because the subject is read from the message before it is moved away.
    lists.imported.push_back(ImportedEntry{origin, std::string(folder_path), read.message.subject, std::move(read.notes)});
    if (!keeping.files) {
        folder.messages.push_back(std::move(read.message));
        return;
    }
    SourcedMessage place = std::move(read.place);
    // The allowance is counted in input bytes, not in the size of the parsed message. A message
    // that is not held is dropped here and parsed again by load.
    if (keeping.files->take_held(place.length)) place.held = std::make_shared<const PlanMessage>(std::move(read.message));
    own_source(folder, keeping.files).append(std::move(place));
}

void append_folder_messages(PlanFolder& into, PlanFolder& from) {
    into.messages.reserve(into.messages.size() + from.messages.size());
    for (PlanMessage& m : from.messages) into.messages.push_back(std::move(m));
    if (!from.message_source) return;
    // Taking over the whole source saves repacking; records are copied just when both folders have
    // one.
    if (!into.message_source) {
        into.message_source = std::move(from.message_source);
        return;
    }
    const auto* a = import_source_of(into);
    const auto* b = import_source_of(from);
    if (a && b) const_cast<ImportMessageSource*>(a)->append_all(*const_cast<ImportMessageSource*>(b));
}

namespace {

// The messages read together on the pool: up to this many bytes (or the
// files' batch_messages, whichever comes first).
constexpr uint64_t kMboxBatchBytes = uint64_t{16} << 20;

}  // namespace

SourcedMboxSink::~SourcedMboxSink() {
    // The thread exists once a full batch was handed on. It must be joined before the members it
    // uses go away, and a std::thread destroyed while joinable ends the program.
    if (!placer_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;  // batches still queued (the split failed) are dropped
    }
    changed_.notify_all();
    placer_.join();
}

void SourcedMboxSink::begin(const MboxImport& file) {
    // Set before the first batch is queued and reset after the last is placed, so the placing
    // thread reads file_ and file_index_ without the lock.
    file_.emplace(file);
    file_index_ = keeping_.files->add_file(file.path);
}

void SourcedMboxSink::take(MboxMessage&& message, uint64_t index) {
    batch_bytes_ += message.contents.capacity();  // what the batch holds, room included
    batch_.emplace_back(std::move(message), index);
    // The message that reaches a bound still belongs to the batch: 15 MiB held plus a message of 4
    // MiB makes a batch of 19 MiB.
    if (batch_bytes_ < kMboxBatchBytes && batch_.size() < keeping_.files->batch_messages()) return;
    Batch full = std::move(batch_);
    batch_ = Batch{};
    batch_bytes_ = 0;
    if (keeping_.files->pool()) {
        hand_on(std::move(full));
    } else {
        read_and_place(full);
    }
}

// Queues a full batch for the placing thread, once fewer than
// kMboxBatchesAhead are in flight.
void SourcedMboxSink::hand_on(Batch&& batch) {
    std::deque<Batch> placed;
    {
        std::unique_lock lock(mutex_);
        // The wait bounds the memory held when splitting is faster than placing. A fault ends it
        // too, and is thrown here so that the split stops early.
        changed_.wait(lock, [this] { return in_flight_ < kMboxBatchesAhead || fault_; });
        if (fault_) std::rethrow_exception(fault_);
        queued_.push_back(std::move(batch));
        ++in_flight_;
        placed.swap(placed_);
    }
    changed_.notify_all();
    // Freed outside the lock, on this thread: the memory allocator's lock of
    // the splitting thread is not taken by the placing one.
    placed.clear();
    // A file that fits in one batch starts no thread. The batch queued before the start is not
    // missed, since the thread tests the queue before it sleeps.
    if (!placer_.joinable()) placer_ = std::thread([this] { place_queued(); });
}

// The placing thread: the queued batches in order, each freed here once
// placed. After a fault nothing more is placed.
void SourcedMboxSink::place_queued() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !queued_.empty() || closing_; });
        if (closing_) return;
        Batch batch = std::move(queued_.front());
        queued_.pop_front();
        // After a fault the batches are still taken and counted down, or wait_placed would never
        // see in_flight_ reach 0.
        const bool failed = fault_ != nullptr;
        lock.unlock();
        if (!failed) {
            try {
                read_and_place(batch);
            } catch (...) {
                // The exception is stored because one that left the thread function would end the
                // program.
                lock.lock();
                fault_ = std::current_exception();
                lock.unlock();
            }
        }
        lock.lock();
        placed_.push_back(std::move(batch));  // freed by the splitting thread, which made it
        --in_flight_;
        changed_.notify_all();
    }
}

// Waits until every queued batch is placed; a fault of the placing thread
// is thrown here.
void SourcedMboxSink::wait_placed() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return in_flight_ == 0; });
    placed_.clear();
    if (fault_) std::rethrow_exception(fault_);
}

void SourcedMboxSink::end() {
    // The queued batches come first, so the remainder, read on this thread, keeps its place in
    // file order.
    wait_placed();
    read_and_place(batch_);
    batch_.clear();
    batch_bytes_ = 0;
    file_.reset();
}

void SourcedMboxSink::read_and_place(const Batch& batch) {
    const MboxImport& file = *file_;
    using Read = std::optional<std::expected<ReadImportMessage, EmlRefusal>>;
    const auto too_large = [&](const MboxMessage& m) { return m.oversized || m.length > file.message_limit; };
    const auto produce = [&](size_t i) -> Read {
        const MboxMessage& m = batch[i].first;
        // The empty result stands for a message over the limit, which is not parsed; consume turns
        // it into a skip.
        if (too_large(m)) return std::nullopt;
        return read_import_eml(std::string_view(m.contents).substr(0, m.length), mbox_envelope_time(m.envelope_date));
    };
    const auto consume = [&](size_t i, Read& read) {
        const auto& [m, n] = batch[i];
        if (!read) {
            skip_mbox_message_too_large(file, m, n);
        } else if (!*read) {
            push_skipped_input(file.lists, file.path_text, n, eml_refusal_code(read->error()),
                               std::string(eml_refusal_text(read->error())));
        } else {
            ReadImportMessage& message = **read;
            // read_import_eml described a buffer in memory; these values point to the raw range in
            // the mbox that load reads again.
            message.place.kind = SourcedKind::mbox;
            message.place.file = file_index_;
            message.place.offset = m.offset;
            message.place.length = m.raw_length;
            place_import_message(keeping_, file.lists, file.folder, file.folder_path, InputOrigin{file.path_text, n},
                                 std::move(message));
        }
        return true;
    };
    if (OrderedPool* pool = keeping_.files->pool()) {
        pool->run<Read>(batch.size(), produce, consume);
    } else {
        for (size_t i = 0; i < batch.size(); ++i) {
            Read read = produce(i);
            consume(i, read);
        }
    }
}

}  // namespace kelvane
