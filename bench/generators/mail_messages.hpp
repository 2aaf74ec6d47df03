#pragma once
// Generated mail for the import benchmarks: messages of three kinds in turn
// (plain text with a ">From" line; multipart/alternative with
// quoted-printable text and HTML; multipart/mixed with a 20 KB base64
// attachment), each with an encoded-word subject and a group address.
#include <cstdint>
#include <string>

namespace kelvane::bench {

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


// Message n of the generated mail, without a separator line.
std::string make_message(uint64_t n, uint64_t& seed) {
    const std::string id = std::to_string(n);
    std::string m = "From: \"Sender " + id + "\" <s" + id + "@example.com>\n"
                    "To: a@example.com, Team: b@example.com, c@example.com;\n"
                    "Subject: =?utf-8?q?Message_number_" + id + "_=E2=82=AC?=\n"
                    "Date: Tue, 1 Mar 2016 10:00:00 +0200\n"
                    "Message-ID: <" + id + "@example.com>\n"
                    "MIME-Version: 1.0\n";
    switch (n % 3) {
        case 0:
            m += "Content-Type: text/plain; charset=us-ascii\n\n";
            for (int l = 0; l < 40; ++l) m += "A line of plain text in a plain message, number " + std::to_string(l) + ".\n";
            m += ">From the quoted line\n";
            break;
        case 1:
            m += "Content-Type: multipart/alternative; boundary=\"alt-" + id + "\"\n\n--alt-" + id +
                 "\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n";
            for (int l = 0; l < 30; ++l) m += "Caf=E9 au lait, line " + std::to_string(l) + " with a soft=\n break.\n";
            m += "--alt-" + id + "\nContent-Type: text/html; charset=utf-8\n\n<html><body>";
            for (int l = 0; l < 30; ++l) m += "<p>Paragraph " + std::to_string(l) + " of the HTML body.</p>\n";
            m += "</body></html>\n--alt-" + id + "--\n";
            break;
        default:
            m += "Content-Type: multipart/mixed; boundary=\"mix-" + id + "\"\n\n--mix-" + id +
                 "\nContent-Type: text/plain\n\nSee the attachment.\n--mix-" + id +
                 "\nContent-Type: application/octet-stream; name=\"data.bin\"\n"
                 "Content-Disposition: attachment; filename=\"data.bin\"\nContent-Transfer-Encoding: base64\n\n" +
                 base64_block(seed, 20000) + "--mix-" + id + "--\n";
            break;
    }
    return m;
}

}  // namespace kelvane::bench
