// libFuzzer target: the input as a .msg file. The compound-file reader opens
// it and every reachable stream is read; since no sector may serve two
// chains, the streams together never hold more bytes than the file. Then
// read_msg parses it; a model it gives is written again, and the written
// file must be the same bytes on a second write and read back as the same
// model. Any input may fail with a CfbError or a MsgError; none may crash,
// hang or take memory beyond the limits.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kelvane/pst-msg/cfb/cfb_reader.hpp"
#include "kelvane/pst-msg/msg_reader.hpp"
#include "kelvane/pst-msg/msg_writer.hpp"

namespace {

using namespace kelvane;

void check_compound_file(std::span<const uint8_t> file) {
    auto cfb = CfbReader::open(file);
    if (!cfb) return;
    uint64_t total = 0;
    cfb->walk([&](const std::string&, CfbEntryId id) {
        if (cfb->is_storage(id)) return;
        auto bytes = cfb->read_stream(id);
        if (!bytes) return;
        if (bytes->size() != cfb->stream_size(id)) __builtin_trap();
        total += bytes->size();
    });
    if (total > file.size()) __builtin_trap();
}

void check_round_trip(std::span<const uint8_t> file) {
    const MsgReadLimits limits;
    auto message = read_msg(file, limits);
    if (!message) return;
    auto written = write_msg(*message);
    if (!written) return;  // e.g. a name map with gaps, or one tag listed twice
    auto again = write_msg(*message);
    if (!again || *again != *written) __builtin_trap();
    // The written file always carries the name map's three streams.
    MsgReadLimits relaxed = limits;
    relaxed.max_entries = 2 * limits.max_entries + 3;
    auto back = read_msg(*written, relaxed);
    if (!back || !(*back == *message)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> file(data, size);
    check_compound_file(file);
    check_round_trip(file);
    return 0;
}
