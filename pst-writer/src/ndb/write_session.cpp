#include "kelvane/pst-format/internal_fault.hpp"
#include "kelvane/pst-writer/write_pst.hpp"
#include "ndb_writer.hpp"

namespace kelvane {

PstWriteSession::PstWriteSession(std::unique_ptr<NdbWriter> writer) : writer_(std::move(writer)) {}
PstWriteSession::PstWriteSession(PstWriteSession&&) noexcept = default;
PstWriteSession& PstWriteSession::operator=(PstWriteSession&&) noexcept = default;
PstWriteSession::~PstWriteSession() = default;

PstWriteSession PstWriteSession::into_memory(uint8_t crypt_method) {
    return PstWriteSession(std::make_unique<NdbWriter>(crypt_method, std::make_unique<MemorySink>(kMemoryImageLimit)));
}

PstWriteSession PstWriteSession::into_file(uint8_t crypt_method, OutputFile file) {
    return PstWriteSession(
        std::make_unique<NdbWriter>(crypt_method, std::make_unique<FileSink>(std::move(file), kOutputFileLimit)));
}

uint64_t PstWriteSession::nids_written() const { return writer_->nid_count(); }

size_t PstWriteSession::bookkeeping_bytes() const { return writer_->bookkeeping_bytes(); }

NdbWriteStatus PstWriteSession::write_node(const OutputNode& node) { return writer_->write_node(node); }

NdbWriteStatus PstWriteSession::finish() { return writer_->finish(); }

std::vector<uint8_t> PstWriteSession::take_image() {
    auto* sink = dynamic_cast<MemorySink*>(&writer_->sink());
    internal_check(sink != nullptr, "image taken from a session that writes a file");
    return sink->take();
}

WrittenFile PstWriteSession::take_file() {
    auto* sink = dynamic_cast<FileSink*>(&writer_->sink());
    internal_check(sink != nullptr, "file taken from a session that writes into memory");
    return WrittenFile{sink->take(), writer_->file_length()};
}

}  // namespace kelvane
