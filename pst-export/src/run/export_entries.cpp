// The writing loop of an export: every message of every exported folder read,
// converted and written into the archive, with its notes and the record the
// read-back will hold it to.
//
// The messages of all folders are converted on the run's ordered pool (read,
// MIME or .msg, CRC-32 and deflate of the entry) and written here in their
// order; the subnode reads a worker made are replayed on this thread first
// (see kelvane/pst-format/ndb/subnode_replay.hpp), so the archive, the notes,
// the progress reports and the first failure are those of converting every
// message here in turn.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "run/export_message_work.hpp"
#include "run/in_flight_bytes.hpp"
#include "run/message_blocks.hpp"
#include "kelvane/pst-format/ndb/subnode_replay.hpp"

namespace kelvane {
namespace {

// Messages differ widely in size, so a worker claims one at a time.
constexpr std::size_t kMessagesPerClaim = 1;
// The most of a message's stored blocks a worker reads ahead and holds while
// it converts the message; the rest it reads as the conversion asks.
constexpr uint64_t kHeldMessageBytes = 4ull << 20;

// An I/O error of the output file (a full disk) is the output's I/O error;
// anything else the writer refuses is a failure to write the archive.
ExportError zip_failure(const ZipError& error, const std::string& output_display) {
    if (error.kind() == ZipErrorKind::Io) return ExportError::io(output_display, error.to_string());
    return ExportError::verification_failed(fmt::format("writing the archive: {}", error.to_string()));
}

// One message as a worker leaves it.
struct PooledMessage {
    bool on_calling_thread = true;  // converted on the calling thread (no worker, or the worker's result unusable)
    SubnodePrefetch prefetched;
    std::vector<BlockId> reads;  // the subnode trees the conversion asked for, in order
    std::vector<CopiedSlot> tree_blocks;  // the blocks of those trees, as the worker read them
    ConvertedExportMessage converted;
    uint64_t held = 0;  // bytes counted in the in-flight bound
    // The source summary's count of the message, taken over the trees the
    // conversion read; kept once the replay has proven them.
    std::optional<MessageAttachmentCount> counted;
};

class ExportLoop {
public:
    ExportLoop(const ExportRootMessages& root, const std::vector<ExportFolder>& folders, const ExportOptions& options,
               ZipWriter& writer, ExportCounters& counters, const PstFile& file,
               std::vector<ExportReportNote>& notes, const NameToIdMap* names, ExportExpectations& expectations,
               const std::string& output_display, MessageAttachmentRecords* summary_counts,
               DeferredMessageChecks* load_checks)
        : options_(options),
          writer_(writer),
          counters_(counters),
          file_(file),
          notes_(notes),
          expectations_(expectations),
          output_display_(output_display),
          summary_counts_(summary_counts),
          load_checks_(load_checks),
          top_{std::string(), root.message_nids} {
        if (names) name_index_.emplace(*names);
        work_.emplace(ExportMessageWork{file, options, names, name_index_ ? &*name_index_ : nullptr, load_checks});
        folders_.push_back(&top_);
        mbox_names_.push_back(root.mbox_entry_name);
        for (const ExportFolder& f : folders) {
            folders_.push_back(&f);
            mbox_names_.push_back(options.format == ExportFormat::mbox ? f.path + ".mbox" : std::string());
        }
        starts_.reserve(folders_.size() + 1);
        uint64_t at = 0;
        for (const ExportFolder* f : folders_) {
            starts_.push_back(at);
            at += f->message_nids.size();
        }
        starts_.push_back(at);
    }

    std::expected<void, ExportError> run() {
        const std::size_t n = static_cast<std::size_t>(starts_.back());
        OrderedPool pool(options_.workers.value_or(pool_workers_for(file_)), kMessagesPerClaim);
        const bool pooled = pool.workers() > 0 && n > pool.chunk();
        if (pooled) blocks_.emplace(file_);
        InFlightBytes in_flight(options_.bytes_in_flight, pool.chunk());
        const auto produce = [&](std::size_t i) {
            PooledMessage item;
            if (!pooled) return item;
            if (in_flight.enter(i)) convert_on_worker(i, item);
            in_flight.leave(item.held);
            return item;
        };
        const auto consume = [&](std::size_t i, PooledMessage& item) {
            try {
                const uint64_t held = item.held;
                const bool go_on = consume_message(i, item);
                in_flight.give_back(i, held);
                if (!go_on) in_flight.stop();
                return go_on;
            } catch (...) {
                in_flight.stop();
                throw;
            }
        };
        pool.run<PooledMessage>(n, produce, consume);
        if (failure_) return std::unexpected(std::move(*failure_));
        if (auto done = advance_to(folders_.size()); !done) return done;
        return {};
    }

private:
    std::size_t folder_of(std::size_t i) const {
        return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin()) - 1;
    }

    ConvertedExportMessage convert(std::size_t i, std::optional<uint64_t> size_limit = std::nullopt) const {
        const std::size_t f = folder_of(i);
        const uint64_t index = i - starts_[f];
        return convert_export_message(*work_, *folders_[f], index, folders_[f]->message_nids[index], mbox_names_[f],
                                      size_limit);
    }

    // The worker's part: the message converted over its subnode trees read
    // ahead. Anything that keeps the result from standing for the calling
    // thread's own (a tree not read ahead, a fault) leaves the message to it,
    // and so does a message larger than the bound on bytes waiting, which is
    // converted there alone rather than beside others of its kind.
    void convert_on_worker(std::size_t i, PooledMessage& item) const {
        try {
            const std::size_t f = folder_of(i);
            const NodeId nid = folders_[f]->message_nids[i - starts_[f]];
            // The message's blocks read in runs of their own and held, so
            // that no read of this worker takes another message's blocks.
            HeldBlocks held(file_, nullptr, kHeldMessageBytes);
            const NoNodeReadAhead held_whole;
            std::vector<BlockSlot> tree_slots;
            const NodeEntry* entry = find_node(file_, nid);
            if (entry != nullptr) hold_message_blocks(file_, *entry, *blocks_, held, kHeldMessageBytes, tree_slots);
            if (entry != nullptr && entry->bid_sub != 0) {
                item.prefetched = prefetch_subnode_trees(file_, entry->bid_sub, file_.limits.max_subnodes);
            }
            ReadAheadTrees trees(item.prefetched);
            {
                const ScopedSubnodeTreeReader scope(trees);
                item.converted = convert(i, options_.bytes_in_flight);
                // The source summary's step over the same trees, while this
                // thread's read windows hold the message's blocks.
                if (summary_counts_ && item.converted.exported && !item.converted.too_large && !trees.missed) {
                    item.counted = count_message_attachments_beside(ReadContext(file_, options_.limits), nid, trees);
                }
            }
            if (trees.missed || item.converted.too_large) {
                item = PooledMessage{};
                return;
            }
            item.reads = std::move(trees.reads);
            // The replay of those reads takes the trees' blocks from here.
            item.tree_blocks = copy_held_slots(file_, held, tree_slots);
            item.on_calling_thread = false;
            item.held = item.converted.held_bytes();
            for (const CopiedSlot& slot : item.tree_blocks) item.held += slot.bytes.size();
        } catch (...) {
            item = PooledMessage{};
        }
    }

    // The calling thread's part: the worker's subnode reads asked of the
    // file in order; the message converted here when one is refused. The
    // worker's count for the summary is kept with its conversion.
    ConvertedExportMessage resolve(std::size_t i, PooledMessage& item) const {
        const auto here = [&] { return convert(i); };
        if (item.on_calling_thread) return here();
        HeldBlocks held(file_, nullptr, kHeldMessageBytes);
        for (const CopiedSlot& slot : item.tree_blocks) held.keep(file_, slot.ib, slot.bytes);
        return replay_tree_reads(file_, item.reads, item.prefetched, here, [&]() -> ConvertedExportMessage {
            if (item.counted) summary_counts_->keep(*item.counted);
            return std::move(item.converted);
        });
    }

    bool consume_message(std::size_t i, PooledMessage& item) {
        const std::size_t f = folder_of(i);
        if (auto done = advance_to(f); !done) {
            failure_ = std::move(done).error();
            return false;
        }
        report_progress(kStageExport, counters_.exported + 1, counters_.total);
        ConvertedExportMessage message = resolve(i, item);
        item = PooledMessage{};  // what the worker held goes now, not when the slot is reused
        const NodeId nid = folders_[f]->message_nids[i - starts_[f]];
        // The load's check of the message, from the conversion that stands.
        if (load_checks_ && message.load_check) load_checks_->record(nid, std::move(*message.load_check));
        if (auto done = write_message(f, nid, message); !done) {
            failure_ = std::move(done).error();
            return false;
        }
        return true;
    }

    std::expected<void, ExportError> write_message(std::size_t f, NodeId nid, ConvertedExportMessage& m) {
        if (!m.exported) {
            ++counters_.skipped;
            for (ExportReportNote& note : m.notes) notes_.push_back(std::move(note));
            return {};
        }
        for (ExportReportNote& note : m.notes) notes_.push_back(std::move(note));
        const ExportFormat format = options_.format;
        if (format == ExportFormat::msg) {
            expectations_.msg_digests[m.name] = {nid, m.digest};
            if (auto added = add_prepared_zip_entry(writer_, m.name, m.entry); !added) {
                return std::unexpected(zip_failure(added.error(), output_display_));
            }
        } else if (format == ExportFormat::eml) {
            expectations_.records[m.name].emplace_back(nid, std::move(m.record));
            if (auto added = add_prepared_zip_entry(writer_, m.name, m.entry); !added) {
                return std::unexpected(zip_failure(added.error(), output_display_));
            }
        } else {
            expectations_.records[mbox_names_[f]].emplace_back(nid, std::move(m.record));
            if (!stream_) {
                auto begun = begin_zip_stream_entry(writer_, mbox_names_[f]);
                if (!begun) return std::unexpected(zip_failure(begun.error(), output_display_));
                stream_.emplace(std::move(*begun));
            }
            for (const std::string& piece : m.mbox_pieces) {
                if (auto written = write_zip_stream_chunk(writer_, *stream_, piece); !written) {
                    return std::unexpected(zip_failure(written.error(), output_display_));
                }
            }
        }
        ++counters_.exported;
        return {};
    }

    // Ends every folder before `f`: its streamed entry finished, or for an
    // empty folder below the top its directory entry ("eml" and "msg").
    std::expected<void, ExportError> advance_to(std::size_t f) {
        for (; current_ < f; ++current_) {
            const bool empty = starts_[current_] == starts_[current_ + 1];
            if (empty) {
                if (current_ != 0 && options_.format != ExportFormat::mbox) {
                    if (auto added = add_zip_directory_entry(writer_, folders_[current_]->path + "/"); !added) {
                        return std::unexpected(zip_failure(added.error(), output_display_));
                    }
                }
            } else if (stream_) {
                auto finished = finish_zip_stream_entry(writer_, std::move(*stream_));
                stream_.reset();
                if (!finished) return std::unexpected(zip_failure(finished.error(), output_display_));
            }
        }
        return {};
    }

    const ExportOptions& options_;
    ZipWriter& writer_;
    ExportCounters& counters_;
    const PstFile& file_;
    std::vector<ExportReportNote>& notes_;
    ExportExpectations& expectations_;
    const std::string& output_display_;
    MessageAttachmentRecords* summary_counts_;  // none: the summary reads every message itself
    DeferredMessageChecks* load_checks_;        // none: the load was made whole
    const ExportFolder top_;
    std::optional<NamedPropertyIndex> name_index_;
    std::optional<ExportMessageWork> work_;
    std::optional<InternalBlockIndex> blocks_;  // the workers' (pooled runs only)
    std::vector<const ExportFolder*> folders_;  // the top level first, then the folder list
    std::vector<std::string> mbox_names_;        // each folder's ".mbox" entry ("mbox" only)
    std::vector<uint64_t> starts_;               // the first message of each folder in the run's order, then the total
    std::size_t current_ = 0;                    // the folder being written
    std::optional<ZipStreamEntry> stream_;       // its open ".mbox" entry
    std::optional<ExportError> failure_;
};

}  // namespace

std::expected<void, ExportError> export_folder_messages(const ExportRootMessages& root,
                                                        const std::vector<ExportFolder>& folders,
                                                        const ExportOptions& options, ZipWriter& writer,
                                                        ExportCounters& counters, const PstFile& file,
                                                        std::vector<ExportReportNote>& notes,
                                                        const NameToIdMap* names, ExportExpectations& expectations,
                                                        const std::string& output_display,
                                                        MessageAttachmentRecords* summary_counts,
                                                        DeferredMessageChecks* load_checks) {
    ExportLoop loop(root, folders, options, writer, counters, file, notes, names, expectations, output_display,
                    summary_counts, load_checks);
    return loop.run();
}

std::expected<ZipArchiveEnd, ExportError> finish_export_archive(ZipWriter writer, const std::string& output_display) {
    auto end = write_zip_central_directory(std::move(writer));
    if (!end) return std::unexpected(zip_failure(end.error(), output_display));
    return std::move(*end);
}

}  // namespace kelvane
