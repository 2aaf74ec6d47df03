// The MIME parser and the MBOX splitter on a generated MBOX of mixed mail:
// plain messages, multipart/alternative messages with a quoted-printable
// text part and an HTML part, and messages with a base64 attachment, with
// ">From" lines among the bodies. Reported as bytes of the MBOX per second:
//   split  the splitter alone, fed through the 8192-byte read buffer;
//   parse  split, then each message parsed into its part tree and body lists;
//   read   split, then each message read into a message record (every body
//          and attachment decoded, charsets converted).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "kelvane/pst-import/eml_reader.hpp"
#include "kelvane/pst-import/mbox_split.hpp"
#include "kelvane/pst-import/mime/mime_message.hpp"

namespace {

using namespace kelvane;

std::string base64_block(uint64_t& seed, size_t bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        out.push_back(alphabet[(seed >> 33) % 64]);
        if (i % 76 == 75) out += "\n";
    }
    return out + "\n";
}

std::string make_mbox(size_t target_bytes) {
    std::string box;
    uint64_t seed = 42;
    for (uint64_t n = 0; box.size() < target_bytes; ++n) {
        box += "From sender" + std::to_string(n % 97) + "@example.com Mon Jan  5 09:10:11 2015\n";
        box += "From: \"Sender " + std::to_string(n) + "\" <s" + std::to_string(n) + "@example.com>\n"
               "To: a@example.com, Team: b@example.com, c@example.com;\n"
               "Subject: =?utf-8?q?Message_number_" + std::to_string(n) + "_=E2=82=AC?=\n"
               "Date: Tue, 1 Mar 2016 10:00:00 +0200\n"
               "Message-ID: <" + std::to_string(n) + "@example.com>\n"
               "MIME-Version: 1.0\n";
        switch (n % 3) {
            case 0:
                box += "Content-Type: text/plain; charset=us-ascii\n\n";
                for (int l = 0; l < 40; ++l) box += "A line of plain text in a plain message, number " + std::to_string(l) + ".\n";
                box += ">From the quoted line\n";
                break;
            case 1:
                box += "Content-Type: multipart/alternative; boundary=\"alt-" + std::to_string(n) + "\"\n\n"
                       "--alt-" + std::to_string(n) + "\nContent-Type: text/plain; charset=iso-8859-1\n"
                       "Content-Transfer-Encoding: quoted-printable\n\n";
                for (int l = 0; l < 30; ++l) box += "Caf=E9 au lait, line " + std::to_string(l) + " with a soft=\n break.\n";
                box += "--alt-" + std::to_string(n) + "\nContent-Type: text/html; charset=utf-8\n\n<html><body>";
                for (int l = 0; l < 30; ++l) box += "<p>Paragraph " + std::to_string(l) + " of the HTML body.</p>\n";
                box += "</body></html>\n--alt-" + std::to_string(n) + "--\n";
                break;
            default:
                box += "Content-Type: multipart/mixed; boundary=\"mix-" + std::to_string(n) + "\"\n\n"
                       "--mix-" + std::to_string(n) + "\nContent-Type: text/plain\n\nSee the attachment.\n"
                       "--mix-" + std::to_string(n) + "\nContent-Type: application/octet-stream; name=\"data.bin\"\n"
                       "Content-Disposition: attachment; filename=\"data.bin\"\nContent-Transfer-Encoding: base64\n\n" +
                       base64_block(seed, 20000) + "--mix-" + std::to_string(n) + "--\n";
                break;
        }
        box += "\n";
    }
    return box;
}

const std::string& mbox_of(int64_t megabytes) {
    static std::string box;
    static int64_t made = 0;
    if (made != megabytes) {
        box = make_mbox(static_cast<size_t>(megabytes) << 20);
        made = megabytes;
    }
    return box;
}

template <typename OnMessage>
void split_all(const std::string& box, OnMessage&& on_message) {
    MboxSplitter splitter([&](MboxMessage&& m) { on_message(m); }, kMboxMessageCap);
    for (size_t i = 0; i < box.size(); i += kMboxReadBufferSize) {
        splitter.feed(std::string_view(box).substr(i, kMboxReadBufferSize));
    }
    splitter.finish();
}

void BM_Split(benchmark::State& state) {
    const std::string& box = mbox_of(state.range(0));
    for (auto _ : state) {
        uint64_t count = 0;
        split_all(box, [&](const MboxMessage&) { ++count; });
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.size()));
}

void BM_Parse(benchmark::State& state) {
    const std::string& box = mbox_of(state.range(0));
    for (auto _ : state) {
        uint64_t parts = 0;
        split_all(box, [&](const MboxMessage& m) {
            const auto msg = mime::parse_mime_message(m.contents, kEmlMimeLimits);
            parts += msg->parts.size();
        });
        benchmark::DoNotOptimize(parts);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.size()));
}

void BM_Read(benchmark::State& state) {
    const std::string& box = mbox_of(state.range(0));
    for (auto _ : state) {
        uint64_t bytes = 0;
        split_all(box, [&](const MboxMessage& m) {
            const auto eml = read_eml_message(m.contents, mbox_envelope_time(m.envelope_date));
            bytes += eml->message.text_body.size();
            for (const auto& a : eml->message.attachments) bytes += a.data.size();
        });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * box.size()));
}

BENCHMARK(BM_Split)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
