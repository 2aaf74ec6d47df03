#pragma once
// A small store for the export run's tests, built with the project's writer:
// nested folders, an empty folder, messages at the top of the IPM subtree,
// HTML and text bodies, attachments (one an .html file beside a text body,
// one whose name has white space around it) and dates outside the years an
// EML reader takes; and the options its exports run with.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvane/pst-export/run/export_run.hpp"
#include "temp_dir.hpp"
#include "viewer_store.hpp"

namespace kelvane::testing {

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The options of an export in `format` with the standard limits.
inline ExportOptions options_for(ExportFormat format) {
    ExportOptions o;
    o.limits = standard_reader_limits();
    o.format = format;
    return o;
}

inline PlanMessage dated_message(std::string subject, int64_t unix_seconds) {
    PlanMessage m = plan_message(std::move(subject));
    m.sent_time = filetime_of_unix(unix_seconds);
    m.delivery_time = m.sent_time;
    m.import_time = m.sent_time;
    return m;
}

inline StorePlan export_fixture_plan() {
    PlanMessage text = dated_message("Plan/Budget?", 1700000000);
    text.text_body = "Line one\r\nFrom here on\r\n>From quoted\r\n";
    text.recipients = {{"Ann", "ann@example.com", 1}, {"Bob", "bob@example.com", 2}, {"Cy", "cy@example.com", 3}};
    text.internet_message_id = "<plan.1@example.com>";
    text.attachments = {{"report.pdf", bytes_of("%PDF-1.4 fake"), "application/pdf", std::nullopt, false},
                        {" spaced name.txt ", bytes_of("spaced"), "text/plain", std::nullopt, false}};

    PlanMessage html = dated_message("HTML only", 1600000000);
    html.html_body = bytes_of("<html><body><p>Hello <b>there</b></p></body></html>");

    // A text body with an attached HTML file: the file is no HTML body.
    PlanMessage attached_html = dated_message("Text with an HTML file", 1500000000);
    attached_html.text_body = "see the page";
    attached_html.attachments = {{"page.html", bytes_of("<html>a page</html>"), "text/html", std::nullopt, false}};

    // Clients store 1601-01-01 or 4501-01-01 for "no date".
    PlanMessage early = dated_message("Dated 1601", -11644473600);
    early.text_body = "early";
    PlanMessage late = dated_message("Dated 4501", 79547097600);
    late.text_body = "late";

    PlanFolder sub{"Sub", "IPF.Note", {dated_message("In the subfolder", 1400000000)}, {}};
    PlanFolder inbox{"Inbox", "IPF.Note", {text, html, attached_html, early, late}, {}};
    inbox.children.push_back(sub);
    PlanFolder empty{"Empty", "IPF.Note", {}, {}};
    return viewer_plan({inbox, empty}, "Export store");
}

}  // namespace kelvane::testing
