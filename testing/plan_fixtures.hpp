#pragma once
// Store plans, for the store builder's tests and the tests that build stores
// to read, split or copy them, and the plan of the sample store that
// make_sample_store writes (its bytes are pinned by the written-bytes guard).
// Only the store builder's types: no test framework, so the tools include it
// as well.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvane/pst-writer/store/store_plan.hpp"

namespace kelvane::testing {

inline std::array<uint8_t, 16> test_record_key() {
    return {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
}

inline uint64_t filetime_of(int64_t unix_seconds) {
    return static_cast<uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL;
}

inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

inline StorePlan empty_plan() {
    StorePlan plan;
    plan.name = "Empty";
    plan.record_key = test_record_key();
    plan.crypt_method = 1;
    return plan;
}

inline PlanMessage simple_message(std::string subject, bool read = false) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = std::move(subject);
    m.sender_name = "Bob Stone";
    m.sender_address = "bob.stone@example.com";
    m.text_body = "Body of " + m.subject + "\r\n";
    m.read = read;
    return m;
}

// A store with what the independent readers are compared on: nested and
// non-ASCII folder names, plain and HTML bodies, To/Cc/Bcc recipients, a
// large attachment, an inline image, Internet headers, read and unread
// messages, non-ASCII subjects, an empty folder.
inline StorePlan rich_plan() {
    StorePlan plan;
    plan.name = "Kelvane test store";
    plan.record_key = test_record_key();
    plan.crypt_method = 1;

    PlanFolder inbox{"Inbox", "IPF.Note", {}, {}};
    {
        PlanMessage m = simple_message("Plain hello", true);
        m.sent_time = filetime_of(1704103200);
        m.delivery_time = filetime_of(1704103260);
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Cy Park", "cy.park@example.com", 2}};
        inbox.messages.push_back(std::move(m));
    }
    {
        PlanMessage m = simple_message("Grüße aus München");
        m.sender_name = "Jörg Müller";
        m.sender_address = "joerg.mueller@example.de";
        m.text_body = "Viele Grüße aus München!\r\n";
        const std::string html =
            "<html><body><p>Viele <b>Grüße</b>!</p><img src=\"cid:img1@example\"></body></html>";
        m.html_body = std::vector<uint8_t>(html.begin(), html.end());
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1},
                        {"Dana Roe", "dana.roe@example.com", 1},
                        {"Eve Stein", "eve.stein@example.com", 3}};
        m.attachments.push_back(PlanAttachment{"image001.png", pattern_bytes(700, 3), "image/png", "img1@example", true});
        m.sent_time = filetime_of(1704189600);
        inbox.messages.push_back(std::move(m));
    }
    {
        PlanMessage m = simple_message("Quarterly report", false);
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1},
                        {"Bob Stone", "bob.stone@example.com", 2},
                        {"Finance", "finance@example.com", 3}};
        m.attachments.push_back(PlanAttachment{"report-Q4.pdf", pattern_bytes(300 * 1024, 7), "application/pdf", {}, false});
        m.attachments.push_back(PlanAttachment{"notes.txt", pattern_bytes(2000, 9), std::nullopt, {}, false});
        m.transport_headers =
            "From: Bob Stone <bob.stone@example.com>\r\nTo: Ann Lee <ann.lee@example.com>\r\n"
            "Cc: Bob Stone <bob.stone@example.com>\r\nSubject: Quarterly report\r\n"
            "Message-ID: <q4@example.com>\r\nMIME-Version: 1.0\r\n";
        m.internet_message_id = "<q4@example.com>";
        m.import_time = filetime_of(1704276000);
        inbox.messages.push_back(std::move(m));
    }

    PlanFolder projects{"Projects", "IPF.Note", {}, {}};
    {
        PlanMessage m = simple_message("Re: 会議の議事録", true);
        m.sender_name = "Sato Yuki";
        m.sender_address = "yuki.sato@example.jp";
        m.text_body = "本日の会議の議事録です。\r\n";
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}};
        m.in_reply_to = "<q4@example.com>";
        m.references = "<q4@example.com>";
        projects.messages.push_back(std::move(m));
    }
    {
        PlanMessage m = simple_message("Long body");
        m.text_body = std::string(20000, 'x') + "\r\nend\r\n";  // kept in a subnode
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}};
        projects.messages.push_back(std::move(m));
    }
    PlanFolder deep{"Deep", "IPF.Note", {}, {}};
    deep.messages.push_back(simple_message("Deep message", true));
    projects.children.push_back(std::move(deep));
    inbox.children.push_back(std::move(projects));

    PlanFolder sent{"Sent Items", "IPF.Note", {}, {}};
    {
        PlanMessage m = simple_message("Re: Plain hello", true);
        m.sender_name = "Ann Lee";
        m.sender_address = "ann.lee@example.com";
        m.recipients = {{"Bob Stone", "bob.stone@example.com", 1}};
        sent.messages.push_back(std::move(m));
    }

    PlanFolder french{"Réunions été", "IPF.Note", {}, {}};
    {
        PlanMessage m = simple_message("Ordre du jour — réunion");
        m.sender_name = "Émile Zola";
        m.sender_address = "emile.zola@example.fr";
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Cy Park", "cy.park@example.com", 2}};
        french.messages.push_back(std::move(m));
    }
    PlanFolder empty{"Empty folder", "IPF.Note", {}, {}};

    plan.top_folders.push_back(std::move(inbox));
    plan.top_folders.push_back(std::move(sent));
    plan.top_folders.push_back(std::move(french));
    plan.top_folders.push_back(std::move(empty));
    return plan;
}

inline std::vector<uint8_t> plan_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A valid 1x1 PNG image.
inline std::vector<uint8_t> tiny_png() {
    return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
            0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4,
            0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0,
            0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45,
            0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
}

inline PlanMessage sample_message(const std::string& subject, const std::string& from_name, const std::string& from_addr,
                                  int64_t when, bool read) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = subject;
    m.sender_name = from_name;
    m.sender_address = from_addr;
    m.sent_time = filetime_of(when);
    m.delivery_time = filetime_of(when + 60);
    m.read = read;
    m.internet_message_id = "<" + std::to_string(when) + ".sample@kelvane.example>";
    m.transport_headers = "From: " + from_name + " <" + from_addr + ">\r\nTo: Ann Lee <ann.lee@example.com>\r\n" +
                          "Subject: " + subject + "\r\nMessage-ID: " + *m.internet_message_id +
                          "\r\nMIME-Version: 1.0\r\n";
    return m;
}

// The sample store: a few folders, one of them nested and one with a
// non-ASCII name, messages with plain and HTML bodies, To/Cc/Bcc recipients,
// an attachment of a few hundred kilobytes, an inline image, Internet
// headers, read and unread messages, non-ASCII subjects.
inline StorePlan sample_plan() {
    StorePlan plan;
    plan.name = "Kelvane sample store";
    plan.record_key = {0x4B, 0x45, 0x4C, 0x56, 0x41, 0x4E, 0x45, 0x20, 0x53, 0x41, 0x4D, 0x50, 0x4C, 0x45, 0x01, 0x02};
    plan.crypt_method = 1;

    PlanFolder inbox{"Inbox", "IPF.Note", {}, {}};
    {
        auto m = sample_message("Welcome to Kelvane", "Bob Stone", "bob.stone@example.com", 1704103200, true);
        m.text_body = "Hello Ann,\r\n\r\nthis store was written by Kelvane's store builder.\r\n\r\nBob\r\n";
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Cy Park", "cy.park@example.com", 2}};
        inbox.messages.push_back(std::move(m));
    }
    {
        auto m = sample_message("Grüße aus München", "Jörg Müller", "joerg.mueller@example.de", 1704189600, false);
        m.text_body = "Liebe Ann,\r\n\r\nviele Grüße aus München!\r\n\r\nJörg\r\n";
        m.html_body = plan_bytes(
            "<html><body><p>Liebe Ann,</p><p>viele <b>Grüße</b> aus München!</p>"
            "<p><img src=\"cid:logo@kelvane.example\" alt=\"logo\"></p><p>Jörg</p></body></html>");
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1},
                        {"Dana Roe", "dana.roe@example.com", 1},
                        {"Eve Stein", "eve.stein@example.com", 3}};
        m.attachments.push_back(PlanAttachment{"logo.png", tiny_png(), "image/png", "logo@kelvane.example", true});
        inbox.messages.push_back(std::move(m));
    }
    {
        auto m = sample_message("Quarterly report", "Cy Park", "cy.park@example.com", 1704276000, false);
        m.text_body = "The quarterly report is attached.\r\n";
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1},
                        {"Bob Stone", "bob.stone@example.com", 2},
                        {"Finance", "finance@example.com", 3}};
        m.attachments.push_back(PlanAttachment{"report-Q4.pdf", pattern_bytes(300 * 1024, 7), "application/pdf", {}, false});
        inbox.messages.push_back(std::move(m));
    }

    PlanFolder projects{"Projects", "IPF.Note", {}, {}};
    {
        auto m = sample_message("Re: 会議の議事録", "Sato Yuki", "yuki.sato@example.jp", 1704362400, true);
        m.text_body = "本日の会議の議事録を共有します。\r\n";
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}};
        m.in_reply_to = "<1704276000.sample@kelvane.example>";
        m.references = "<1704276000.sample@kelvane.example>";
        projects.messages.push_back(std::move(m));
    }
    {
        auto m = sample_message("Plan for 2025 🚀", "Dana Roe", "dana.roe@example.com", 1704448800, false);
        m.html_body = plan_bytes("<html><body><p>The <i>plan</i> for 2025 is ready.</p></body></html>");
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Bob Stone", "bob.stone@example.com", 1}};
        projects.messages.push_back(std::move(m));
    }
    inbox.children.push_back(std::move(projects));

    PlanFolder sent{"Sent Items", "IPF.Note", {}, {}};
    {
        auto m = sample_message("Re: Welcome to Kelvane", "Ann Lee", "ann.lee@example.com", 1704535200, true);
        m.text_body = "Thanks, Bob!\r\n";
        m.recipients = {{"Bob Stone", "bob.stone@example.com", 1}};
        sent.messages.push_back(std::move(m));
    }

    PlanFolder notes{"Réunions 日本", "IPF.Note", {}, {}};
    {
        auto m = sample_message("Ordre du jour — réunion", "Émile Zola", "emile.zola@example.fr", 1704621600, false);
        m.text_body = "Voici l'ordre du jour de la réunion.\r\n";
        m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}, {"Cy Park", "cy.park@example.com", 2}};
        notes.messages.push_back(std::move(m));
    }

    plan.top_folders.push_back(std::move(inbox));
    plan.top_folders.push_back(std::move(sent));
    plan.top_folders.push_back(std::move(notes));
    return plan;
}

inline PlanMessage split_message(std::string subject, int64_t unix_seconds, bool read) {
    PlanMessage m;
    m.message_class = "IPM.Note";
    m.subject = std::move(subject);
    m.sender_name = "Bob Stone";
    m.sender_address = "bob.stone@example.com";
    m.text_body = "Body of " + m.subject + "\r\n";
    m.recipients = {{"Ann Lee", "ann.lee@example.com", 1}};
    if (unix_seconds != 0) m.delivery_time = filetime_of(unix_seconds);
    m.read = read;
    return m;
}

// Inbox: ten messages (three unread) from 2021 to 2023, one with two
// attachments, one undated; Inbox/Projects: two; Archive/2020: three; an
// empty folder.
inline StorePlan small_split_plan() {
    StorePlan plan;
    plan.name = "Split source";
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(0xA0 + i);
    plan.crypt_method = 1;
    PlanFolder inbox{"Inbox", "IPF.Note", {}, {}};
    for (int i = 0; i < 10; ++i) {
        const int64_t when = i == 9 ? 0 : 1612000000 + int64_t{i} * 9'000'000;  // 2021-01 .. 2023-02
        PlanMessage m = split_message("Inbox message " + std::to_string(i), when, i % 3 != 0 || i == 9);
        if (i == 4) {
            m.attachments.push_back(PlanAttachment{"report.pdf", pattern_bytes(30000, 4), "application/pdf", {}, false});
            m.attachments.push_back(PlanAttachment{"note.txt", pattern_bytes(500, 5), std::nullopt, {}, false});
        }
        inbox.messages.push_back(std::move(m));
    }
    PlanFolder projects{"Projects", "IPF.Note", {}, {}};
    projects.messages.push_back(split_message("Project kickoff", 1650000000, true));
    projects.messages.push_back(split_message("Project review", 1680000000, false));
    inbox.children.push_back(std::move(projects));
    PlanFolder archive{"Archive", "IPF.Note", {}, {}};
    PlanFolder old{"2020", "IPF.Note", {}, {}};
    for (int i = 0; i < 3; ++i) old.messages.push_back(split_message("Old " + std::to_string(i), 1590000000 + i * 100000, true));
    archive.children.push_back(std::move(old));
    plan.top_folders.push_back(std::move(inbox));
    plan.top_folders.push_back(std::move(archive));
    plan.top_folders.push_back(PlanFolder{"Empty", "IPF.Note", {}, {}});
    return plan;
}

// `count` messages over `years` years from 2020, spread over five top
// folders (one with a subfolder), every seventh unread, every 97th with an
// attachment, every 211th undated. Subjects are unique.
inline StorePlan generated_split_plan(int count, int years = 3) {
    StorePlan plan;
    plan.name = "Generated split source";
    for (int i = 0; i < 16; ++i) plan.record_key[i] = static_cast<uint8_t>(0x30 + i);
    plan.crypt_method = 1;
    const char* names[] = {"Inbox", "Sent Items", "Projects", "Receipts", "Newsletters"};
    for (const char* n : names) plan.top_folders.push_back(PlanFolder{n, "IPF.Note", {}, {}});
    plan.top_folders[2].children.push_back(PlanFolder{"Kelvane", "IPF.Note", {}, {}});
    const int64_t start = 1577836800;  // 2020-01-01
    const int64_t span = int64_t{years} * 365 * 86400;
    for (int i = 0; i < count; ++i) {
        const int64_t when = i % 211 == 5 ? 0 : start + (int64_t{i} * 7919 * 3600) % span;
        PlanMessage m = split_message("Message " + std::to_string(i), when, i % 7 != 0);
        if (i % 97 == 3) m.attachments.push_back(PlanAttachment{"a" + std::to_string(i) + ".bin", pattern_bytes(4000, i), {}, {}, false});
        const size_t f = static_cast<size_t>(i % 6);
        if (f == 5) {
            plan.top_folders[2].children[0].messages.push_back(std::move(m));
        } else {
            plan.top_folders[f].messages.push_back(std::move(m));
        }
    }
    return plan;
}

}  // namespace kelvane::testing
