// Stores whose messages carry odd but storable values (white space inside
// and around, comments, several identifiers, empty brackets, control and
// format characters, very long texts, non-ASCII, encoded-word look-alikes)
// in their subjects, identifiers, names, addresses and attachments, made by a
// seeded generator and written with the project's writer: every one of them
// exports in all three formats and reads back. Each message is also written
// and read back on its own, so that a failure names every value that does not
// travel rather than the first one.
#include <gtest/gtest.h>

#include <random>

#include "../message/built_messages.hpp"
#include "export_store_fixture.hpp"
#include "kelvane/pst-format/catalog/property_tags.hpp"
#include "kelvane/pst-export/message/read_export_message.hpp"
#include "kelvane/pst-export/mime/mime_writer.hpp"
#include "kelvane/pst-export/run/export_run.hpp"
#include "kelvane/pst-export/run/read_back.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "kelvane/pst-split/mailbox.hpp"

namespace kelvane {
namespace {

using testing::TempDir;
using testing::TempFile;
using testing::options_for;

// Fills messages with values from the shape tables below, by way of one seeded Generator, and
// turns them into a single store in a temporary file. generated_plan spreads 300 messages over
// three folders; generated_store then swaps each 20th for a hand-made property list that draws on
// the same generator. ExportOddValues builds the store once and its two tests only read it: the
// first walks the folders and checks one message at a time, the second runs the whole export per
// format. The order of draws decides the content, so an added or moved draw changes the values
// after it.
constexpr uint64_t kSeed = 0x6b656c76616e65;
// Must stay above the length of each shape table (the longest, text_shapes, has 29 values): the
// first round of pick needs an index for each value, and text passes this number as an index past
// the end.
constexpr size_t kMessages = 300;

// Texts for unstructured fields and names: each shape once, then random
// joins of them.
const std::vector<std::string>& text_shapes() {
    // A hex escape swallows the hex digits that follow it, so the literal is split before "bom",
    // whose b would otherwise join \xBF. The long texts lie on both sides of mail's 998-character
    // line limit: 950 x fit beside a short field name, while 300 y, a space and 700 z make 1001
    // and fit only when folded at the space.
    static const std::vector<std::string> shapes = {
        "plain",
        "  around  ",
        "\tinside\ttabs\t",
        "two  spaces   inside",
        "line\r\nbreak",
        "lone\rcarriage",
        "lone\nfeed",
        "\x01\x04RE: marked",
        "ctrl\x02\x1F\x7F",
        "zero\xE2\x80\x8Bwidth\xE2\x80\x8D" "joined",
        "\xEF\xBB\xBF" "bom first",
        "bidi \xE2\x80\xAE" "reversed\xE2\x80\xAC",
        "caf\xC3\xA9 na\xC3\xAFve",
        "cafe\xCC\x81 decomposed",
        "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xBB\xE9\xA2\x98",
        "emoji \xF0\x9F\x98\x80\xF0\x9F\x91\x8D",
        "=?UTF-8?B?bG9vaw==?=",
        "=?iso-8859-1?q?look=E9?= alike",
        "half =? open",
        "(a comment) text",
        "\"quoted\" and \\back\\",
        "a, b; c: d <e@f>",
        "...dots...",
        std::string(950, 'x'),
        std::string(300, 'y') + " " + std::string(700, 'z'),
        "\xC3\xA9" + std::string(60, ' ') + "\xC3\xA9",
        "   ",
        "\t",
        "",
    };
    return shapes;
}

// Stored Internet message identifiers.
const std::vector<std::string>& message_id_shapes() {
    // The 1200-letter identifier comes to 1207 bytes with no blank to fold at. The pair of long
    // ones is 507 + 1 + 507 = 1015 bytes, too long for one mail line but foldable between the two.
    static const std::vector<std::string> shapes = {
        "<a.1@example.com>",
        "<a b@example.com>",
        "<a@example.com> <b@example.com>",
        "<a@example.com><b@example.com>",
        "<id@host> (a comment)",
        "(a comment) <id@host>",
        "   ",
        "<>",
        "<<doubled@host>>",
        "bare@host",
        "bare words without brackets",
        " <spaced@host> ",
        "<open@host",
        "closed@host>",
        "<tab\t@host>",
        "<caf\xC3\xA9@host>",
        "<ctrl\x01@host>",
        "=?UTF-8?B?YQ==?=",
        "<" + std::string(1200, 'l') + "@host>",
        "<" + std::string(500, 'm') + "@host> <" + std::string(500, 'n') + "@host>",
        "<\"quoted local\"@host>",
        "<a@[127.0.0.1]>",
    };
    return shapes;
}

// Stored sender and recipient addresses (address type SMTP).
const std::vector<std::string>& address_shapes() {
    // Some values have no mailbox form at all (a missing half, two at signs, an Exchange name),
    // others are an address with a name or comment around it. The 200-letter local part is past
    // the 64 octets SMTP allows.
    static const std::vector<std::string> shapes = {
        "ann@example.com",
        "  spaced@example.com\t",
        "Ann Example <ann@example.com>",
        "\"Ann\" <ann@example.com>",
        "a b@example.com",
        "two@at@example.com",
        "ann@example.com (Ann)",
        "@example.com",
        "ann@",
        "/o=Org/ou=Exchange/cn=Recipients/cn=ann",
        "j\xC3\xBCrgen@example.de",
        "ann+tag@example.com",
        "a.b-c_d@sub.example.co.uk",
        std::string(200, 'k') + "@example.com",
        "a@.b",
        "a..b@example.com",
        "trailing.dot@example.com.",
        "#!$%&'*+-/=?^_`{|}~@example.com",
        "",
    };
    return shapes;
}

// Attachment file names.
const std::vector<std::string>& file_name_shapes() {
    // The long name is 304 bytes, more than the 255 common file systems take. The slash and
    // backslash name would read as a path if it were used as one.
    static const std::vector<std::string> shapes = {
        "report.pdf",
        "   ",
        "\t",
        " spaced.txt ",
        "tab\tinside.txt",
        "line\r\nbreak.txt",
        "r\xC3\xA9sum\xC3\xA9.pdf",
        "=?UTF-8?B?YQ==?=.txt",
        "quote\"and\\back.txt",
        "semi;colon=equals.txt",
        "slash/and\\back.txt",
        "zero\xE2\x80\x8Bwidth.txt",
        "\xEF\xBB\xBF" "bom.txt",
        std::string(300, 'f') + ".txt",
        "\xF0\x9F\x98\x80.png",
        "ctrl\x01.bin",
        "",
    };
    return shapes;
}

const std::vector<std::optional<std::string>>& content_id_shapes() {
    // nullopt means the attachment has no such value, which is a different case from a value that
    // is present but blank or empty.
    static const std::vector<std::optional<std::string>> shapes = {
        std::nullopt, "<img1@host>", " <spaced@host> ", "<>", "a b", "<<doubled>>", "caf\xC3\xA9", "",
    };
    return shapes;
}

const std::vector<std::optional<std::string>>& mime_type_shapes() {
    static const std::vector<std::optional<std::string>> shapes = {
        std::nullopt,          "image/png",       " Image/PNG ",     "text/plain; charset=x",
        "message/rfc822",      "multipart/mixed", "image/",          "text/html",
        "application/pdf",     "",
    };
    return shapes;
}

const std::vector<std::string>& body_shapes() {
    // The text with NUL bytes needs its explicit length of 12 (3 + 1 + 6 + 1 + 1); built from the
    // literal alone it would end after "nul".
    static const std::vector<std::string> shapes = {
        "",
        "one line",
        "   \r\n\t",
        "\xEF\xBB\xBF" "starts with a byte order mark",
        "From the start\r\n>From quoted\r\nFrom again",
        "a\rb\nc\r\n",
        std::string("nul\0inside\0x", 12),
        "trailing spaces   \r\n\r\n",
        std::string(1200, 'w'),
        "caf\xC3\xA9",
    };
    return shapes;
}

// The standard fixes the sequence of mt19937_64 but not how uniform_int_distribution uses it, so
// the same seed gives the same store with one standard library, not necessarily across two.
class Generator {
public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    // The i-th value of `shapes` for the first round, then random ones.
    template <class T>
    const T& pick(const std::vector<T>& shapes, size_t i) {
        // The first round draws nothing from rng_. The table must not be empty, or size() - 1
        // below would wrap round to the largest size_t.
        if (i < shapes.size()) return shapes[i];
        return shapes[std::uniform_int_distribution<size_t>(0, shapes.size() - 1)(rng_)];
    }

    // A text shape, or two or three of them joined.
    std::string text(size_t i) {
        // Below 29 the shape comes back alone, so each is tested unmixed. From 29 on this first
        // part is random too, and 0 to 2 more are appended: one to three shapes in all.
        std::string out = pick(text_shapes(), i);
        if (i < text_shapes().size()) return out;
        const size_t more = std::uniform_int_distribution<size_t>(0, 2)(rng_);
        // kMessages is past the end of the table, which forces a random draw here.
        for (size_t k = 0; k < more; ++k) out += pick(text_shapes(), kMessages);
        return out;
    }

    // Draws 0 to 99, so 30 is true for the 30 values 0 to 29; 0 is never true and 100 always is.
    bool chance(unsigned percent) { return std::uniform_int_distribution<unsigned>(0, 99)(rng_) < percent; }

private:
    std::mt19937_64 rng_;
};

// The offsets added to i keep the fields of one message from showing the same shape: message 0 has
// text shape 0 as its subject and shape 7 as its sender name. Past the end of a table the offset
// no longer matters, as the pick is random.
PlanMessage generated_message(Generator& g, size_t i) {
    PlanMessage m = testing::dated_message(g.text(i), 1700000000 + static_cast<int64_t>(i) * 3600);
    m.sender_name = g.text(i + 7);
    m.sender_address = g.pick(address_shapes(), i);
    m.internet_message_id = g.pick(message_id_shapes(), i);
    m.text_body = g.pick(body_shapes(), i);
    // The chance is drawn for each message, the text only when it succeeds. The text goes in
    // unescaped, so a shape holding <e@f> becomes markup in the body.
    if (g.chance(30)) m.html_body = testing::bytes_of("<p>" + g.text(i + 3) + "</p>");
    // With the attachment count i % 3 below, the pairs of counts repeat after 12 messages, so none
    // to three recipients meet none to two attachments in each combination.
    const size_t recipients = i % 4;
    for (size_t k = 0; k < recipients; ++k) {
        // The type runs through 1, 2 and 3 (To, Cc, Bcc): message 3 has one of each. A braced list
        // is evaluated left to right, which keeps the draw for the name ahead of the one for the
        // address.
        m.recipients.push_back(
            {g.text(i + 11 * k), g.pick(address_shapes(), i + 5 * k), static_cast<uint8_t>(1 + (i + k) % 3)});
    }
    const size_t attachments = i % 3;
    for (size_t k = 0; k < attachments; ++k) {
        PlanAttachment a;
        a.file_name = g.pick(file_name_shapes(), i + 3 * k);
        // Names the message and the attachment, as in "data of 5/1", so that no two attachments
        // hold the same bytes.
        a.data = testing::bytes_of("data of " + std::to_string(i) + "/" + std::to_string(k));
        a.mime_type = g.pick(mime_type_shapes(), i + k);
        a.content_id = g.pick(content_id_shapes(), i + 2 * k);
        m.attachments.push_back(std::move(a));
    }
    return m;
}

StorePlan generated_plan(Generator& g) {
    std::vector<PlanFolder> folders;
    for (size_t f = 0; f < 3; ++f) folders.push_back(PlanFolder{"Folder " + std::to_string(f), "IPF.Note", {}, {}});
    // Deals the messages out in turn, 100 to a folder, while the draws still follow i and not the
    // folder.
    for (size_t i = 0; i < kMessages; ++i) folders[i % folders.size()].messages.push_back(generated_message(g, i));
    return testing::viewer_plan(std::move(folders), "Odd values");
}

// What the writer's records cannot say but clients store: an unpaired
// surrogate, a subject-prefix marker, 8-bit identifiers, Exchange senders with
// and without an SMTP address, and a plain body of only blanks beside an RTF
// body. Such a message replaces every 20th one the writer made.
std::vector<LogicalProperty> hand_made_message(Generator& g, size_t i) {
    using testing::string8_property;
    using testing::unicode_property;
    // i is a multiple of 20 here, so this test alternates: 0, 40, 80 get the usual class, 20, 60,
    // 100 the other one. The plain body below alternates in step with it.
    std::vector<LogicalProperty> p = {unicode_property(kPidTagMessageClass, i % 40 == 0 ? "IPM.Note" : "ipm.note.x")};
    const std::string subject = g.text(i + 1);
    if (i % 3 == 0) {
        // The bytes are UTF-16LE: D800 is a high surrogate and the letter after it is no low one,
        // so the pair is never completed.
        std::vector<uint8_t> raw = {0x00, 0xD8, 'a', 0};  // an unpaired surrogate first
        // Called only for its UTF-16 encoding of the subject; the tag 0 is dropped with the rest
        // of the property.
        const std::vector<uint8_t> rest = unicode_property(0, subject).value;
        raw.insert(raw.end(), rest.begin(), rest.end());
        p.push_back(testing::raw_unicode_property(kPidTagSubject, std::move(raw)));
    } else {
        // The second marker character is the same 4 for each subject, however long or short the
        // text after it.
        p.push_back(unicode_property(kPidTagSubject, "\x01\x04" + subject));
    }
    p.push_back(unicode_property(kPidTagSenderName, g.text(i + 2)));
    p.push_back(unicode_property(kPidTagSenderAddressType, "EX"));
    p.push_back(unicode_property(kPidTagSenderEmailAddress, "/o=Org/ou=Exchange/cn=Recipients/cn=" + std::to_string(i)));
    // Among multiples of 20, those divisible by 60 are also the ones divisible by 3, so the SMTP
    // address appears on the messages whose subject starts with the surrogate.
    if (i % 60 == 0) p.push_back(unicode_property(kPidTagSenderSmtpAddress, g.pick(address_shapes(), i)));
    p.push_back(string8_property(kPidTagInternetMessageId, g.pick(message_id_shapes(), i)));
    p.push_back(unicode_property(kPidTagBody, i % 40 == 0 ? " \r\n\t\r\n" : ""));
    // Added whatever i is, since the first test counts on an RTF body in each hand-made message.
    p.push_back(testing::binary_property(kPidTagRtfCompressed, testing::mela_stream("{\\rtf1\\ansi " + std::to_string(i) + "}")));
    p.push_back(testing::systime_property(kPidTagClientSubmitTime, testing::filetime_of_unix(1600000000 + int64_t(i))));
    return p;
}

// The plan is complete before build_store is called, so the hand-made messages take their draws
// after those of all 300 planned ones. The list of identifiers is taken before the first
// replacement, and k is a position in that list: 0, 20, up to 280.
std::vector<uint8_t> generated_store() {
    Generator g(kSeed);
    const StorePlan plan = generated_plan(g);
    return testing::build_store(plan, [&](std::vector<OutputNode>& nodes) {
        const std::vector<NodeId> nids = testing::message_nids(nodes);
        for (size_t k = 0; k < nids.size(); k += 20) testing::replace_message(nodes, nids[k], hand_made_message(g, k));
    });
}

std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // char may be signed; without the cast the bytes of "é" would be negative, pass the test
        // for b < 0x20 and be escaped as control characters.
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\x{:02X}", b);
        } else {
            out.push_back(c);
        }
    }
    // The limit counts bytes after escaping, so 30 control characters at four bytes each already
    // fill it.
    return out.size() > 120 ? out.substr(0, 120) + "..." : out;
}

// An address that is absent shows as <->, one that is present but empty as <>, so a failure tells
// the two apart.
std::string describe(const ExportMessage& m) {
    std::string out = fmt::format("subject \"{}\"", shown(m.subject));
    if (m.message_id) out += fmt::format(", Message-ID \"{}\"", shown(*m.message_id));
    if (m.sender) out += fmt::format(", sender \"{}\" <{}>", shown(m.sender->name), shown(m.sender->email.value_or("-")));
    for (const auto* list : {&m.to, &m.cc, &m.bcc}) {
        for (const ExportAddress& a : *list) out += fmt::format(", recipient \"{}\" <{}>", shown(a.name), shown(a.email.value_or("-")));
    }
    for (const ExportAttachment& a : m.attachments) out += fmt::format(", attachment \"{}\"", shown(a.filename));
    return out;
}

class ExportOddValues : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the store is built a single time for both
    // tests; neither may change the file.
    static void SetUpTestSuite() { source_ = new TempFile(generated_store()); }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }
    static TempFile* source_;
};

TempFile* ExportOddValues::source_ = nullptr;

// Every generated message, written as MIME and parsed back, gives the record
// the read-back expects of it.
TEST_F(ExportOddValues, EveryMessageReadsBackAsExpected) {
    auto input = open_input_file(source_->str());
    ASSERT_TRUE(input);
    auto file = open_pst(PstSource(static_cast<const ReadAt&>(*input)), standard_reader_limits());
    ASSERT_TRUE(file) << file.error().to_string();
    auto mailbox = load_mailbox(*file);
    ASSERT_TRUE(mailbox) << mailbox.error().to_string();
    size_t checked = 0;
    size_t with_rtf = 0;
    // Holds pointers into the mailbox, which stays unchanged during the walk. Children are pushed
    // as their parent is taken off, so each folder is visited once, whatever the depth.
    std::vector<const MailboxFolder*> stack{&mailbox->root_folder};
    while (!stack.empty()) {
        const MailboxFolder* folder = stack.back();
        stack.pop_back();
        for (const MailboxFolder& child : folder->children) stack.push_back(&child);
        for (const MessageSummary& summary : folder->messages) {
            auto message = read_export_message(*file, summary.nid);
            ASSERT_TRUE(message) << message.error().to_string();
            if (message->rtf) ++with_rtf;
            // Both sides come from the same message: the expected record directly, the other by
            // way of the MIME text. A difference therefore arose in writing or parsing it.
            const ReadBackRecord expected = build_read_back_record(*message);
            auto parsed = check_eml_read_back(export_mime::write_mime_message(*message));
            ++checked;
            if (!parsed) {
                // ADD_FAILURE lets the walk go on to the next message, where the ASSERT above ends
                // it, as a message that cannot be read leaves nothing to compare.
                ADD_FAILURE() << parsed.error() << ": " << describe(*message);
            } else if (!equal_read_back_records(expected, *parsed)) {
                ADD_FAILURE() << diff_read_back_fields(expected, *parsed) << " differ: " << describe(*message);
            }
        }
    }
    // Without this count a walk that found no messages would pass.
    EXPECT_EQ(checked, kMessages);
    // Every hand-made message carries its RTF body, blank plain body or not.
    EXPECT_EQ(with_rtf, (kMessages + 19) / 20);
}

TEST_F(ExportOddValues, EveryFormatExportsAndReadsBack) {
    for (const ExportFormat format : {ExportFormat::eml, ExportFormat::mbox, ExportFormat::msg}) {
        SCOPED_TRACE(std::string(export_format_name(format)));
        const TempDir dir;
        const ExportResult result = run_export(source_->str(), dir.file("archive.zip"), options_for(format));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(result->messages, kMessages);
        // A run can succeed with messages left out and only noted, so success alone does not show
        // that each one was exported.
        EXPECT_EQ(result->skipped, 0u);
    }
}

}  // namespace
}  // namespace kelvane
