// Every message of every sample store that opens, shown by the op "message"
// and fetched attachment by attachment, against the independent reader
// (python3-pypff, through pypff_messages.py): subject, sender name,
// recipients by kind, text body, HTML body bytes, attachment names and
// bytes, and the decoded compressed-RTF body.
//
// Where the viewer decides otherwise than pypff, the row says so:
// - attachments not stored by value (embedded messages, OLE objects,
//   references) are not listed; pypff hands out their stored bytes. The
//   viewer notes each one with PST-W502 instead.
// - pypff's RTF body carries a NUL terminator after the RAWSIZE bytes the
//   compressed stream declares; the decoder gives exactly RAWSIZE bytes, so
//   the RTF bytes are compared with pypff's without that one NUL.
// - pypff has no recipient objects here; the recipients are compared with
//   the message's stored display lists (PidTagDisplayTo/Cc/Bcc), whose names
//   are joined with "; ".
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "external_tools.hpp"
#include "kelvane/pst-export/lzfu/lzfu.hpp"
#include "kelvane/pst-export/message/export_properties.hpp"
#include "kelvane/pst-export/view/message_view.hpp"
#include "kelvane/pst-export/view/open_file.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-import/mime/transfer_encoding.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"
#include "kelvane/pst-writer/logical/logical_node.hpp"
#include "samples.hpp"

namespace kelvane {
namespace {

bool have_pypff() { return std::system("/usr/bin/python3 -c 'import pypff' >/dev/null 2>&1") == 0; }

#define KV_REQUIRE_PYPFF()                                                               \
    do {                                                                                 \
        if (!have_pypff() && ::kelvane::testing::in_ci()) FAIL() << "python3-pypff missing"; \
        if (!have_pypff()) GTEST_SKIP() << "python3-pypff missing";                      \
    } while (0)

std::vector<nlohmann::json> pypff_messages(const std::filesystem::path& pst) {
    const auto script = std::filesystem::path(__FILE__).parent_path() / "pypff_messages.py";
    const std::string command = "/usr/bin/python3 " + testing::shell_quoted(script) + " " + testing::shell_quoted(pst);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[65536];
    for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    std::vector<nlohmann::json> records;
    for (size_t start = 0; start < out.size();) {
        const size_t end = out.find('\n', start);
        records.push_back(nlohmann::json::parse(out.substr(start, end - start)));
        start = end == std::string::npos ? out.size() : end + 1;
    }
    return records;
}

std::string sha_of(std::span<const uint8_t> bytes) { return sha256_hex(Sha256().digest(bytes)); }
std::string sha_of(std::string_view text) {
    return sha_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

nlohmann::json null_or(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

std::optional<std::string> joined(const nlohmann::json& addresses) {
    if (addresses.empty()) return std::nullopt;
    std::string out;
    for (const auto& a : addresses) out += (out.empty() ? "" : "; ") + a["name"].get<std::string>();
    return out;
}

// The stored compressed RTF of message `nid`, decoded.
std::optional<std::string> decoded_rtf(const OpenFile& file, uint32_t nid) {
    const NodeEntry* entry = find_node(file.store, nid);
    if (entry == nullptr) return std::nullopt;
    auto node = read_node_as_logical(ReadContext(file.store, file.limits), entry->bid_data, entry->bid_sub);
    if (!node || !node->properties()) return std::nullopt;
    auto compressed = first_value_with_id(*node->properties(), kPidTagRtfCompressed);
    if (!compressed) return std::nullopt;
    auto rtf = decompress_lzfu(*compressed, file.limits.max_node_bytes);
    if (!rtf) return "(not decodable)";
    return std::string(rtf->begin(), rtf->end());
}

TEST(MessageSamples, AgreeWithPypff) {
    KV_REQUIRE_SAMPLES();
    KV_REQUIRE_PYPFF();
    size_t compared = 0, rtf_bodies = 0;
    // Where the viewer's answer differs from pypff's, per message, with the
    // reason; pinned below.
    std::map<std::string, std::vector<std::string>> differences;
    for (std::string name : {"sample1.pst", "dist-list.pst", "attachAndInline.pst"}) {
        SCOPED_TRACE(name);
        auto input = open_input_file(testing::sample_pst(name).string());
        ASSERT_TRUE(input.has_value());
        auto opened = open_viewer(std::move(*input), standard_reader_limits());
        ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
        OpenFile& file = **opened;
        const auto records = pypff_messages(testing::sample_pst(name));
        ASSERT_FALSE(records.empty());
        for (const nlohmann::json& p : records) {
            const uint32_t nid = p["nid"].get<uint32_t>();
            SCOPED_TRACE(fmt::format("message 0x{:X}", nid));
            std::vector<std::string>& differs = differences[fmt::format("{} 0x{:X}", name, nid)];
            auto view = view_message(file, nid);
            ASSERT_TRUE(view.has_value()) << view.error().to_string();
            const nlohmann::json ours = nlohmann::json::parse(message_json(*view));
            ++compared;

            EXPECT_EQ(ours["subject"], p["subject"].is_null() ? nlohmann::json("") : p["subject"]);
            EXPECT_EQ(ours["from"].is_null() ? nlohmann::json() : ours["from"]["name"], p["sender_name"]);
            EXPECT_EQ(null_or(joined(ours["to"])), p["display_to"]);
            EXPECT_EQ(null_or(joined(ours["cc"])), p["display_cc"]);
            EXPECT_EQ(null_or(joined(ours["bcc"])), p["display_bcc"]);
            EXPECT_EQ(ours["body"].is_null() ? nlohmann::json() : nlohmann::json(sha_of(ours["body"].get<std::string>())),
                      p["plain_sha256"]);
            if (ours["html_base64"].is_null()) {
                EXPECT_TRUE(p["html_sha256"].is_null());
            } else {
                EXPECT_EQ(sha_of(mime::decode_base64(ours["html_base64"].get<std::string>()).bytes), p["html_sha256"]);
            }

            // The stored RTF body decodes to pypff's bytes; an RTF-only body
            // is the last attachment, "message.rtf".
            if (auto rtf = decoded_rtf(file, nid)) {
                ++rtf_bodies;
                EXPECT_EQ(sha_of(*rtf), p["rtf_unterminated_sha256"]);
                if (p["rtf_sha256"] != p["rtf_unterminated_sha256"])
                    differs.push_back("RTF body: pypff adds a NUL after the RAWSIZE bytes");
            } else {
                EXPECT_TRUE(p["rtf_sha256"].is_null());
            }

            // Attachments: pypff's by-value ones, in subnode order, named and
            // fetched; the others noted.
            std::vector<const nlohmann::json*> by_value;
            std::vector<std::string> left_out;
            std::vector<const nlohmann::json*> sorted;
            for (const auto& a : p["attachments"]) sorted.push_back(&a);
            std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return (*a)["nid"] < (*b)["nid"]; });
            for (const nlohmann::json* a : sorted) {
                const bool value = (*a)["method"].is_null() || (*a)["method"] == 1;
                if (value) {
                    by_value.push_back(a);
                } else {
                    left_out.push_back((*a)["name"].get<std::string>());
                    differs.push_back(fmt::format("attachment {} (method {}) not listed: not stored by value; "
                                                  "noted PST-W502",
                                                  left_out.back(), (*a)["method"].dump()));
                }
            }
            const auto& listed = ours["attachments"];
            const size_t regular = listed.size() - (ours["rtf_only"].get<bool>() ? 1 : 0);
            ASSERT_EQ(regular, by_value.size());
            for (size_t i = 0; i < regular; ++i) {
                const nlohmann::json& a = *by_value[i];
                EXPECT_EQ(listed[i]["filename"], a["name"].is_null() ? nlohmann::json(fmt::format("attachment-{}", i + 1)) : a["name"]);
                EXPECT_EQ(listed[i]["size"], a["size"]);
                auto bytes = extract_attachment(file, nid, i);
                ASSERT_TRUE(bytes.has_value());
                EXPECT_EQ(sha_of(bytes->bytes), a["sha256"]);
            }
            if (ours["rtf_only"].get<bool>()) {
                auto bytes = extract_attachment(file, nid, regular);
                ASSERT_TRUE(bytes.has_value());
                EXPECT_EQ(bytes->file_name, "message.rtf");
                EXPECT_EQ(sha_of(bytes->bytes), p["rtf_unterminated_sha256"]);
            }
            std::vector<std::string> noted;
            for (const auto& n : ours["notes"]) {
                if (n["code"] != "PST-W502") continue;
                const std::string text = n["message"].get<std::string>();
                noted.push_back(text.substr(11, text.find(" not exported: ") - 11));
            }
            EXPECT_EQ(noted, left_out);
        }
    }
    std::erase_if(differences, [](const auto& entry) { return entry.second.empty(); });
    const std::map<std::string, std::vector<std::string>> pinned = {
        {"dist-list.pst 0x2000C4",
         {"RTF body: pypff adds a NUL after the RAWSIZE bytes",
          "attachment Untitled (method 5) not listed: not stored by value; noted PST-W502",
          "attachment Untitled (method 5) not listed: not stored by value; noted PST-W502"}},
        {"attachAndInline.pst 0x200024", {"RTF body: pypff adds a NUL after the RAWSIZE bytes"}},
    };
    for (const auto& [message, reasons] : differences)
        for (const std::string& reason : reasons) std::printf("differs from pypff: %s: %s\n", message.c_str(), reason.c_str());
    EXPECT_EQ(differences, pinned);
    EXPECT_GE(compared, 6u);
    EXPECT_GE(rtf_bodies, 2u);
}

}  // namespace
}  // namespace kelvane
