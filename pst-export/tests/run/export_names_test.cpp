// Names inside an export archive: the sanitiser, the message entry names and
// the folder paths, each as one table of cases.
#include "kelvane/pst-export/run/export_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

// The byte limit is left out of these calls, so the rows exercise the character limit, the
// replacements, the trimming, the fallback and the device names.
TEST(ExportNames, SanitizeCases) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // Seventy characters, so a limit of 60 ends exactly after the digits.
    const std::string seventy = std::string(50, 'a') + "0123456789" + "bcdefghijk";
    // The 60th character is the space after the dot. The cut therefore leaves " . " at the end,
    // and 57 letters remain only if trimming comes after the cut.
    const std::string dots_at_cut = std::string(57, 'a') + " . " + "tail";
    // One character becomes one "_", however many bytes it has: U+0085 takes two bytes and gives a
    // single "_". Limits count characters too: the accented prefix is four characters in six
    // bytes, so 56 of the 58 "z" fit into 60. Trimming happens before the device name check, which
    // is why ".con" ends as "con_". A replaced character is not trimmed, so a lone zero-width
    // space gives "_" and not the fallback text.
    const std::vector<Case> cases = {
        {"RE: Plan/Budget?", 60, "RE_ Plan_Budget_"},
        {"a\\b*c\"d<e>f|g", 60, "a_b_c_d_e_f_g"},
        {"tab\there\x7f\xc2\x85x", 60, "tab_here__x"},
        {"", 60, "(no subject)"},
        {" . .. . ", 60, "(no subject)"},
        {"\xe3\x80\x80 ..name.. \xc2\xa0", 60, "name"},  // U+3000 and U+00A0 are White_Space
        {seventy, 60, std::string(50, 'a') + "0123456789"},
        {dots_at_cut, 60, std::string(57, 'a')},
        {std::string(100, 'x'), 80, std::string(80, 'x')},
        {"\xc3\xa9t\xc3\xa9 " + std::string(58, 'z') + "!", 60, "\xc3\xa9t\xc3\xa9 " + std::string(56, 'z')},
        // Device names: the "_" goes after the stem, so that an extension
        // cannot keep the name reserved.
        {"con", 60, "con_"},
        {"Com1.report", 60, "Com1_.report"},
        {"NUL .txt", 60, "NUL_ .txt"},
        {"lpt0", 60, "lpt0_"},
        {"aux.tar.gz", 60, "aux_.tar.gz"},
        {"COM\xc2\xb9", 60, "COM\xc2\xb9_"},
        {"conout$", 60, "conout$_"},
        {"CONSOLE", 60, "CONSOLE"},
        {"COM10", 60, "COM10"},
        {"x.con", 60, "x.con"},
        {".con", 60, "con_"},
        // Bidirectional controls and marks are replaced; letters of every
        // script stay.
        {"abc\xe2\x80\xaetxt.exe", 60, "abc_txt.exe"},
        {"\xe2\x80\x8eleft\xe2\x80\x8f\xd8\x9c\xe2\x81\xa6x", 60, "_left___x"},
        {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xbd\xa0\xe5\xa5\xbd", 60,
         "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xbd\xa0\xe5\xa5\xbd"},
        // An ill-formed byte counts as one character.
        {"a\xff" "b", 60, "a\xef\xbf\xbd" "b"},
        // Format characters (Cf) are replaced like the bidirectional ones:
        // zero-width space, non-joiner and joiner, word joiner, invisible
        // plus, byte order mark, soft hyphen, a tag character.
        {"zero\xe2\x80\x8bwidth\xe2\x80\x8c\xe2\x80\x8d" "end", 60, "zero_width__end"},
        {"a\xe2\x81\xa0" "b\xe2\x81\xa4" "c", 60, "a_b_c"},
        {"\xef\xbb\xbf" "bom", 60, "_bom"},
        {"soft\xc2\xad" "hyphen", 60, "soft_hyphen"},
        {"flag\xf3\xa0\x81\x81", 60, "flag_"},
        {"\xe2\x80\x8b", 60, "_"},
        // Emoji and combining marks are no format characters.
        {"\xf0\x9f\x98\x80 cafe\xcc\x81", 60, "\xf0\x9f\x98\x80 cafe\xcc\x81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sanitize_export_name(c.text, c.max, "(no subject)"), c.expected);
    }
    // The filter alone only replaces characters; it is given no limit and no fallback text.
    EXPECT_EQ(filter_export_name_chars("a/b\xe2\x80\xac"), "a_b_");
}

// Appends the whole piece each time, so a multi-byte character stays well formed; n = 0 gives an
// empty string.
std::string repeated(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Names are cut to a number of bytes as well as characters, at a character
// boundary, before the trailing dots and spaces are trimmed.
TEST(ExportNames, SanitizeCutsToBytesAtCharacterBoundaries) {
    // One character in four bytes, which makes the byte limit bite before the character limit.
    const std::string emoji = "\xf0\x9f\x98\x80";
    struct Case {
        std::string text;
        std::size_t max_chars;
        std::size_t max_bytes;
        std::string expected;
    };
    // 62 emoji take 248 bytes and a 63rd would make 252, so 250 keeps 62 and 252 keeps all. In the
    // third row "ab" and two accented letters take 6 bytes, and another would need 8 of the 7
    // allowed. In the fourth, no emoji fits into the two bytes after "abc . ", whose tail is then
    // trimmed. The last row's 304 characters are under 400, so only the bytes decide: 5 for
    // "con_." and 245 for the rest.
    const std::vector<Case> cases = {
        {repeated(emoji, 63), 80, 250, repeated(emoji, 62)},
        {repeated(emoji, 63), 80, 252, repeated(emoji, 63)},
        {"ab" + repeated("\xc3\xa9", 10), 80, 7, "ab\xc3\xa9\xc3\xa9"},
        {"abc . " + repeated(emoji, 5), 80, 8, "abc"},
        // The "_" of a device name takes its byte from the end.
        {"con." + std::string(300, 'x'), 400, 250, "con_." + std::string(245, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The fallback text stands between the two limits; the byte limit comes last.
        EXPECT_EQ(sanitize_export_name(c.text, c.max_chars, "(no subject)", c.max_bytes), c.expected);
    }
}

TEST(ExportNames, MessageEntryNames) {
    const ExportFolder inbox{"Inbox", {}};
    const ExportFolder top{"", {}};
    ExportMessage plan;
    plan.subject = "RE: Plan/Budget?";
    ExportMessage empty;
    // A message without a subject must be named like a null message: both give "(no subject)".
    ExportMessage emoji60;
    emoji60.subject = repeated("\xf0\x9f\x98\x80", 70);
    struct Case {
        const char* mbox;  // the ".mbox" entry name, or null
        // Counted from zero, while the name shows index + 1, padded to at least four digits: 2
        // gives "0003" and 9999 gives "10000".
        uint64_t index;
        const ExportFolder* folder;
        const char* extension;
        const ExportMessage* message;
        std::string expected;
    };
    // The top folder's empty path adds no leading slash. With an mbox name, only that name and the
    // number appear; folder, extension and subject are not used. For the long subject, 60 emoji
    // are 240 bytes, and "0001 " and ".eml" bring the component to 249. The 13-digit number and
    // its space take 14 bytes, so 60 emoji would make 258; 59 make 254.
    const std::vector<Case> cases = {
        {nullptr, 2, &inbox, "eml", &plan, "Inbox/0003 RE_ Plan_Budget_.eml"},
        {nullptr, 0, &inbox, "eml", &empty, "Inbox/0001 (no subject).eml"},
        {nullptr, 0, &inbox, "msg", nullptr, "Inbox/0001 (no subject).msg"},
        {nullptr, 9999, &inbox, "eml", &plan, "Inbox/10000 RE_ Plan_Budget_.eml"},
        {nullptr, 4, &top, "eml", &plan, "0005 RE_ Plan_Budget_.eml"},
        {"Sent Items.mbox", 11, &inbox, "eml", &plan, "Sent Items.mbox #12"},
        // The last component stays within 255 bytes, however long the number.
        {nullptr, 0, &inbox, "eml", &emoji60, "Inbox/0001 " + repeated("\xf0\x9f\x98\x80", 60) + ".eml"},
        {nullptr, 999999999999, &inbox, "eml", &emoji60,
         "Inbox/1000000000000 " + repeated("\xf0\x9f\x98\x80", 59) + ".eml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        MessageNamingContext context;
        // Left at its default when null, which selects the folder form of the name.
        if (c.mbox != nullptr) context.mbox_entry_name = c.mbox;
        context.index = c.index;
        context.folder = c.folder;
        context.extension = c.extension;
        EXPECT_EQ(make_message_entry_name(context, c.message), c.expected);
    }
}

// Builds a tree from the inside out, since children are passed as finished folders. The search
// flag is not set here, whatever the NID; a test that needs it sets it afterwards.
MailboxFolder folder(std::string name, NodeId nid, std::vector<MailboxFolder> children = {},
                     std::vector<NodeId> messages = {}) {
    MailboxFolder f;
    f.name = std::move(name);
    f.nid = nid;
    f.children = std::move(children);
    // Only the NID matters to these tests; the other summary fields get empty or zero values.
    for (const NodeId m : messages) f.messages.push_back(MessageSummary{m, {}, 0, false, ""});
    return f;
}

// The starting folder has no entry of its own in the result, even when it holds messages; the
// paths begin with its children.
std::vector<std::string> paths_of(const MailboxFolder& root) {
    std::vector<ExportFolder> out;
    assign_export_folder_paths(root, "", out);
    std::vector<std::string> paths;
    for (const ExportFolder& f : out) paths.push_back(f.path);
    return paths;
}

TEST(ExportNames, FolderPaths) {
    // The child shows that a search folder is left out with everything below it: neither "Finder"
    // nor "Below" is in the expected paths.
    MailboxFolder search = folder("Finder", 0x8063, {folder("Below", 0x8083)});
    search.is_search_folder = true;
    struct Case {
        const char* name;
        MailboxFolder root;
        std::vector<std::string> expected;
    };
    // Names are compared among siblings after case folding and normalisation, but each keeps its
    // own spelling in the path. In the second case the second "Projects" takes "Projects (2)", so
    // the folder really called that becomes "Projects (2) (2)", and the last one moves on to (3).
    // "12 x.eml" stays as it is because message numbers have at least four digits. In the last
    // case 62 emoji plus " (2)" would be 252 bytes, as many as the 63 already refused, so one more
    // character is given up.
    const std::vector<Case> cases = {
        {"pre-order, search folders left out",
         folder("Top", 0x8022,
                {folder("A", 0x8042, {folder("B", 0x8062, {folder("C", 0x8082)})}), search, folder("D", 0x80A2)}),
         {"A", "A/B", "A/B/C", "D"}},
        {"same names numbered in tree order, a generated name taken in turn",
         folder("Top", 0x8022,
                {folder("Projects", 0x8042), folder("Projects", 0x8062), folder("Projects (2)", 0x8082),
                 folder("Projects", 0x80A2)}),
         {"Projects", "Projects (2)", "Projects (2) (2)", "Projects (3)"}},
        {"names differing only in case are numbered",
         folder("Top", 0x8022, {folder("Projects", 0x8042), folder("projects", 0x8062), folder("PROJECTS", 0x8082)}),
         {"Projects", "projects (2)", "PROJECTS (3)"}},
        {"empty and unusable names",
         folder("Top", 0x8022, {folder("", 0x8042), folder(" .. ", 0x8062), folder("Folder", 0x8082)}),
         {"Folder", "Folder (2)", "Folder (3)"}},
        {"names of archive entries are never folder names",
         folder("Top", 0x8022,
                {folder("Inbox", 0x8042), folder("Inbox.MBOX", 0x8062), folder("0001 x.eml", 0x8082),
                 folder("12 x.eml", 0x80A2), folder("0002 y.Msg", 0x80C2)}),
         {"Inbox", "Inbox.MBOX (2)", "0001 x.eml (2)", "12 x.eml", "0002 y.Msg (2)"}},
        {"the starting folder's own MBOX name is reserved when it holds messages",
         folder("Top", 0x8022, {folder("top", 0x8042)}, {0x200024}), {"top (2)"}},
        {"... and not otherwise", folder("Top", 0x8022, {folder("top", 0x8042)}), {"top"}},
        {"long names cut to 80", folder("Top", 0x8022, {folder(std::string(100, 'n'), 0x8042)}),
         {std::string(80, 'n')}},
        {"names differing only in normalisation are numbered",
         folder("Top", 0x8022,
                {folder("caf\xc3\xa9", 0x8042), folder("cafe\xcc\x81", 0x8062), folder("CAFE\xcc\x81", 0x8082)}),
         {"caf\xc3\xa9", "cafe\xcc\x81 (2)", "CAFE\xcc\x81 (3)"}},
        {"case folding beyond ASCII: sharp s, final sigma, dotless i",
         folder("Top", 0x8022,
                {folder("Stra\xc3\x9f" "e", 0x8042), folder("STRASSE", 0x8062), folder("\xcf\x83\xce\xbf\xcf\x82", 0x8082),
                 folder("\xce\xa3\xce\x9f\xce\xa3", 0x80A2), folder("\xc4\xb1", 0x80C2), folder("I", 0x80E2)}),
         {"Stra\xc3\x9f" "e", "STRASSE (2)", "\xcf\x83\xce\xbf\xcf\x82", "\xce\xa3\xce\x9f\xce\xa3 (2)", "\xc4\xb1",
          "I (2)"}},
        {"names of 63 four-byte characters: 62 of them, and room for the number",
         folder("Top", 0x8022,
                {folder(repeated("\xf0\x9f\x98\x80", 63), 0x8042), folder(repeated("\xf0\x9f\x98\x80", 63), 0x8062)}),
         {repeated("\xf0\x9f\x98\x80", 62), repeated("\xf0\x9f\x98\x80", 61) + " (2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(paths_of(c.root), c.expected);
    }
}

// The NIDs in A are in descending order, so sorting them anywhere on the way would fail the
// comparison. B's message must stay in B's own entry and not be added to its parent's.
TEST(ExportNames, FolderMessagesKeepTheirOrder) {
    const MailboxFolder root =
        folder("Top", 0x8022, {folder("A", 0x8042, {folder("B", 0x8062, {}, {0x2000A4})}, {0x200064, 0x200044})});
    std::vector<ExportFolder> out;
    assign_export_folder_paths(root, "", out);
    EXPECT_EQ(out, (std::vector<ExportFolder>{{"A", {0x200064, 0x200044}}, {"A/B", {0x2000A4}}}));
    // The root gets no path above, so its name is asked for separately; an empty one falls back to
    // "Folder", as it does for children.
    EXPECT_EQ(export_root_name(folder("", 0x8022)), "Folder");
}

}  // namespace
}  // namespace kelvane
