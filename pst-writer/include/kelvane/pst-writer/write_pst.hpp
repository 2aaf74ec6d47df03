#pragma once
// write_pst_file: writes one whole Unicode PST file (version 23, 512-byte
// pages) from a stream of nodes, into an in-memory image or an OutputFile.
//
// The writer's own failures are NdbWriteError values. Each caller has its own
// error type, with one case that carries them: the caller names the
// conversion (by default its type is built from the NdbWriteError), and an
// error that the node source yields comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "kelvane/pst-format/progress.hpp"
#include "kelvane/pst-format/result.hpp"
#include "kelvane/pst-writer/ndb_write_error.hpp"
#include "kelvane/pst-writer/output_file.hpp"
#include "kelvane/pst-writer/output_node.hpp"

namespace kelvane {

// The sinks' size limits: no file passes them.
inline constexpr uint64_t kMemoryImageLimit = 0x80000000ull;   // 2 GiB
inline constexpr uint64_t kOutputFileLimit = 0xC80000000ull;   // 50 GiB

// The empty in-memory sink; the write returns the finished file's bytes.
struct InMemoryImage {};

// What a write into an OutputFile hands back: the file, whose last run may
// still be buffered (finish it with finish_output_file), and its length.
struct WrittenFile {
    OutputFile file;
    uint64_t length = 0;
};

class NdbWriter;

// One whole-file write, node by node: what write_pst_file runs. A caller with
// a loop of its own may drive it directly.
class PstWriteSession {
public:
    static PstWriteSession into_memory(uint8_t crypt_method);
    static PstWriteSession into_file(uint8_t crypt_method, OutputFile file);
    PstWriteSession(PstWriteSession&&) noexcept;
    PstWriteSession& operator=(PstWriteSession&&) noexcept;
    ~PstWriteSession();

    // The NIDs written so far, nodes and all their subnodes.
    uint64_t nids_written() const;
    // The bytes the writer holds for what it has written so far: its
    // per-block and per-node records and its de-duplication indexes.
    size_t bookkeeping_bytes() const;
    // Nodes in strictly ascending NID order. After a failure the session is
    // spent: the output written so far is the caller's to discard.
    [[nodiscard]] NdbWriteStatus write_node(const OutputNode& node);
    // The B-trees, maps and header. After it the file is complete.
    [[nodiscard]] NdbWriteStatus finish();
    // After finish: the image (in-memory sessions) or the file and its length.
    std::vector<uint8_t> take_image();
    WrittenFile take_file();

private:
    explicit PstWriteSession(std::unique_ptr<NdbWriter> writer);
    std::unique_ptr<NdbWriter> writer_;
};

template <class E>
struct ConvertNdbWriteError {
    E operator()(NdbWriteError error) const { return E(std::move(error)); }
};

namespace detail {

template <class E, class Convert>
[[nodiscard]] std::expected<void, E> run_pst_write(PstWriteSession& session, NodeSource<E>& source, Convert& to_caller) {
    const bool report = !source.reports_progress();
    for (;;) {
        NodeItem<E> item = source.next_node();
        if (item && !item->has_value()) break;
        if (report) report_progress(kStageWrite, session.nids_written(), 0);
        KV_TRY(item);

        if (auto written = session.write_node(**item); !written) {
            return std::unexpected(to_caller(std::move(written).error()));
        }
    }
    if (auto finished = session.finish(); !finished) return std::unexpected(to_caller(std::move(finished).error()));
    return {};
}

}  // namespace detail

// Into memory: the file's bytes, exactly its ibFileEof of them.
template <class E, class Convert = ConvertNdbWriteError<E>>
[[nodiscard]] std::expected<std::vector<uint8_t>, E> write_pst_file(NodeSource<E>& source, uint8_t crypt_method, InMemoryImage,
                                                      Convert to_caller = {}) {
    PstWriteSession session = PstWriteSession::into_memory(crypt_method);
    if (auto done = detail::run_pst_write(session, source, to_caller); !done) return std::unexpected(done.error());
    return session.take_image();
}

// Into an OutputFile (empty, fresh). On failure the file is dropped (closed,
// its buffered run unwritten); the caller removes it.
template <class E, class Convert = ConvertNdbWriteError<E>>
[[nodiscard]] std::expected<WrittenFile, E> write_pst_file(NodeSource<E>& source, uint8_t crypt_method, OutputFile file,
                                             Convert to_caller = {}) {
    PstWriteSession session = PstWriteSession::into_file(crypt_method, std::move(file));
    if (auto done = detail::run_pst_write(session, source, to_caller); !done) return std::unexpected(done.error());
    return session.take_file();
}

}  // namespace kelvane
