// The read-back of a written export archive: every entry listed from the
// central directory, read (size and CRC-32 checked), parsed again and
// compared with what was written. The .msg entries are read and parsed on
// the workers of an ordered pool and compared here in order; EML and
// ".mbox" entries are read here, message by message.
#include <fmt/format.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvane/pst-export/mbox/mbox_zip.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-export/zip/zip_reader.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-msg/msg_reader.hpp"

namespace kelvane {
namespace {

// .msg entries differ widely in size, so a worker claims one at a time.
constexpr std::size_t kMsgEntriesPerClaim = 1;

// The limits a .msg entry is read back under.
constexpr MsgReadLimits kReadBackMsgLimits{0x40000000, 200000, 32};

ExportError failed(std::string text) { return ExportError::verification_failed(std::move(text)); }

// What reading a .msg entry back gives, apart from the expectation it is
// held to: the read's failure, the parse's failure or the model's digest.
struct MsgEntryReadBack {
    bool made = false;  // false: not read yet (left to the calling thread)
    std::optional<std::string> read_failure;
    std::optional<std::string> parse_failure;
    ReadBackDigest digest{};
};

MsgEntryReadBack read_back_msg_entry(const ReadAt& archive, const ZipEntry& entry) {
    MsgEntryReadBack r;
    r.made = true;
    auto data = read_zip_entry_data(archive, entry);
    if (!data) {
        r.read_failure = data.error().to_string();
        return r;
    }
    auto model = read_msg(*data, kReadBackMsgLimits);
    if (!model) {
        r.parse_failure = model.error().to_string();
        return r;
    }
    r.digest = digest_msg_model(*model);
    return r;
}

// The entry held to its expectation. `made`: the entry as a worker read it
// back, or one not read yet, read here.
std::expected<void, ExportError> verify_msg_entry(const ReadAt& archive, const ZipEntry& entry,
                                                  ExportExpectations& expectations, MsgEntryReadBack made) {
    const auto found = expectations.msg_digests.find(entry.name);
    if (found == expectations.msg_digests.end()) return std::unexpected(failed(fmt::format("unexpected entry {}", entry.name)));
    const auto [nid, digest] = found->second;
    expectations.msg_digests.erase(found);
    const MsgEntryReadBack read = made.made ? std::move(made) : read_back_msg_entry(archive, entry);
    if (read.read_failure) return std::unexpected(failed(*read.read_failure));
    if (read.parse_failure) {
        return std::unexpected(failed(fmt::format("{} (message 0x{:X}): {}", entry.name, nid, *read.parse_failure)));
    }
    if (read.digest != digest) {
        return std::unexpected(
            failed(fmt::format("{} (message 0x{:X}): the .msg read back differs from what was written", entry.name, nid)));
    }
    return {};
}

// The bytes of .msg entries that workers read back at once (an entry's
// compressed and uncompressed bytes, a rough measure of what its read and
// parse hold). A worker waits for room, unless nothing is held: every entry
// taken is given back when its worker is done with it, whatever the calling
// thread does, so a wait always ends.
class BytesOnWorkers {
public:
    explicit BytesOnWorkers(uint64_t bound) : bound_(bound) {}

    void take(uint64_t bytes) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_ == 0 || held_ + bytes <= bound_; });
        held_ += bytes;
    }
    void give_back(uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            held_ -= bytes;
        }
        changed_.notify_all();
    }

private:
    const uint64_t bound_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t held_ = 0;
};

// .msg entries larger than this are read back on the calling thread alone;
// the smaller ones on workers, at most kMsgBytesOnWorkers of them at once.
constexpr uint64_t kMsgEntryOnWorkerBound = uint64_t{16} << 20;
constexpr uint64_t kMsgBytesOnWorkers = uint64_t{64} << 20;

// The .msg entries of the archive, read back on the workers (inflate,
// CRC-32, parse, digest) and held to their expectations here, in the
// central directory's order: the checks, their texts, the first failure and
// the progress reports are those of reading every entry here in turn.
std::expected<void, ExportError> verify_msg_entries(const ReadAt& archive, const std::vector<ZipEntry>& all,
                                                    ExportExpectations& expectations, uint64_t exported,
                                                    unsigned workers, uint64_t& verified) {
    std::vector<const ZipEntry*> entries;
    entries.reserve(all.size());
    for (const ZipEntry& e : all) {
        if (!e.is_directory) entries.push_back(&e);
    }
    OrderedPool pool(archive.concurrent_reads() ? workers : 0, kMsgEntriesPerClaim);
    const bool pooled = pool.workers() > 0 && entries.size() > pool.chunk();
    BytesOnWorkers on_workers(kMsgBytesOnWorkers);
    const auto produce = [&](std::size_t i) {
        MsgEntryReadBack item;
        const ZipEntry& entry = *entries[i];
        if (!pooled || entry.uncompressed_size > kMsgEntryOnWorkerBound || entry.compressed_size > kMsgEntryOnWorkerBound) {
            return item;
        }
        const uint64_t bytes = entry.uncompressed_size + entry.compressed_size;
        on_workers.take(bytes);
        try {
            item = read_back_msg_entry(archive, entry);
        } catch (...) {
            item = MsgEntryReadBack{};  // read again here, where a fault reaches the caller
        }
        on_workers.give_back(bytes);
        return item;
    };
    std::optional<ExportError> failure;
    const auto consume = [&](std::size_t i, MsgEntryReadBack& item) {
        report_progress(kStageVerify, verified + 1, exported);
        if (auto done = verify_msg_entry(archive, *entries[i], expectations, std::move(item)); !done) {
            failure = std::move(done).error();
            return false;
        }
        ++verified;
        return true;
    };
    pool.run<MsgEntryReadBack>(entries.size(), produce, consume);
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// Reads an EML or ".mbox" entry message by message and compares each with
// its record as it comes, so that no more than one message of the entry is
// held at a time, however large the folder. The texts are those of reading
// the whole entry first: a read error ends it at once; a different number of
// messages is reported before any difference found in a message (the split
// then goes on to the end only to count); otherwise the first message that
// differs from its record.
std::expected<uint64_t, ExportError> verify_eml_entry(const ReadAt& archive, const ZipEntry& entry,
                                                      ExportFormat format, ExportExpectations& expectations) {
    const auto found = expectations.records.find(entry.name);
    if (found == expectations.records.end()) return std::unexpected(failed(fmt::format("unexpected entry {}", entry.name)));
    const std::vector<std::pair<NodeId, ReadBackRecord>> records = std::move(found->second);
    expectations.records.erase(found);

    uint64_t read = 0;
    std::optional<ExportError> difference;
    const auto compare = [&](std::string_view bytes) {
        const uint64_t i = read++;
        if (difference || i >= records.size()) return;
        auto parsed = check_eml_read_back(bytes);
        if (!parsed) {
            difference = failed(fmt::format("{} #{}: {}", entry.name, i + 1, parsed.error()));
            return;
        }
        const auto& [nid, expected] = records[i];
        if (!equal_read_back_records(expected, *parsed)) {
            difference = failed(fmt::format("{} #{} (message 0x{:X}): {} differ from the PST", entry.name, i + 1, nid,
                                            diff_read_back_fields(expected, *parsed)));
        }
    };
    if (format == ExportFormat::eml) {
        auto data = read_zip_entry_data(archive, entry);
        if (!data) return std::unexpected(failed(data.error().to_string()));
        compare(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } else {
        auto split = split_mbox_zip_entry(archive, entry);
        if (!split) return std::unexpected(failed(split.error().to_string()));
        while (auto item = (*split)->next()) {
            auto taken = take_mbox_message(std::move(*item));
            if (!taken) return std::unexpected(failed(fmt::format("{}: {}", entry.name, taken.error())));
            compare(taken->bytes);
        }
    }
    if (read != records.size()) {
        return std::unexpected(failed(fmt::format("{}: {} messages read back, {} written", entry.name, read, records.size())));
    }
    if (difference) return std::unexpected(std::move(*difference));
    return records.size();
}

}  // namespace

std::expected<void, ExportError> verify_export_archive(const ReadAt& archive, ExportFormat format,
                                                       ExportExpectations expectations, uint64_t exported,
                                                       Workers workers) {
    auto entries = read_zip_archive(archive);
    if (!entries) return std::unexpected(failed(fmt::format("archive unreadable: {}", entries.error().to_string())));
    uint64_t verified = 0;
    if (format == ExportFormat::msg) {
        KV_TRY(verify_msg_entries(archive, *entries, expectations, exported, workers.value_or(default_pool_workers()),
                                  verified));
    }
    for (const ZipEntry& entry : *entries) {
        if (entry.is_directory || format == ExportFormat::msg) continue;
        report_progress(kStageVerify, verified + 1, exported);
        KV_TRY_ASSIGN(const auto read_back, verify_eml_entry(archive, entry, format, expectations));
        verified += read_back;
    }
    if (verified != exported) return std::unexpected(failed(fmt::format("{} messages read back, {} exported", verified, exported)));
    return {};
}

}  // namespace kelvane
