// run_split: source checks, planning with measured size margins, naming and
// refusal, the manifest's life, part writing, re-reading, verification, the
// source's second hash and the commits.
#include "kelvane/pst-split/split_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "kelvane/pst-format/le/utf8.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-format/ordered_pool.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/io_error.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/report/source_refusal.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-report/envelope.hpp"
#include "kelvane/pst-split/mailbox.hpp"
#include "kelvane/pst-split/mailbox_listing.hpp"
#include "kelvane/pst-split/part_content.hpp"
#include "kelvane/pst-split/source_admission.hpp"
#include "kelvane/pst-split/split_verify.hpp"
#include "kelvane/pst-writer/pst_output.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "kelvane/pst-format/result.hpp"
#include "run/split_steps.hpp"

namespace kelvane {
namespace {

constexpr std::string_view kOstRefusal = "this is an OST file: convert it to PST first (kelvane convert), then split the PST";
constexpr std::string_view kExistsMessage = "already exists; nothing was written (remove it or choose another --out/--name)";

bool is_already_exists(const std::error_code& error) { return error == std::errc::file_exists; }

// The part writer's inputs that outlive one part: the index over the source
// and the tables decoded so far, made when the first part is written.
struct PartWriting {
    PartWriting(const PstFile& s, const Mailbox& m, const ReaderLimits& l, std::string name, unsigned part_workers)
        : source(s), mailbox(m), limits(l), store_name(std::move(name)),
          parts(s.byte_source.concurrent_reads() ? part_workers : 0, 1) {}

    const PstFile& source;
    const Mailbox& mailbox;
    const ReaderLimits& limits;
    std::string store_name;  // the source store's display name
    std::optional<PartSourceIndex> index;
    PartTableCache cache;
    // The source summary's counts of the messages the copies read.
    MessageAttachmentRecords summary_counts;
    // The source's raw digest of each message a part's copy took, over the
    // node it copied, for the proof of the parts: forty bytes a message.
    std::mutex digests_mutex;
    SourceMessageDigests source_digests;
    void take_source_digest(NodeId nid, const Sha256Digest& digest) {
        const std::lock_guard lock(digests_mutex);
        source_digests.emplace_back(nid, digest);
    }
    // What a written part's copies tell the run.
    PartCopyObservers observers() {
        PartCopyObservers observers;
        observers.summary_counts = &summary_counts;
        observers.digested = [this](NodeId nid, const Sha256Digest& digest) { take_source_digest(nid, digest); };
        return observers;
    }
    // The digests, ascending.
    const SourceMessageDigests& sorted_source_digests() {
        std::sort(source_digests.begin(), source_digests.end());
        return source_digests;
    }
    // The workers that copy each part's messages ahead of its writer (none
    // when the source cannot be read from several threads).
    OrderedPool copies{pool_workers_for(source), 32};
    // The workers that write and read back whole parts side by side, a part
    // a claim, when a run has several parts (none: one after the other on
    // the calling thread).
    OrderedPool parts;

    SplitStatus ensure_index() {
        if (index) return {};
        KV_TRY_ASSIGN(auto built, PartSourceIndex::build(ReadContext(source, limits), mailbox));
        index.emplace(std::move(built));
        return {};
    }
};

// Everything one part's node source borrows. `copies`: the pool that copies
// its messages ahead of the writer, or none. `observed`: the part is being
// written, and its copies count the source summary's attachments and take
// the source digests; a part only measured leaves both alone.
struct PartJob {
    std::set<NodeId> messages;
    PartContent content;
    PartNodeSource nodes;

    PartJob(PartWriting& writing, const PlannedPart& part, OrderedPool* copies, bool observed)
        : messages(part.messages.begin(), part.messages.end()),
          content{writing.source, messages, writing.limits, writing.index->part_counts(messages),
                  fmt::format("{} ({})", writing.store_name, part.label)},
          nodes(*writing.index, writing.cache, content, copies,
                observed ? writing.observers() : PartCopyObservers{}) {}
};

SplitStatus observe(const SplitStepObserver& observer, SplitStep step, size_t index) {
    if (!observer) return {};
    return observer(step, index);
}

// `work(k)` for k in [0, n) on `pool`, several at a time, each with the
// progress it reports recorded on its worker; each result handed to
// `take(k, value)` in order of k, its progress replayed first. The first
// failure in that order ends the run and is returned; nothing after it is
// taken.
template <class T, class Work, class Take>
SplitStatus run_parts_in_order(OrderedPool& pool, size_t n, Work&& work, Take&& take) {
    struct Ahead {
        ProgressRecording progress;
        std::optional<SplitResult<T>> result;
    };
    std::atomic<bool> stopped{false};
    std::optional<SplitError> failure;
    pool.run<Ahead>(
        n,
        [&](size_t k) {
            Ahead ahead;
            if (stopped.load(std::memory_order_relaxed)) return ahead;
            const ScopedProgressRecording recording(ahead.progress);
            ahead.result.emplace(work(k));
            return ahead;
        },
        [&](size_t k, Ahead& ahead) {
            internal_check(ahead.result.has_value(), "a part taken before the run stopped");
            ahead.progress.replay();
            if (!*ahead.result) {
                failure.emplace(std::move(*ahead.result).error());
                stopped.store(true, std::memory_order_relaxed);
                return false;
            }
            take(k, std::move(**ahead.result));
            return true;
        });
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// The size of planned part `part` written whole into a scratch file, its
// messages copied ahead by `copies` (none: as the writer takes them).
SplitResult<uint64_t> measure_part(PartWriting& writing, const PlannedPart& part, uint8_t crypt, OrderedPool* copies) {
    KV_TRY(writing.ensure_index());
    auto scratch = open_scratch_file();
    if (!scratch) return std::unexpected(SplitError::io("scratch output", display_io_error(scratch.error())));
    PartJob job(writing, part, copies, false);
    KV_TRY_ASSIGN(WrittenFile written, write_pst_file<SplitError>(job.nodes, crypt, std::move(*scratch)));
    return written.length;  // the scratch file vanishes as `written` goes
}

// The scratch bytes that parts measured side by side may hold at once: as
// many parts are measured at a time as this holds at the size limit (each
// part comes out near it), at most one a part worker.
inline constexpr uint64_t kMeasureScratchBytes = uint64_t{2} << 30;

// The sizes of the plan's parts of two or more messages, each measured on a
// scratch file after the observer's go-ahead, in plan order, or the first
// failure in plan order. With part workers (and two such parts or more) the
// parts are measured on workers, several at a time, their progress handed on
// in plan order.
struct MeasuredPart {
    size_t index = 0;
    uint64_t size = 0;
};
SplitResult<std::vector<MeasuredPart>> measure_parts(PartWriting& writing, const SplitPlan& plan, uint8_t crypt,
                                                     uint64_t max_bytes, const SplitStepObserver& observer) {
    std::vector<size_t> measured;
    for (size_t i = 0; i < plan.parts.size(); ++i) {
        if (plan.parts[i].messages.size() >= 2) measured.push_back(i);
    }
    std::vector<MeasuredPart> sizes;
    sizes.reserve(measured.size());
    const auto measure = [&](size_t i, OrderedPool* copies) -> SplitResult<uint64_t> {
        KV_TRY(observe(observer, SplitStep::measure_part, i));
        return measure_part(writing, plan.parts[i], crypt, copies);
    };
    const uint64_t at_once = std::min<uint64_t>(writing.parts.workers(), kMeasureScratchBytes / std::max<uint64_t>(max_bytes, 1));
    if (measured.size() < 2 || at_once < 2) {
        for (const size_t i : measured) {
            KV_TRY_ASSIGN(const uint64_t size, measure(i, &writing.copies));
            sizes.push_back(MeasuredPart{i, size});
        }
        return sizes;
    }
    KV_TRY(writing.ensure_index());  // built once, before the workers share it
    OrderedPool measuring(static_cast<unsigned>(at_once), 1);
    KV_TRY(run_parts_in_order<uint64_t>(
        measuring, measured.size(), [&](size_t k) { return measure(measured[k], nullptr); },
        [&](size_t k, uint64_t size) { sizes.push_back(MeasuredPart{measured[k], size}); }));
    return sizes;
}

SplitResult<SplitPlan> choose_plan(PartWriting& writing, const SplitPolicy& policy, uint8_t crypt,
                                   const SplitStepObserver& observer) {
    if (!policy.max_bytes) return plan_split(writing.mailbox, policy, kSplitSizeMargins[0]);
    struct Oversize {
        std::string label;
        uint64_t size = 0;
    };
    std::optional<SplitPlan> last;
    std::vector<Oversize> last_oversize;
    for (const uint64_t margin : kSplitSizeMargins) {
        KV_TRY_ASSIGN(SplitPlan plan, plan_split(writing.mailbox, policy, margin));
        KV_TRY_ASSIGN(const std::vector<MeasuredPart> sizes, measure_parts(writing, plan, crypt, *policy.max_bytes, observer));
        std::vector<Oversize> oversize;
        for (const MeasuredPart& m : sizes) {
            if (m.size > *policy.max_bytes) oversize.push_back(Oversize{plan.parts[m.index].label, m.size});
        }
        if (oversize.empty()) return plan;
        last = std::move(plan);
        last_oversize = std::move(oversize);
    }
    for (const Oversize& o : last_oversize) {
        last->notes.push_back(SplitNote{
            kSplitNotePartOverLimit, fmt::format("part {} is {} bytes, over the {}-byte limit", o.label, o.size, *policy.max_bytes), {}});
    }
    return std::move(*last);
}

// What the writing stage works with; all borrowed but the source's hash.
struct WritingContext {
    std::string source_sha256;
    const SplitPlan& plan;
    const std::vector<std::string>& files;
    const SplitOptions& options;
    PartWriting& writing;
    SplitManifest& manifest;
    const std::string& manifest_name;
    const InputFile& source_file;
    uint8_t crypt = 0;
    const SplitStepObserver& observer;
    // The manifest's text between rewrites: only what changed is rendered again.
    ManifestFileText manifest_text{};
    uint64_t hash_beside_from = kHashBesideChecksFrom;  // see split_steps.hpp
};

SplitStatus store_manifest(WritingContext& c, SplitStep step, size_t index) {
    KV_TRY(observe(c.observer, step, index));
    return write_manifest(c.options.out_dir, c.manifest_name, c.manifest, c.manifest_text);
}

// How the writing stage ended when it failed: a failed manifest rewrite is
// not recorded in the manifest again.
struct StageFailure {
    SplitError error;
    bool manifest_write = false;
};
using StageStatus = std::expected<void, StageFailure>;

#define KV_STAGE_TRY(expr)                                                                  \
    do {                                                                                   \
        auto&& kv_stage_result_ = (expr);                                                  \
        if (!kv_stage_result_) return std::unexpected(StageFailure{std::move(kv_stage_result_).error()}); \
    } while (0)
#define KV_STAGE_TRY_ASSIGN(decl, expr) KV_STAGE_TRY_ASSIGN_IMPL(KV_CONCAT(kv_stage_tmp_, __LINE__), decl, expr)
#define KV_STAGE_TRY_ASSIGN_IMPL(tmp, decl, expr)                                      \
    auto tmp = (expr);                                                                 \
    if (!tmp) return std::unexpected(StageFailure{std::move(tmp).error()});           \
    decl = std::move(*tmp)

SplitError partial_io(const std::string& dir, const std::string& name, std::string message) {
    return SplitError::io(display_joined_path(dir, name), std::move(message));
}

SplitError failed_inspection(const std::string& name, const InspectReport& inspection) {
    return SplitError::reconcile(
        fmt::format("{} fails inspection: {}", name, inspection_failure_text(inspection).value_or("unknown error")));
}

// A failure of a part's reopen, hash, inspection or commit, as split words
// it: the part's joined path with the system's or the reader's text, S005
// for an inspection that did not pass.
SplitError part_output_failure(const std::string& dir, const std::string& name, OutputFailure<SplitError> failure) {
    if (SplitError* own = failure.own_error()) return std::move(*own);
    if (const InspectReport* inspection = failure.inspection()) return failed_inspection(name, *inspection);
    if (const FormatError* read = failure.read_error()) return partial_io(dir, name, read->to_string());
    const std::error_code& error = *failure.io_error();
    if (failure.step == OutputStep::commit && is_already_exists(error)) {
        return partial_io(dir, name, "appeared during the run; not replaced");
    }
    return partial_io(dir, name, display_io_error(error));
}

SplitResult<InputFile> reopen_partial(const std::string& dir, const std::string& name) {
    auto opened = reopen_partial_output<SplitError>(dir, name);
    if (!opened) return std::unexpected(part_output_failure(dir, name, std::move(opened).error()));
    return std::move(*opened);
}

SplitResult<std::string> hash_partial(const std::string& dir, const std::string& name, const InputFile& file) {
    auto hash = hash_stored_output<SplitError>(file);
    if (!hash) return std::unexpected(part_output_failure(dir, name, std::move(hash).error()));
    return std::move(*hash);
}

// The second read of part i over its open handle: hashed again, the hash
// compared with the one recorded, inspected. The failures in that order: a
// hash that cannot be taken, a hash that changed, an inspection that did not
// pass.
SplitStatus reread_part(const WritingContext& c, size_t i, const InputFile& file) {
    const std::string& dir = c.options.out_dir;
    const std::string& name = c.files[i];
    const std::string shown = display_joined_path(dir, name);
    std::optional<InspectReport> inspected;
    std::string sha256;
    if (file.size() >= c.hash_beside_from) {
        inspected = inspect_pst(shown, file, c.options.limits);
        if (inspected->input) {
            sha256 = std::move(inspected->input->sha256);
        } else {
            inspected.reset();  // the hash failed: taken again alone, for its own error
        }
    }
    if (!inspected) {
        KV_TRY_ASSIGN(sha256, hash_partial(dir, name, file));
    }
    if (!c.manifest.parts[i].sha256 || *c.manifest.parts[i].sha256 != sha256) {
        return std::unexpected(SplitError::reconcile(fmt::format("{} changed in storage after it was written", name)));
    }
    // A hash just taken of this open handle: the inspection does not hash
    // the part a third time.
    if (!inspected) inspected = inspect_pst_hashed(shown, file, std::move(sha256), c.options.limits);
    if (inspected->status != InspectStatus::passed) return std::unexpected(failed_inspection(name, *inspected));
    return {};
}

// Whether the parts are written and read back on the workers, several at
// a time: a run of several parts with part workers, over a source that
// allows reads from several threads.
bool parts_side_by_side(const WritingContext& c) {
    return c.plan.parts.size() >= 2 && c.writing.parts.workers() > 0;
}

// Part i written under its ".partial" name, re-opened and hashed: the bytes
// written and the hash, or the first failure.
// `created` is set once the file is there, ours.
SplitResult<std::pair<uint64_t, std::string>> write_and_hash_part(WritingContext& c, size_t i, OrderedPool* copies,
                                                                 std::atomic<bool>& created) {
    const std::string& dir = c.options.out_dir;
    KV_TRY(observe(c.observer, SplitStep::part_write, i));
    PartJob job(c.writing, c.plan.parts[i], copies, true);
    KV_TRY_ASSIGN(const uint64_t written, write_split_part_file(dir, c.files[i], c.crypt, job.nodes));
    created.store(true, std::memory_order_relaxed);
    KV_TRY(observe(c.observer, SplitStep::part_hash, i));
    KV_TRY_ASSIGN(const InputFile file, reopen_partial(dir, c.files[i]));
    KV_TRY_ASSIGN(std::string sha256, hash_partial(dir, c.files[i], file));
    return std::pair{written, std::move(sha256)};
}

// Part i's bytes and hash into the manifest, which is then stored: after a
// crash every part written and hashed before it is in the file.
StageStatus record_part(WritingContext& c, size_t i, uint64_t written, std::string sha256) {
    c.manifest.parts[i].actual_bytes = written;
    c.manifest.parts[i].sha256 = std::move(sha256);
    if (auto stored = store_manifest(c, SplitStep::manifest_part, i); !stored) {
        return std::unexpected(StageFailure{std::move(stored).error(), true});
    }
    return {};
}

// Part i re-opened and read again; the open handle.
SplitResult<InputFile> reread_part_file(const WritingContext& c, size_t i) {
    KV_TRY(observe(c.observer, SplitStep::part_reread, i));
    KV_TRY_ASSIGN(InputFile file, reopen_partial(c.options.out_dir, c.files[i]));
    KV_TRY(reread_part(c, i, file));
    return file;
}

// The second reads of parts written side by side, each begun once the
// calling thread has recorded its part in the manifest, while the parts
// after it are still being written: on a pool of their own (a part a
// claim), driven from a thread of their own. Each reread's outcome is kept
// with the progress it reported, for the calling thread to take in plan
// order once every part is recorded; so the run reports, fails and leaves
// its files as when the parts are read again only after the last one is
// recorded. A write stage that fails abandons the rereads not yet begun.
class EarlyRereads {
public:
    EarlyRereads(const WritingContext& c, unsigned workers)
        : context_(c), pool_(workers, 1), slots_(c.plan.parts.size()), runner_([this] { run(); }) {}
    ~EarlyRereads() {
        abandon();
        if (runner_.joinable()) runner_.join();
    }
    EarlyRereads(const EarlyRereads&) = delete;
    EarlyRereads& operator=(const EarlyRereads&) = delete;

    // Part i's record is stored: its reread may begin.
    void recorded(size_t i) {
        {
            const std::lock_guard lock(mutex_);
            recorded_ = i + 1;
        }
        changed_.notify_all();
    }
    // No reread that has not begun will.
    void abandon() {
        {
            const std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        changed_.notify_all();
    }
    // Once every part is recorded: each part's reread in plan order, its
    // progress handed on, its handle kept in `handles`, up to the first
    // failure (or fault), which is returned (or thrown).
    SplitStatus take(std::vector<InputFile>& handles) {
        runner_.join();
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (fault_ && i == faulted_at_) std::rethrow_exception(fault_);
            Slot& slot = slots_[i];
            internal_check(slot.result.has_value(), "a part's reread taken before it ran");
            slot.progress.replay();
            if (!*slot.result) return std::unexpected(std::move(*slot.result).error());
            handles.push_back(std::move(**slot.result));
        }
        return {};
    }

private:
    struct Slot {
        ProgressRecording progress;
        std::optional<SplitResult<InputFile>> result;
    };
    // One part's reread as a worker leaves it: empty when abandoned.
    struct Ahead {
        ProgressRecording progress;
        std::optional<SplitResult<InputFile>> result;
    };

    // Whether part i may be read again (false: abandoned), once it may.
    bool wait_for(size_t i) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return abandoned_ || recorded_ > i; });
        return !abandoned_;
    }

    void run() {
        size_t next = 0;  // the part whose outcome is to be kept next
        try {
            pool_.run<Ahead>(
                slots_.size(),
                [&](size_t i) {
                    Ahead ahead;
                    if (stopped_.load(std::memory_order_relaxed) || !wait_for(i)) return ahead;
                    const ScopedProgressRecording recording(ahead.progress);
                    ahead.result.emplace(reread_part_file(context_, i));
                    return ahead;
                },
                [&](size_t i, Ahead& ahead) {
                    if (!ahead.result) return false;  // abandoned
                    const bool passed = ahead.result->has_value();
                    slots_[i] = Slot{std::move(ahead.progress), std::move(ahead.result)};
                    next = i + 1;
                    if (!passed) stopped_.store(true, std::memory_order_relaxed);
                    return passed;
                });
        } catch (...) {
            // A fault while part `next` was read again: thrown to the calling
            // thread when that part's turn comes.
            fault_ = std::current_exception();
            faulted_at_ = next;
        }
    }

    const WritingContext& context_;
    OrderedPool pool_;
    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t recorded_ = 0;
    bool abandoned_ = false;
    std::atomic<bool> stopped_{false};
    std::exception_ptr fault_;
    size_t faulted_at_ = 0;
    std::thread runner_;  // last: started once everything it uses is made
};

// One part as a worker leaves it: what it wrote, or its failure, with the
// progress it reported for the calling thread to hand on.
struct PartAhead {
    ProgressRecording progress;
    SplitResult<std::pair<uint64_t, std::string>> outcome{std::unexpect, SplitError::unusable("not written")};
};

// On the workers: each part written, re-opened and hashed on one of
// them, each claiming the next part in plan order; the calling thread takes
// them in plan order, records each in the manifest and stores it, while the
// workers go on with the parts after it. At the first failure it stops;
// parts written ahead of that point are removed again, so the directory
// holds what one thread would have left.
StageStatus write_parts_side_by_side(WritingContext& c, EarlyRereads& rereads) {
    const size_t n = c.plan.parts.size();
    const std::unique_ptr<std::atomic<bool>[]> created(new std::atomic<bool>[n]);
    for (size_t i = 0; i < n; ++i) created[i].store(false, std::memory_order_relaxed);
    std::atomic<bool> stopped{false};
    std::optional<StageFailure> failure;
    size_t next = 0;  // the part to be taken next
    // Parts after `last` written ahead are removed: nothing is writing any
    // more once the run has ended.
    const auto remove_after = [&](size_t last) {
        for (size_t j = last + 1; j < n; ++j) {
            if (created[j].load(std::memory_order_relaxed)) remove_partial_file(c.options.out_dir, c.files[j]);
        }
    };
    try {
        c.writing.parts.run<PartAhead>(
            n,
            [&](size_t i) {
                PartAhead ahead;
                if (stopped.load(std::memory_order_relaxed)) return ahead;
                const ScopedProgressRecording recording(ahead.progress);
                ahead.outcome = write_and_hash_part(c, i, nullptr, created[i]);
                return ahead;
            },
            [&](size_t i, PartAhead& ahead) {
                ahead.progress.replay();
                StageStatus recorded =
                    ahead.outcome ? record_part(c, i, ahead.outcome->first, std::move(ahead.outcome->second))
                                  : StageStatus(std::unexpect, StageFailure{std::move(ahead.outcome).error()});
                if (recorded) {
                    next = i + 1;
                    rereads.recorded(i);
                    return true;
                }
                failure = std::move(recorded).error();
                stopped.store(true, std::memory_order_relaxed);
                return false;
            });
    } catch (...) {
        // A fault in part `next` (while it was written or taken) ends the
        // run as it would have on one thread.
        remove_after(next);
        throw;
    }
    if (!failure) return {};
    remove_after(next);
    return std::unexpected(std::move(*failure));
}

StageStatus write_split_parts(WritingContext& c) {
    const std::string& dir = c.options.out_dir;
    const std::vector<PlannedPart>& parts = c.plan.parts;
    KV_STAGE_TRY(c.writing.ensure_index());
    const bool side_by_side = parts_side_by_side(c);

    // Each part written, re-opened, hashed and recorded; side by side, each
    // part is read again once it is recorded.
    std::optional<EarlyRereads> rereads;
    if (side_by_side) {
        rereads.emplace(c, c.writing.parts.workers());
        if (auto written = write_parts_side_by_side(c, *rereads); !written) return written;
    } else {
        for (size_t i = 0; i < parts.size(); ++i) {
            std::atomic<bool> created{false};
            KV_STAGE_TRY_ASSIGN(auto written, write_and_hash_part(c, i, &c.writing.copies, created));
            if (auto recorded = record_part(c, i, written.first, std::move(written.second)); !recorded) return recorded;
        }
    }

    // Every part read again from disk and inspected; the handles stay
    // open through the verification.
    std::vector<InputFile> handles;
    handles.reserve(parts.size());
    if (side_by_side) {
        KV_STAGE_TRY(rereads->take(handles));
        rereads.reset();
    } else {
        for (size_t i = 0; i < parts.size(); ++i) {
            KV_STAGE_TRY_ASSIGN(InputFile file, reread_part_file(c, i));
            handles.push_back(std::move(file));
        }
    }

    // The proof against the source.
    KV_STAGE_TRY(observe(c.observer, SplitStep::verify, 0));
    {
        std::vector<const ReadAt*> files;
        for (const InputFile& h : handles) files.push_back(&h);
        // Each part's summary is built over the part the proof holds open;
        // the second hash before it proved the bytes those of the first.
        std::vector<SourceSummary> summaries;
        KV_STAGE_TRY(verify_split_parts(ReadContext(c.writing.source, c.options.limits), c.writing.mailbox, parts,
                                        files, handles.size(), {}, kPooledDigestsFrom,
                                        c.writing.sorted_source_digests(), &summaries));
        for (size_t i = 0; i < summaries.size(); ++i) {
            SourceSummary& summary = summaries[i];
            append_utf8_lossy(summary.path, output_final_path(dir, c.files[i]));
            summary.sha256 = c.manifest.parts[i].sha256.value_or("");
        }
        c.manifest.part_summaries = std::move(summaries);
    }
    handles.clear();

    // The source as it was when the run began.
    KV_STAGE_TRY(observe(c.observer, SplitStep::source_recheck, 0));
    auto recheck = recheck_source(c.source_file, c.source_sha256);
    if (!recheck || !recheck->unchanged) {
        return std::unexpected(StageFailure{SplitError::unusable("the source changed during the split")});
    }

    // The commits, in plan order.
    for (size_t i = 0; i < parts.size(); ++i) {
        KV_STAGE_TRY(observe(c.observer, SplitStep::commit, i));
        if (auto committed = commit_partial_output<SplitError>(dir, c.files[i]); !committed) {
            return std::unexpected(StageFailure{part_output_failure(dir, c.files[i], std::move(committed).error())});
        }
    }
    return {};
}

}  // namespace

std::string default_split_base_name(const std::string& source_path) {
    std::string_view path = source_path;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "/") return "split";
    if (name == "..") return decode_utf8_lossy(name);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return decode_utf8_lossy(name);
    return decode_utf8_lossy(name.substr(0, dot));
}

std::vector<std::string> part_file_name(std::span<const PlannedPart> parts, std::string_view base_name) {
    std::vector<std::string> files;
    files.reserve(parts.size());
    for (const PlannedPart& p : parts) files.push_back(fmt::format("{}-{}.pst", base_name, p.label));
    return files;
}

SplitResult<uint64_t> write_split_part_file(const std::string& out_dir, const std::string& file_name,
                                            uint8_t crypt_method, NodeSource<SplitError>& nodes) {
    return write_pst_partial<SplitError>(out_dir, file_name, crypt_method, nodes);
}

SplitOutcome run_split(const std::string& source_path, const SplitOptions& options) {
    return run_split_observed(source_path, options, nullptr, kHashBesideChecksFrom, default_pool_workers());
}

SplitOutcome run_split_observed(const std::string& source_path, const SplitOptions& options,
                                const SplitStepObserver& observer, uint64_t hash_beside_from, Workers part_workers) {
    const auto fail = [](SplitError error) { return SplitOutcome(std::unexpect, SplitFailure{std::move(error), {}}); };
    const std::string path_text = decode_utf8_lossy(source_path);

    // The source, its hash and inspection (in one read), its store and
    // mailbox.
    auto opened = open_input_file(source_path);
    if (!opened) return fail(SplitError::io(path_text, display_io_error(opened.error())));
    const InputFile& input = *opened;
    const std::string default_base = default_split_base_name(source_path);
    auto admitted = admit_source(path_text, input, options.limits,
                                 {.no_error_listed = "unknown error", .ost_refusal = kOstRefusal});
    if (!admitted) {
        SourceRefusal refusal = std::move(admitted).error();
        if (refusal.error) return fail(std::move(*refusal.error));
        if (refusal.step == AdmissionStep::inspect) refusal.text.insert(0, "the source ");
        return fail(SplitError::unusable(std::move(refusal.text)));
    }
    const PstFile& file = admitted->file;
    const Mailbox& mailbox = admitted->mailbox;
    const std::string& sha256 = admitted->sha256;
    // The source's warnings (a store with warnings only is split) go into
    // the manifest's notes and so into the report.
    std::vector<SplitNote> source_warnings;
    for (const Finding& warning : admitted->warnings) {
        source_warnings.push_back(SplitNote{
            warning.code, fmt::format("source {}: {}", path_text, text_after_code(warning.message, warning.code)), {}});
    }
    const uint8_t crypt = static_cast<uint8_t>(file.header.crypt_method);

    // The plan, with its parts measured when the size is limited.
    PartWriting writing(file, mailbox, options.limits, mailbox.store_name, part_workers.value_or(0));
    auto plan = choose_plan(writing, options.policy, crypt, observer);
    if (!plan) return fail(std::move(plan).error());

    // The names, and nothing of them may exist yet.
    const std::string base = sanitize_file_name(options.name ? *options.name : default_base);
    const std::string manifest_name = manifest_file_name(base);
    const std::vector<std::string> files = part_file_name(plan->parts, base);
    std::vector<std::string> outputs = files;
    outputs.push_back(manifest_name);
    for (const std::string& name : outputs) {
        if (const auto existing = find_existing_output(options.out_dir, name)) {
            return fail(SplitError::io(*existing, std::string(kExistsMessage)));
        }
    }

    // The manifest; a dry run ends here.
    SplitManifest manifest;
    manifest.status = ManifestStatus::in_progress;
    manifest.source = ManifestSource{path_text, input.size(), sha256, count_mailbox_messages(mailbox)};
    manifest.policy = options.policy;
    manifest.parts = build_manifest_parts(plan->parts, files);
    manifest.notes = std::move(source_warnings);
    manifest.notes.insert(manifest.notes.end(), plan->notes.begin(), plan->notes.end());
    if (options.dry_run) {
        manifest.status = ManifestStatus::planned;
        return manifest;
    }
    WritingContext context{sha256, *plan, files, options, writing, manifest, manifest_name, input, crypt, observer};
    context.hash_beside_from = hash_beside_from;
    if (auto stored = store_manifest(context, SplitStep::manifest_first, 0); !stored) return fail(std::move(stored).error());

    // The parts written, read again, proven against the source and
    // committed; the manifest records a failure, or the run as complete.
    if (auto done = write_split_parts(context); !done) {
        StageFailure failure = std::move(done).error();
        if (failure.manifest_write) return fail(std::move(failure.error));
        SplitError error = std::move(failure.error);
        manifest.status = ManifestStatus::failed;
        const std::string code = error.code();
        manifest.error = ManifestError{code, std::string(text_after_code(error.to_string(), code))};
        auto recorded = store_manifest(context, SplitStep::manifest_failed, 0);
        if (!recorded) {
            return SplitOutcome(std::unexpect, SplitFailure{std::move(error), std::move(recorded).error()});
        }
        return fail(std::move(error));
    }
    manifest.status = ManifestStatus::complete;
    if (auto stored = store_manifest(context, SplitStep::manifest_final, 0); !stored) {
        manifest.status = ManifestStatus::in_progress;
        return fail(std::move(stored).error());
    }
    // The source proven unchanged, its summary is built over the opened file
    // and the loaded store, with the counts the copies took.
    manifest.source_summary = summarize_opened_source(path_text, input.size(), sha256, ReadContext(file, options.limits),
                                                      mailbox.store, std::move(writing.summary_counts));
    return manifest;
}

}  // namespace kelvane
