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

const char* NdbWriteError::code() const { return error_spec(kNdbWriteErrorTable, kind).code; }

std::string NdbWriteError::message() const {
    return format_error_text(error_spec(kNdbWriteErrorTable, kind), count, text, context);
}

bool NdbWriteError::display(const TextSink& sink) const { return sink(std::string(code()) + ": " + message()); }

std::string NdbWriteError::to_string() const { return display_text(*this); }

const char* ndb_write_error_code(const NdbWriteError& error) { return error.code(); }

bool display_ndb_write_error(const NdbWriteError& error, const TextSink& sink) { return error.display(sink); }

}  // namespace kelvane
