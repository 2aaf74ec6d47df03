#pragma once
// A whole PST file as an operation's output: the write step of the
// write-prove-commit procedure (pst-reader storage/partial_output.hpp) for a
// stream of nodes, and the one wording of an output file's I/O failures
// (creating or syncing its partial file) as writer errors, on their own or
// inside an operation's io kind.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-reader/storage/output_failure_error.hpp"
#include "kelvane/pst-reader/storage/partial_output.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"
#include "kelvane/pst-writer/write_pst.hpp"

namespace kelvane {

// PST-X006 ("{path} exists; refusing to overwrite") when the error says the
// name exists, otherwise PST-X007 ("{path}: {the error's text}").
[[nodiscard]] NdbWriteError io_error_to_writer_error(std::string_view path, const std::error_code& error);

// The write step: the nodes of `nodes` written as one PST file into the
// partial file (write_pst_file); the writer's errors through `to_caller`,
// the node source's unchanged.
template <class E, class Convert = ConvertNdbWriteError<E>>
[[nodiscard]] auto pst_write_step(NodeSource<E>& nodes, uint8_t crypt_method, Convert to_caller = {}) {
    return [&nodes, crypt_method, to_caller](OutputFile file) mutable -> std::expected<PartialWritten, E> {
        KV_TRY_ASSIGN(auto done, write_pst_file<E>(nodes, crypt_method, std::move(file), to_caller));
        return PartialWritten{std::move(done.file), done.length};
    };
}

// A failure of create, write or sync as the caller's error: the write step's
// own error unchanged, the storage's as io_error_to_writer_error naming `path`
// (the output's display path, never its partial name).
template <class E, class Convert = ConvertNdbWriteError<E>>
[[nodiscard]] E written_output_error(std::string_view path, OutputFailure<E> failure, Convert to_caller = {}) {
    if (E* own = failure.own_error()) return std::move(*own);
    return to_caller(io_error_to_writer_error(path, *failure.io_error()));
}

// create, write, sync of a PST file under the partial name of (directory,
// name); the length written, or the error as written_output_error words it,
// after which no partial file of this call is left.
template <class E, class Convert = ConvertNdbWriteError<E>>
[[nodiscard]] std::expected<uint64_t, E> write_pst_partial(std::string_view directory, std::string_view name,
                                                           uint8_t crypt_method, NodeSource<E>& nodes,
                                                           Convert to_caller = {}) {
    auto written = write_partial_output<E>(directory, name, pst_write_step<E>(nodes, crypt_method, to_caller));
    if (written) return *written;
    return std::unexpected(
        written_output_error<E>(display_joined_path(directory, name), std::move(written).error(), to_caller));
}

// output_failure_error (output_failure_error.hpp) for a PST output whose
// operation words its storage failures by its io kind: a failure to create
// or sync the partial file as io_error_to_writer_error words it (PST-X006 or
// PST-X007 naming `path`), as the operation's writer would have.
template <class E, class W>
[[nodiscard]] E pst_output_failure_error(OutputFailure<E, W> failure, std::string_view path,
                                         const OutputFailureTexts& texts) {
    if (failure.step == OutputStep::create || failure.step == OutputStep::sync) {
        return E::io(std::string(path), io_error_to_writer_error(path, *failure.io_error()).to_string());
    }
    return output_failure_error(std::move(failure), path, texts);
}

// The whole procedure for a store that needs no proof of its own (the
// benchmarks' and tools' stores): created, written, synced, reopened and
// committed, neither hashed nor inspected. The bytes written, or the failure
// as a writer error naming the output's display path.
[[nodiscard]] std::expected<uint64_t, NdbWriteError> write_and_commit_pst(std::string_view directory,
                                                                        std::string_view name, uint8_t crypt_method,
                                                                        NodeSource<NdbWriteError>& nodes);

}  // namespace kelvane
