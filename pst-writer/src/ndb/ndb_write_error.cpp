/*
 * Builds the error values of the writer, one factory per kind, all through one helper that leaves
 * unused fields at 0 or empty. What count and text mean depends on the kind: count may be a size,
 * a number of items or a limit, and text a message, a reason or a path. Code that reads an error
 * must therefore look at its kind first.
 */
#include "kelvane/pst-writer/ndb_write_error.hpp"

#include <utility>

namespace kelvane {
namespace {

NdbWriteError make(NdbWriteErrorKind kind, uint64_t count, std::string text = {}, std::string context = {}) {
    NdbWriteError e;
    e.kind = kind;
    e.count = count;
    e.text = std::move(text);
    e.context = std::move(context);
    return e;
}

}  // namespace

NdbWriteError NdbWriteError::block_too_large(uint64_t bytes) { return make(NdbWriteErrorKind::BlockTooLarge, bytes); }
// The count is in bytes or in chunks: write_data_tree passes whichever went over its limit.
NdbWriteError NdbWriteError::stream_too_large(uint64_t count) {
    return make(NdbWriteErrorKind::StreamTooLarge, count);
}
NdbWriteError NdbWriteError::too_many_subnodes(uint64_t count) {
    return make(NdbWriteErrorKind::TooManySubnodes, count);
}
NdbWriteError NdbWriteError::invalid_input(std::string text) {
    return make(NdbWriteErrorKind::InvalidInput, 0, std::move(text));
}
NdbWriteError NdbWriteError::output_too_large(uint64_t limit) {
    return make(NdbWriteErrorKind::OutputTooLarge, limit);
}
NdbWriteError NdbWriteError::target_exists(std::string path) {
    return make(NdbWriteErrorKind::TargetExists, 0, std::move(path));
}
NdbWriteError NdbWriteError::io(std::string context, std::string message) {
    return make(NdbWriteErrorKind::Io, 0, std::move(message), std::move(context));
}
NdbWriteError NdbWriteError::output_exists(std::string path) {
    return make(NdbWriteErrorKind::OutputExists, 0, std::move(path));
}
NdbWriteError NdbWriteError::dry_run_output_exists(std::string path) {
    return make(NdbWriteErrorKind::DryRunOutputExists, 0, std::move(path));
}
// Here the path goes into context and the reason into text, whereas the factories that take only a
// path put it into text.
NdbWriteError NdbWriteError::commit_refused(std::string path, std::string reason) {
    return make(NdbWriteErrorKind::CommitRefused, 0, std::move(reason), std::move(path));
}
NdbWriteError NdbWriteError::read_back_failed(std::string message) {
    return make(NdbWriteErrorKind::ReadBackFailed, 0, std::move(message));
}

}  // namespace kelvane
