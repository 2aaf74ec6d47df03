// The export's MIME writer and its base64 encoder beside zlib's raw deflate
// at level 6 of the same bytes (what the ZIP writer does next with every
// message). Each benchmark reports bytes of message content per second (text
// body, HTML body and attachment bytes).
//   Write        write_mime_message over a mix of records: plain text, text
//                and HTML with an inline image, text with a 200 KB
//                attachment;
//   Base64Lines  encode_base64_lines of the same content bytes;
//   Deflate      one-shot raw deflate (level 6, window 15) of the same bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelvane/pst-export/mime/base64.hpp"
#include "kelvane/pst-export/mime/mime_writer.hpp"

namespace {

using namespace kelvane;

std::vector<uint8_t> pseudo_random(size_t n, uint64_t& seed) {
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        b = static_cast<uint8_t>(seed >> 56);
    }
    return out;
}

std::string text_body(int lines) {
    std::string out;
    for (int l = 0; l < lines; ++l) out += "A line of plain text in an exported message, number " + std::to_string(l) + ".\r\n";
    return out;
}

struct Corpus {
    std::vector<ExportMessage> messages;
    std::string content;  // every body and attachment byte, concatenated
};

const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        uint64_t seed = 11;
        for (uint64_t n = 0; out.content.size() < (size_t{16} << 20); ++n) {
            ExportMessage m;
            m.date = 133536855090000000 + n * 10000000;
            m.subject = "Message number " + std::to_string(n) + " \xE2\x82\xAC";
            m.sender = ExportAddress{"Sender " + std::to_string(n), "s" + std::to_string(n) + "@example.com"};
            m.to = {{"A", "a@example.com"}, {"Team", std::nullopt}};
            m.message_id = "<" + std::to_string(n) + "@example.com>";
            m.body = text_body(40);
            if (n % 3 == 1) {
                std::string html = "<html><body>";
                for (int l = 0; l < 30; ++l) html += "<p>Paragraph " + std::to_string(l) + " of the HTML body.</p>\r\n";
                html += "<img src=\"cid:logo\"></body></html>";
                m.html = ExportHtmlBody{std::vector<uint8_t>(html.begin(), html.end()), 65001};
                m.attachments.push_back({"logo.png", pseudo_random(8000, seed), "image/png", "<logo>"});
            } else if (n % 3 == 2) {
                m.attachments.push_back({"data.bin", pseudo_random(200000, seed), std::nullopt, std::nullopt});
            }
            out.content += *m.body;
            if (m.html) out.content.append(m.html->bytes.begin(), m.html->bytes.end());
            for (const auto& a : m.attachments) out.content.append(a.data.begin(), a.data.end());
            out.messages.push_back(std::move(m));
        }
        return out;
    }();
    return c;
}

void rate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus().content.size()));
}

void Write(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) {
        size_t total = 0;
        for (const ExportMessage& m : c.messages) total += export_mime::write_mime_message(m).size();
        benchmark::DoNotOptimize(total);
    }
    rate(state);
}

void Base64Lines(benchmark::State& state) {
    const Corpus& c = corpus();
    for (auto _ : state) benchmark::DoNotOptimize(mime::encode_base64_lines(c.content));
    rate(state);
}

void Deflate(benchmark::State& state) {
    const Corpus& c = corpus();
    std::vector<uint8_t> out(compressBound(static_cast<uLong>(c.content.size())) + 1024);
    for (auto _ : state) {
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(c.content.data()));
        z.avail_in = static_cast<uInt>(c.content.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FINISH);
        benchmark::DoNotOptimize(z.total_out);
        deflateEnd(&z);
    }
    rate(state);
}

BENCHMARK(Write)->Unit(benchmark::kMillisecond);
BENCHMARK(Base64Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(Deflate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
