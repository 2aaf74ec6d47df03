/*
 * Runs a node source through the shared write-and-commit step and folds its two kinds of failure
 * into one NdbWriteError.
 */
#include "kelvane/pst-writer/pst_output.hpp"

#include <string>

#include "kelvane/pst-reader/file/io_error.hpp"

namespace kelvane {

// An existing target gets its own error kind, so callers can tell it from other I/O failures.
NdbWriteError io_error_to_writer_error(std::string_view path, const std::error_code& error) {
    if (error == std::errc::file_exists) return NdbWriteError::target_exists(std::string(path));
    return NdbWriteError::io(std::string(path), display_io_error(error));
}

std::expected<uint64_t, NdbWriteError> write_and_commit_pst(std::string_view directory, std::string_view name,
                                                           uint8_t crypt_method, NodeSource<NdbWriteError>& nodes) {
    // No hash and no inspection are asked for, and both check arguments do nothing.
    OutputProof proof;
    proof.hash = false;
    proof.inspection = InspectionRule::none;
    auto done = write_prove_commit<NdbWriteError>(directory, name, proof, pst_write_step<NdbWriteError>(nodes, crypt_method),
                                                  NoOutputCheck<NdbWriteError>{}, NoOutputCheck<NdbWriteError>{});
    if (done) return done->length;
    const std::string path = display_joined_path(directory, name);
    OutputFailure<NdbWriteError> failure = std::move(done).error();
    // The writer's own error passes through unchanged; otherwise the failure holds an I/O error,
    // which gets the joined path.
    if (NdbWriteError* own = failure.own_error()) return std::unexpected(std::move(*own));
    return std::unexpected(io_error_to_writer_error(path, *failure.io_error()));
}

}  // namespace kelvane
