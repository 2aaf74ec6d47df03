#pragma once
// The "dedup" operation: proves the source a healthy PST, groups its
// duplicate messages and, with an output, writes a copy of the store without
// the removed messages: every other node carried over, every kept message
// copied raw with its subnodes, contents tables and folder counts adjusted.
// The copy is proven from disk (inspected; the same messages in the same
// folders, byte for byte; every removal equal to its survivor; grouping it
// again removes nothing; copy and source unchanged meanwhile) before it takes
// its final name, which never replaces a file.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "kelvane/pst-dedup/run/dedup_report.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-split/split_error.hpp"
#include "kelvane/pst-split/split_verify.hpp"
#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane {

// Opens the source, settles the paths (the output must not be the source,
// under any written form of it, and must name a file), then run_dedup.
[[nodiscard]] DedupOutcome dedup_pst_file(const std::string& source_path, const std::optional<std::string>& output_path,
                                          const DedupOptions& options);

// Where the copy takes its kept messages: from the copies the grouping made
// of them as it read each one for its key (group.hpp, message_copies.hpp),
// reading from the source only those it has none of; or every one read from
// the source again. Both write the same bytes and give the same outcome.
enum class DedupCopyReads : uint8_t { from_grouping, from_source };

// The pipeline over the opened source; without a target it only reports.
[[nodiscard]] DedupOutcome run_dedup(const std::string& source_text, const InputFile& source,
                                     const std::optional<OutputLocation>& target, const DedupOptions& options,
                                     DedupCopyReads reads = DedupCopyReads::from_grouping);

// The write step of the copy (partial_output.hpp): the whole store from
// `nodes` into the new partial file, the node source's or the writer's error
// on failure. The run words a failure to create or sync the partial file as
// the writer does (PST-X006 when a name is taken, PST-X007 otherwise).
[[nodiscard]] SplitResult<PartialWritten> write_dedup_output(OutputFile file, uint8_t crypt_method,
                                                             NodeSource<SplitError>& nodes);

// Every check of the written copy (opened for reading) against the source,
// its mailbox and name map, and the plan. A kept message whose digest
// `source_digests` holds is compared with it; the source's digest of any
// other is taken here (SourceMessageDigests: split_verify.hpp). A proven
// copy's summary comes back, built over the copy the proof holds open, its
// attachments counted as each kept message is read: the summary
// summarize_source gives of the copy, shown as `shown_as`, its SHA-256 left
// for the caller to fill in with the digest the proof took.
//
// The copy's messages are read once where it can be done: its grouping again
// takes each message's raw digest and summary count beside its key. When any
// check fails there, verify_dedup_output_stepwise gives the result.
[[nodiscard]] DedupResult<SourceSummary> verify_dedup_output(const PstFile& source, const Mailbox& source_mailbox,
                                                             const NameToIdMap& source_names, const DedupPlan& plan,
                                                             const std::set<NodeId>& kept, const InputFile& written,
                                                             const DedupOptions& options,
                                                             const SourceMessageDigests& source_digests = {},
                                                             const std::string& shown_as = {});

// The same proof one check after another, each reading what it needs: every
// kept message's folder and raw digest in NID order (its attachments counted
// right after its digest), every removal's key against its survivor's, then
// the copy's name map and its grouping again. Its first failure is the
// result of verify_dedup_output whenever that one meets any failure.
[[nodiscard]] DedupResult<SourceSummary> verify_dedup_output_stepwise(
    const PstFile& source, const Mailbox& source_mailbox, const NameToIdMap& source_names, const DedupPlan& plan,
    const std::set<NodeId>& kept, const InputFile& written, const DedupOptions& options,
    const SourceMessageDigests& source_digests = {}, const std::string& shown_as = {});

}  // namespace kelvane
