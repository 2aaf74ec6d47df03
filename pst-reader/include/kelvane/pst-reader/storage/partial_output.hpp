#pragma once
// The partial-file sequence of every writing operation, in one place: the
// output created under its ".partial" name, written by the operation, forced
// to disk and closed. A failure at any of these steps removes the partial
// file, so nothing of a failed write stays behind; once this returns, the
// complete partial file is the operation's to reopen, verify and commit (a
// failure from then on leaves it in place under its ".partial" name).
#include <cstdint>
#include <expected>
#include <system_error>
#include <utility>
#include <variant>

#include "kelvane/pst-reader/file/output_file.hpp"
#include "kelvane/pst-reader/storage/output_storage.hpp"

namespace kelvane {

// What the operation's write step hands back: the file, its buffer not yet
// written out, and the length written.
struct PartialWritten {
    OutputFile file;
    uint64_t length = 0;
};

enum class PartialStage : uint8_t { create, sync };

// A failure of the storage itself (creating or syncing the partial file;
// already-exists when the name is taken).
struct PartialStorageError {
    PartialStage stage;
    std::error_code error;
};

// A failure of the sequence: the storage's, or the write step's own E.
template <class E>
using PartialOutputError = std::variant<PartialStorageError, E>;

// Creates the partial file, calls `write` with its OutputFile (`write`
// returns std::expected<PartialWritten, E>), syncs and closes the file. The
// length written, or the first failure, after which the partial file is gone.
template <class E, class Write>
[[nodiscard]] std::expected<uint64_t, PartialOutputError<E>> write_partial_output(std::string_view directory,
                                                                                  std::string_view name,
                                                                                  Write&& write) {
    using Failure = PartialOutputError<E>;
    auto created = create_partial_file(directory, name);
    if (!created) {
        return std::unexpected(Failure(std::in_place_index<0>, PartialStorageError{PartialStage::create, created.error()}));
    }
    std::expected<PartialWritten, E> written = std::forward<Write>(write)(std::move(*created));
    if (!written) {
        remove_partial_file(directory, name);
        return std::unexpected(Failure(std::in_place_index<1>, std::move(written).error()));
    }
    const uint64_t length = written->length;
    if (auto synced = sync_output_file(std::move(written->file)); !synced) {
        remove_partial_file(directory, name);
        return std::unexpected(Failure(std::in_place_index<0>, PartialStorageError{PartialStage::sync, synced.error()}));
    }
    return length;
}

}  // namespace kelvane
