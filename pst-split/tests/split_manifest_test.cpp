// The manifest's text kept between rewrites gives the same bytes as a fresh
// rendering, whatever changed since the last one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvane/pst-split/split_manifest.hpp"

namespace kelvane {
namespace {

// A run that has only been planned: no actual_bytes or sha256 is set by name yet. The steps below
// fill these in part by part.
SplitManifest base_manifest() {
    SplitManifest m;
    m.status = ManifestStatus::in_progress;
    m.source = ManifestSource{"/in/src.pst", 1234567, std::string(64, 'a'), 5};
    m.policy.grouping = Grouping::year;
    m.parts = {ManifestPart{"2021", "src-2021.pst", 2, 271360, {}, {}},
               ManifestPart{"2022", "src-2022.pst", 3, 271360, {}, {}},
               ManifestPart{"2023", "src-2023.pst", 0, 270336, {}, {}}};
    return m;
}

TEST(ManifestFileText, EveryRewriteMatchesAFreshRendering) {
    // Each step changes the manifest the way a run (or a damaged input) may;
    // one renderer sees them all in turn.
    const std::vector<std::pair<std::string, std::function<void(SplitManifest&)>>> steps = {
        {"first", [](SplitManifest&) {}},
        {"part 0 written", [](SplitManifest& m) {
             m.parts[0].actual_bytes = 280576;
             m.parts[0].sha256 = std::string(64, 'b');
         }},
        {"part 1 written", [](SplitManifest& m) {
             m.parts[1].actual_bytes = 281600;
             m.parts[1].sha256 = std::string(64, 'c');
         }},
        {"unchanged", [](SplitManifest&) {}},
        {"a note", [](SplitManifest& m) {
             // The notes go from none to one while the parts stay as they are, so a change outside
             // the parts must show too.
             m.notes.push_back(SplitNote{"PST-W204", "part 2021 is 280576 bytes, over the 1000-byte limit", {}});
         }},
        {"awkward texts", [](SplitManifest& m) {
             // Mixes a newline, quotes, a backslash, a tab, a control byte, a valid two-byte
             // character and the byte 0xFF, which is never valid in UTF-8.
             m.parts[2].label = "line\nbreak \"quoted\" \\ tab\t\x01 caf\xC3\xA9 bad\xFF";
             m.parts[2].file = "src-[]: {}.pst";
             // This path and the note below contain text that looks like an empty parts list, so a
             // renderer that found its place by searching for that text would go wrong.
             m.source.path = "/in/\"parts\": []\n";
             m.notes.push_back(SplitNote{"PST-W201", "\n  \"parts\": []", 0x200024});
         }},
        {"failed", [](SplitManifest& m) {
             m.status = ManifestStatus::failed;
             m.error = ManifestError{"PST-S005", "reconciliation failed: part 2022 changed"};
         }},
        {"fewer parts", [](SplitManifest& m) { m.parts.resize(1); }},
        {"no parts", [](SplitManifest& m) { m.parts.clear(); }},
        {"parts again", [](SplitManifest& m) {
             // Parts 0 and 1 had hashes before the list was emptied; text kept from then must not
             // come back.
             m.parts = base_manifest().parts;
             m.parts[1].sha256 = std::string(64, 'd');
             m.status = ManifestStatus::complete;
             m.error.reset();
             m.notes.clear();
         }},
    };
    // Both objects live across all steps: changes add up, and the kept text is always that of the
    // previous step.
    SplitManifest m = base_manifest();
    ManifestFileText text;
    for (const auto& [name, change] : steps) {
        change(m);
        EXPECT_EQ(text.render(m), render_manifest_file(m)) << name;
    }
}

// One part changes per round, with filled parts before it and unfilled ones after it. Part 13 gets
// 5013 bytes and a hash of 64 threes; part 3 has the same hash but 5003 bytes.
TEST(ManifestFileText, ManyPartsFilledOneByOne) {
    SplitManifest m = base_manifest();
    m.parts.clear();
    for (int i = 0; i < 40; ++i) {
        m.parts.push_back(ManifestPart{std::to_string(i), "p-" + std::to_string(i) + ".pst", 100, 4096, {}, {}});
    }
    ManifestFileText text;
    for (size_t i = 0; i < m.parts.size(); ++i) {
        m.parts[i].actual_bytes = 5000 + i;
        m.parts[i].sha256 = std::string(64, static_cast<char>('0' + i % 10));
        ASSERT_EQ(text.render(m), render_manifest_file(m)) << i;
    }
}

}  // namespace
}  // namespace kelvane
