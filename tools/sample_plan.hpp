/*
 * Builds, in memory, a fixed description of a mail store for a writer to turn into a file. Small
 * helpers make the raw material (times, byte vectors, filler data, a tiny image), message() fills
 * the fields that all messages share, and sample_plan() adds bodies, recipients and attachments
 * before moving each message into its folder and the folders into the plan. No clock, random
 * source or shared state is used, so repeated calls give the same plan.
 */
#pragma once
// The plan of the sample store: a few folders, one of them nested and one
// with a non-ASCII name, messages with plain and HTML bodies, To/Cc/Bcc
// recipients, an attachment of a few hundred kilobytes, an inline image,
// Internet headers, read and unread messages, non-ASCII subjects. Written by
// make_sample_store and pinned by the written-bytes guard.
#include <cstdint>
#include <string>
#include <vector>

#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane::sample {

// FILETIME of a Unix time.
inline uint64_t filetime(int64_t unix_seconds) { return static_cast<uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL; }

// Copies the string's bytes one for one without a terminating zero, so a character encoded in
// several bytes gives several elements.
inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Deterministic filler bytes (a linear congruential sequence).
inline std::vector<uint8_t> filler(size_t n, uint32_t seed) {
    // A length of 0 skips the loop and returns an empty vector.
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        // Unsigned 32-bit arithmetic wraps by definition, so a given seed yields the same bytes on
        // every platform.
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a sequence repeat after short
        // periods. With seed 7 the first x is 1025555898, which gives the byte 61.
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// A valid 1x1 PNG image.
inline std::vector<uint8_t> tiny_png() {
    return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
            0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4,
            0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0,
            0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
            0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
}

// Sets the envelope fields only; the caller adds bodies, recipients, attachments and reply links.
// The time is in Unix seconds and also forms the message id, so two messages with the same time
// would share an id.
inline PlanMessage message(const std::string& subject, const std::string& from_name, const std::string& from_addr,
                    int64_t when, bool read) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = subject;
    m.sender_name = from_name;
    m.sender_address = from_addr;
    m.sent_time = filetime(when);
    // Delivery is placed 60 seconds after sending.
    m.delivery_time = filetime(when + 60);
    m.read = read;
    // Must be set before the headers below, which dereference it to repeat the same id.
    m.internet_message_id = "<" + std::to_string(when) + ".sample@kelvane.example>";
    m.transport_headers = "From: " + from_name + " <" + from_addr + ">\r\nTo: Ann Lee <ann.lee@example.com>\r\n" +
                          "Subject: " + subject + "\r\nMessage-ID: " + *m.internet_message_id +
                          "\r\nMIME-Version: 1.0\r\n";
    return m;
}

inline StorePlan sample_plan() {
    StorePlan plan;
    plan.name = "Kelvane sample store";
    plan.record_key = {0x4B, 0x45, 0x4C, 0x56, 0x41, 0x4E, 0x45, 0x20, 0x53, 0x41, 0x4D, 0x50, 0x4C, 0x45, 0x01, 0x02};
    plan.crypt_method = 1;

    PlanFolder inbox{"Inbox", "IPF.Note", {}, {}};
    {
        // Each later message is dated 86400 seconds after the one before it, which keeps the ids
        // derived from these times distinct.
        auto m = message("Welcome to Kelvane", "Bob Stone", "bob.stone@example.com", 1704103200, true);
        m.text_body = "Hello Ann,\r\n\r\nthis store was written by Kelvane's store builder.\r\n\r\nBob\r\n";
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Cy Park", "cy.park@example.com", 2}};
        inbox.messages.push_back(std::move(m));
    }
    {
        auto m = message("Grüße aus München", "Jörg Müller", "joerg.mueller@example.de", 1704189600, false);
        m.text_body = "Liebe Ann,\r\n\r\nviele Grüße aus München!\r\n\r\nJörg\r\n";
        m.html_body = bytes_of(
            "<html><body><p>Liebe Ann,</p><p>viele <b>Grüße</b> aus München!</p>"
            "<p><img src=\"cid:logo@kelvane.example\" alt=\"logo\"></p><p>Jörg</p></body></html>");
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1},
                        {"Dana Roe", "dana.roe@example.com", 1},
                        {"Eve Stein", "eve.stein@example.com", 3}};
        // The content id must equal the text after "cid:" in the HTML body above, or the image
        // reference would match no attachment.
        m.attachments.push_back(PlanAttachment{"logo.png", tiny_png(), "image/png", "logo@kelvane.example", true});
        inbox.messages.push_back(std::move(m));
    }
    {
        // The reply in the Projects folder refers to this time through the message id, so changing
        // it here means changing it there too.
        auto m = message("Quarterly report", "Cy Park", "cy.park@example.com", 1704276000, false);
        m.text_body = "The quarterly report is attached.\r\n";
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1},
                        {"Bob Stone", "bob.stone@example.com", 2},
                        {"Finance", "finance@example.com", 3}};
        // 300 * 1024 gives 307200 bytes of filler; they are not a real PDF, despite the name and
        // type.
        m.attachments.push_back(PlanAttachment{"report-Q4.pdf", filler(300 * 1024, 7), "application/pdf", {}, false});
        inbox.messages.push_back(std::move(m));
    }

    PlanFolder projects{"Projects", "IPF.Note", {}, {}};
    {
        auto m = message("Re: 会議の議事録", "Sato Yuki", "yuki.sato@example.jp", 1704362400, true);
        m.text_body = "本日の会議の議事録を共有します。\r\n";
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}};
        // Repeats the id that message() builds for the quarterly report from its time, 1704276000.
        m.in_reply_to = "<1704276000.sample@kelvane.example>";
        m.references = "<1704276000.sample@kelvane.example>";
        projects.messages.push_back(std::move(m));
    }
    {
        auto m = message("Plan for 2025 🚀", "Dana Roe", "dana.roe@example.com", 1704448800, false);
        // This message sets only an HTML body and leaves the plain text unset.
        m.html_body = bytes_of("<html><body><p>The <i>plan</i> for 2025 is ready.</p></body></html>");
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Bob Stone", "bob.stone@example.com", 1}};
        projects.messages.push_back(std::move(m));
    }
    // Projects is moved only after its messages are in place, and before inbox itself is moved
    // into the plan; a folder added to inbox after that move would not reach the plan.
    inbox.children.push_back(std::move(projects));

    PlanFolder sent{"Sent Items", "IPF.Note", {}, {}};
    {
        auto m = message("Re: Welcome to Kelvane", "Ann Lee", "ann.lee@example.com", 1704535200, true);
        m.text_body = "Thanks, Bob!\r\n";
        m.recipients = {{"Bob Stone", "bob.stone@example.com", 1}};
        sent.messages.push_back(std::move(m));
    }

    PlanFolder notes{"Réunions 日本", "IPF.Note", {}, {}};
    {
        auto m = message("Ordre du jour — réunion", "Émile Zola", "emile.zola@example.fr", 1704621600, false);
        m.text_body = "Voici l'ordre du jour de la réunion.\r\n";
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Cy Park", "cy.park@example.com", 2}};
        notes.messages.push_back(std::move(m));
    }

    // The order of these calls is the order of the top folders in the plan. The local folders must
    // not be used afterwards, since their contents have been moved out.
    plan.top_folders.push_back(std::move(inbox));
    plan.top_folders.push_back(std::move(sent));
    plan.top_folders.push_back(std::move(notes));
    return plan;
}

}  // namespace kelvane::sample
