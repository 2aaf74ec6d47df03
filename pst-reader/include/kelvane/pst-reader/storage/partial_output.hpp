#pragma once
// The write-prove-commit procedure of every operation that writes a file, in
// one place:
//
//   create  the output under its ".partial" name (never over a final name)
//   write   the operation's bytes into it
//   sync    the buffer written out, the file forced to disk and closed
//   reopen  the partial file read-only
//   hash    SHA-256 of the stored bytes (the one the report shows)
//   inspect the stored file inspected as a PST
//   verify  the operation's own proof over the reopened file
//   rehash  the stored bytes hashed again: they must not have changed
//   settle  the operation's last word once the file is closed (its sources
//           unchanged); a settle that only reads its sources may be marked
//           settle_beside_rehash, to run on its own thread while the
//           stored bytes are hashed again, with the same outcome and
//           progress reports as when it runs after them
//   commit  the final name given without replacing a file
//
// A failure of create leaves nothing of the output; a failure of write or
// sync removes the partial file. From reopen on the complete partial file
// stays where it is on every failure, for the user to look at: the output
// check of the next run then refuses that output until it is removed. The
// final name is never created by a failed run.
//
// Every step fails with one type, OutputFailure<E, W>: the step and its
// cause (the platform's I/O error, a reading error, the inspection that fell
// short, the change found by the second hash, the operation's own E from its
// verify and settle steps, or the write step's own W: the error of the
// writer it runs, E itself where the two are one). Each operation words
// these in one place.
//
// write_prove_commit runs the whole chain (merge and convert, import, export,
// repair and dedup, the writer's own PST outputs, make_sample_store);
// write_prove_scratch runs it over a scratch file for dry runs, nothing
// committed and nothing left behind (merge's and convert's). Each step is
// also offered on its own: split writes, reopens and hashes each part, then
// inspects and proves all of them together before it commits any.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "kelvane/pst-format/format_error.hpp"
#include "kelvane/pst-format/ndb/reader_limits.hpp"
#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-reader/file/file_hash.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/output_file.hpp"
#include "kelvane/pst-reader/report/inspect.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"

namespace kelvane {

enum class OutputStep : uint8_t { create, write, sync, reopen, hash, inspect, verify, rehash, settle, commit };

// The stored bytes hashed differently the second time.
struct OutputChanged {};

template <class E, class W = E>
struct OutputFailure {
    using Cause = std::conditional_t<std::is_same_v<E, W>,
                                     std::variant<std::error_code, FormatError, InspectReport, OutputChanged, E>,
                                     std::variant<std::error_code, FormatError, InspectReport, OutputChanged, E, W>>;

    OutputFailure() = default;
    // The step and its cause, the cause's alternative chosen by index.
    template <size_t I, class C>
    OutputFailure(OutputStep at, std::in_place_index_t<I> index, C&& what) : step(at), cause(index, std::forward<C>(what)) {}

    OutputStep step = OutputStep::create;
    Cause cause;

    // create, sync, reopen and commit fail with the platform's I/O error ...
    [[nodiscard]] const std::error_code* io_error() const { return std::get_if<std::error_code>(&cause); }
    // ... hash and rehash with a reading error (or rehash with OutputChanged) ...
    [[nodiscard]] const FormatError* read_error() const { return std::get_if<FormatError>(&cause); }
    // ... inspect with the report that fell short ...
    [[nodiscard]] const InspectReport* inspection() const { return std::get_if<InspectReport>(&cause); }
    [[nodiscard]] bool changed() const { return std::holds_alternative<OutputChanged>(cause); }
    // ... verify and settle with the operation's own error (write too where
    // its error is E) ...
    [[nodiscard]] E* own_error() { return std::get_if<E>(&cause); }
    [[nodiscard]] const E* own_error() const { return std::get_if<E>(&cause); }
    // ... and write with the write step's own error.
    [[nodiscard]] W* write_error() {
        if constexpr (std::is_same_v<E, W>) {
            return step == OutputStep::write ? own_error() : nullptr;
        } else {
            return std::get_if<W>(&cause);
        }
    }
    [[nodiscard]] const W* write_error() const {
        if constexpr (std::is_same_v<E, W>) {
            return step == OutputStep::write ? own_error() : nullptr;
        } else {
            return std::get_if<W>(&cause);
        }
    }
};

template <class T, class E, class W = E>
using OutputResult = std::expected<T, OutputFailure<E, W>>;

// What the write step hands back: the file, its buffer not yet written out,
// and the length written.
struct PartialWritten {
    OutputFile file;
    uint64_t length = 0;
};

enum class InspectionRule : uint8_t {
    none,        // not inspected (not a PST)
    not_failed,  // warnings accepted
    passed,      // neither errors nor warnings
};

// How a stored output is proven besides the operation's own verification.
struct OutputProof {
    bool hash = true;  // hashed after reopening and again after the verification
    InspectionRule inspection = InspectionRule::passed;
    std::string inspected_as;  // the path the inspection report names
    ReaderLimits limits = standard_reader_limits();
};

// The proven output: bytes written, size when reopened, the first SHA-256
// ("" without hashing) and the verification's own result.
template <class V>
struct ProvenOutput {
    uint64_t length = 0;
    uint64_t size = 0;
    std::string sha256;
    V verified{};
};

namespace detail {

// A failure at `step`, built in place inside the unexpected value.
template <class E, class W, size_t I, class C>
std::unexpected<OutputFailure<E, W>> fail_with(OutputStep step, C&& cause) {
    return std::unexpected<OutputFailure<E, W>>(std::in_place, step, std::in_place_index<I>, std::forward<C>(cause));
}
template <class E, class W>
std::unexpected<OutputFailure<E, W>> io_failure(OutputStep step, const std::error_code& error) {
    return fail_with<E, W, 0>(step, error);
}
template <class E, class W>
std::unexpected<OutputFailure<E, W>> read_failure(OutputStep step, FormatError error) {
    return fail_with<E, W, 1>(step, std::move(error));
}
template <class E, class W>
std::unexpected<OutputFailure<E, W>> own_failure(OutputStep step, E error) {
    return fail_with<E, W, 4>(step, std::move(error));
}
template <class E, class W>
std::unexpected<OutputFailure<E, W>> write_failure(W error) {
    return fail_with<E, W, std::is_same_v<E, W> ? 4 : 5>(OutputStep::write, std::move(error));
}

// The inspection's report held to the proof's rule.
inline bool inspection_accepted(const OutputProof& proof, const InspectReport& report) {
    return proof.inspection == InspectionRule::passed ? report.status == InspectStatus::passed
                                                      : report.status != InspectStatus::failed;
}

template <class E, class W, class Check>
OutputResult<void, E, W> own_step(OutputStep step, Check&& check) {
    auto done = std::forward<Check>(check)();
    if (!done) return own_failure<E, W>(step, std::move(done).error());
    return {};
}

// The verification's value type: V of its std::expected<V, E>, with void
// as std::monostate.
template <class Verify>
using verified_type_of = typename std::invoke_result_t<Verify, const InputFile&>::value_type;
template <class T>
using stored_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The write step's error type: W of its std::expected<PartialWritten, W>.
template <class Write>
using write_error_of = typename std::invoke_result_t<Write, OutputFile>::error_type;

template <class E, class W, class Verify>
OutputResult<stored_type<verified_type_of<Verify>>, E, W> run_verify(Verify&& verify, const InputFile& file) {
    using V = verified_type_of<Verify>;
    auto verified = std::forward<Verify>(verify)(file);
    if (!verified) return own_failure<E, W>(OutputStep::verify, std::move(verified).error());
    if constexpr (std::is_void_v<V>) {
        return std::monostate{};
    } else {
        return std::move(*verified);
    }
}

}  // namespace detail

// No verification of the operation's own, and nothing to settle.
template <class E>
struct NoOutputCheck {
    std::expected<void, E> operator()(const InputFile&) const { return {}; }
    std::expected<void, E> operator()() const { return {}; }
};

// create, write, sync: `write` (OutputFile -> std::expected<PartialWritten,
// W>) fills the new partial file; W is the write step's own error. The
// length written, or the first failure, after which no partial file of this
// call is left.
template <class E, class Write, class W = detail::write_error_of<Write>>
[[nodiscard]] OutputResult<uint64_t, E, W> write_partial_output(std::string_view directory, std::string_view name,
                                                                Write&& write) {
    auto created = create_partial_file(directory, name);
    if (!created) return detail::io_failure<E, W>(OutputStep::create, created.error());
    std::expected<PartialWritten, W> written = std::forward<Write>(write)(std::move(*created));
    if (!written) {
        remove_partial_file(directory, name);
        return detail::write_failure<E, W>(std::move(written).error());
    }
    const uint64_t length = written->length;
    if (auto synced = sync_output_file(std::move(written->file)); !synced) {
        remove_partial_file(directory, name);
        return detail::io_failure<E, W>(OutputStep::sync, synced.error());
    }
    return length;
}

// The steps below fail with OutputFailure<E, W>: W is the write step's
// error of the procedure they belong to (E for a caller that writes no
// other way).

// reopen: the complete partial file, read-only.
template <class E, class W = E>
[[nodiscard]] OutputResult<InputFile, E, W> reopen_partial_output(std::string_view directory, std::string_view name) {
    auto opened = open_partial_for_reading(directory, name);
    if (!opened) return detail::io_failure<E, W>(OutputStep::reopen, opened.error());
    return std::move(*opened);
}

// hash (or rehash): the SHA-256 of the stored bytes.
template <class E, class W = E>
[[nodiscard]] OutputResult<std::string, E, W> hash_stored_output(const InputFile& file,
                                                                 OutputStep step = OutputStep::hash) {
    auto hashed = hash_file_sha256(file);
    if (!hashed) return detail::read_failure<E, W>(step, std::move(hashed).error());
    return std::move(*hashed);
}

// rehash: the stored bytes hashed again, the same as `first`.
template <class E, class W = E>
[[nodiscard]] OutputResult<void, E, W> rehash_stored_output(const InputFile& file, std::string_view first) {
    KV_TRY_ASSIGN(const auto again, (hash_stored_output<E, W>(file, OutputStep::rehash)));
    if (again != first) return detail::fail_with<E, W, 3>(OutputStep::rehash, OutputChanged{});
    return {};
}

// inspect: the stored file inspected under the proof's rule. With the
// SHA-256 the hash step just took of this open file, the inspection does not
// hash it again.
template <class E, class W = E>
[[nodiscard]] OutputResult<void, E, W> inspect_stored_output(const InputFile& file, const OutputProof& proof,
                                                             std::string_view sha256 = {}) {
    if (proof.inspection == InspectionRule::none) return {};
    InspectReport report = sha256.empty() ? inspect_pst(proof.inspected_as, file, proof.limits)
                                          : inspect_pst_hashed(proof.inspected_as, file, std::string(sha256), proof.limits);
    if (!detail::inspection_accepted(proof, report)) {
        return detail::fail_with<E, W, 2>(OutputStep::inspect, std::move(report));
    }
    return {};
}

// hash, then inspect: the inspection's own hash, taken beside its checks, is
// the hash step's, so the file is read for both at once. A failed read of
// the hash is the hash step's failure, whatever the checks found.
template <class E, class W = E>
[[nodiscard]] OutputResult<std::string, E, W> hash_and_inspect_stored_output(const InputFile& file,
                                                                             const OutputProof& proof) {
    HashedInspection inspected = inspect_pst_with_digest(proof.inspected_as, file, proof.limits);
    if (!inspected.digest) return detail::read_failure<E, W>(OutputStep::hash, std::move(inspected.digest).error());
    if (!detail::inspection_accepted(proof, inspected.report))
        return detail::fail_with<E, W, 2>(OutputStep::inspect, std::move(inspected.report));
    return std::move(*inspected.digest);
}

// commit: the partial file under its final name (commit_partial_file).
template <class E, class W = E>
[[nodiscard]] OutputResult<void, E, W> commit_partial_output(std::string_view directory, std::string_view name) {
    if (auto committed = commit_partial_file(directory, name); !committed) {
        return detail::io_failure<E, W>(OutputStep::commit, committed.error());
    }
    return {};
}

namespace detail {

// The hash and inspect steps as the proof asks for them: the SHA-256 (empty
// when the proof does not hash), taken beside the inspection's checks when
// there are both.
template <class E, class W>
[[nodiscard]] OutputResult<std::string, E, W> hash_then_inspect(const InputFile& file, const OutputProof& proof) {
    if (proof.hash && proof.inspection != InspectionRule::none) return hash_and_inspect_stored_output<E, W>(file, proof);
    std::string sha256;
    if (proof.hash) {
        KV_TRY_ASSIGN(sha256, (hash_stored_output<E, W>(file)));
    }
    KV_TRY((inspect_stored_output<E, W>(file, proof, sha256)));
    return sha256;
}

// prove_partial_output, with `before_rehash` () called once the verification
// passed, just before the stored bytes are hashed again (only when they are).
template <class E, class W, class Verify, class BeforeRehash>
[[nodiscard]] auto prove_partial_output_with(std::string_view directory, std::string_view name, const OutputProof& proof,
                                             Verify&& verify, BeforeRehash&& before_rehash)
    -> OutputResult<ProvenOutput<stored_type<verified_type_of<Verify>>>, E, W> {
    ProvenOutput<stored_type<verified_type_of<Verify>>> proven;
    KV_TRY_ASSIGN(const InputFile file, (reopen_partial_output<E, W>(directory, name)));
    proven.size = file.size();
    KV_TRY_ASSIGN(proven.sha256, (detail::hash_then_inspect<E, W>(file, proof)));
    KV_TRY_ASSIGN(proven.verified, (run_verify<E, W>(std::forward<Verify>(verify), file)));
    if (proof.hash) {
        std::forward<BeforeRehash>(before_rehash)();
        KV_TRY((rehash_stored_output<E, W>(file, proven.sha256)));
    }
    return proven;
}

}  // namespace detail

// reopen, hash, inspect, verify, rehash over the complete partial file; the
// file is closed when this returns. `verify` (const InputFile& ->
// std::expected<V, E>) is the operation's own proof. When the proof both
// hashes and inspects, the hash is the one the inspection takes beside its
// checks, so the file is read once for the two.
template <class E, class Verify>
[[nodiscard]] auto prove_partial_output(std::string_view directory, std::string_view name, const OutputProof& proof,
                                        Verify&& verify)
    -> OutputResult<ProvenOutput<detail::stored_type<detail::verified_type_of<Verify>>>, E> {
    return detail::prove_partial_output_with<E, E>(directory, name, proof, std::forward<Verify>(verify), [] {});
}

// A settle step that only reads (its sources hashed again, say), marked to
// run on a thread of its own while the stored bytes are hashed again. The
// outcome is the serial one: a failed rehash wins and the settle's result is
// dropped; otherwise the settle's result, its progress reports delivered on
// the calling thread after the rehash's, an exception it threw rethrown.
template <class F>
struct SettleBesideRehash {
    F settle;
    auto operator()() const { return settle(); }
};

template <class F>
[[nodiscard]] SettleBesideRehash<std::decay_t<F>> settle_beside_rehash(F&& settle) {
    return SettleBesideRehash<std::decay_t<F>>{std::forward<F>(settle)};
}

namespace detail {

template <class T>
struct is_settle_beside_rehash : std::false_type {};
template <class F>
struct is_settle_beside_rehash<SettleBesideRehash<F>> : std::true_type {};

// The settle started on its own thread, its reports kept for the caller.
template <class Settle>
class SettleOnThread {
public:
    using Result = decltype(std::declval<Settle&>()());

    void start(Settle& settle) {
        result_ = std::async(std::launch::async, [this, &settle]() -> Result {
            const ScopedProgressRecording scope(recording_);
            return settle();
        });
    }
    bool started() const { return result_.valid(); }
    // The settle's result, its reports delivered first.
    Result finish() {
        std::exception_ptr thrown;
        std::optional<Result> result;
        try {
            result.emplace(result_.get());
        } catch (...) {
            thrown = std::current_exception();
        }
        recording_.replay();
        if (thrown) std::rethrow_exception(thrown);
        return std::move(*result);
    }
    // A settle not finished (the rehash failed) is waited for, and what it
    // found dropped.
    ~SettleOnThread() {
        if (result_.valid()) result_.wait();
    }

private:
    ProgressRecording recording_;
    std::future<Result> result_;
};

}  // namespace detail

// The whole procedure: write_partial_output, prove_partial_output, then
// `settle` (() -> std::expected<void, E>) with the file closed, then the
// commit. `write` and `verify` as above; the failure's W is the write
// step's own error.
template <class E, class Write, class Verify, class Settle, class W = detail::write_error_of<Write>>
[[nodiscard]] auto write_prove_commit(std::string_view directory, std::string_view name, const OutputProof& proof,
                                      Write&& write, Verify&& verify, Settle&& settle)
    -> OutputResult<ProvenOutput<detail::stored_type<detail::verified_type_of<Verify>>>, E, W> {
    KV_TRY_ASSIGN(const uint64_t length, write_partial_output<E>(directory, name, std::forward<Write>(write)));
    // A settle marked settle_beside_rehash starts as the rehash does; when
    // the proof fails it is waited for and dropped with `beside`.
    detail::SettleOnThread<std::remove_reference_t<Settle>> beside;
    const auto start_beside = [&] {
        if constexpr (detail::is_settle_beside_rehash<std::remove_cvref_t<Settle>>::value) beside.start(settle);
    };
    KV_TRY_ASSIGN(auto proven, (detail::prove_partial_output_with<E, W>(directory, name, proof,
                                                                        std::forward<Verify>(verify), start_beside)));
    proven.length = length;
    const auto settle_step = [&] { return beside.started() ? beside.finish() : std::forward<Settle>(settle)(); };
    KV_TRY((detail::own_step<E, W>(OutputStep::settle, settle_step)));
    KV_TRY((commit_partial_output<E, W>(directory, name)));
    return proven;
}

// The same chain over a scratch file in the temporary directory, for dry
// runs: create is open_scratch_file, sync is close_output_writer (nothing
// forced to disk), the same handle is read back (no reopen), hashed once,
// inspected under the proof's rule and verified; nothing is committed and
// the file vanishes when this returns.
template <class E, class Write, class Verify, class W = detail::write_error_of<Write>>
[[nodiscard]] auto write_prove_scratch(const OutputProof& proof, Write&& write, Verify&& verify)
    -> OutputResult<ProvenOutput<detail::stored_type<detail::verified_type_of<Verify>>>, E, W> {
    ProvenOutput<detail::stored_type<detail::verified_type_of<Verify>>> proven;
    auto created = open_scratch_file();
    if (!created) return detail::io_failure<E, W>(OutputStep::create, created.error());
    std::expected<PartialWritten, W> written = std::forward<Write>(write)(std::move(*created));
    if (!written) return detail::write_failure<E, W>(std::move(written).error());
    proven.length = written->length;
    auto file = close_output_writer(std::move(written->file));
    if (!file) return detail::io_failure<E, W>(OutputStep::sync, file.error());
    proven.size = file->size();
    KV_TRY_ASSIGN(proven.sha256, (detail::hash_then_inspect<E, W>(*file, proof)));
    KV_TRY_ASSIGN(proven.verified, (detail::run_verify<E, W>(std::forward<Verify>(verify), *file)));
    return proven;
}

}  // namespace kelvane
