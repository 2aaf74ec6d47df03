#pragma once
// The independent reader's listing of the sample files (pst-listing.txt):
//   == FILE messages: N folders: M
// then the folder tree from the root, two blanks of indent a level, each
// folder as 'NAME' msgs=N followed by its messages as - 'SUBJECT' att=N.
// The root's name is None (kept as the empty text).
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "samples.hpp"

namespace kelvane::testing {

struct ListedMessage {
    std::string subject;
    uint64_t attachments = 0;
};

struct ListedFolder {
    std::string name;
    std::vector<ListedMessage> messages;
    std::vector<std::unique_ptr<ListedFolder>> children;

    // The child of this name, or nullptr.
    const ListedFolder* child(const std::string& child_name) const {
        for (const auto& c : children)
            if (c->name == child_name) return c.get();
        return nullptr;
    }
};

struct ListedFile {
    std::unique_ptr<ListedFolder> root;
    uint64_t messages = 0;
    uint64_t folders = 0;
};

namespace detail {
inline std::string unquote_listed(const std::string& s) {
    if (s == "None") return "";
    if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front()) return s.substr(1, s.size() - 2);
    return s;
}
}  // namespace detail

inline std::map<std::string, ListedFile> read_pst_listing() {
    std::map<std::string, ListedFile> files;
    std::ifstream in(samples_dir() / "pst-listing.txt");
    std::string line;
    ListedFile* current = nullptr;
    std::vector<ListedFolder*> stack;
    while (std::getline(in, line)) {
        if (line.rfind("== ", 0) == 0) {
            const size_t end = line.find(' ', 3);
            current = &files[line.substr(3, end - 3)];
            current->messages = std::stoull(line.substr(line.find("messages: ") + 10));
            current->folders = std::stoull(line.substr(line.find("folders: ") + 9));
            stack.clear();
            continue;
        }
        const size_t indent = line.find_first_not_of(' ');
        if (!current || indent == std::string::npos) continue;
        std::string rest = line.substr(indent);
        while (!rest.empty() && rest.back() == ' ') rest.pop_back();
        if (rest.rfind("- ", 0) == 0) {
            const size_t att = rest.rfind(" att=");
            if (stack.empty() || att == std::string::npos) continue;
            stack.back()->messages.push_back(
                {detail::unquote_listed(rest.substr(2, att - 2)), std::stoull(rest.substr(att + 5))});
            continue;
        }
        auto folder = std::make_unique<ListedFolder>();
        folder->name = detail::unquote_listed(rest.substr(0, rest.rfind(" msgs=")));
        const size_t depth = indent / 2;
        ListedFolder* raw = folder.get();
        if (depth == 0) {
            current->root = std::move(folder);
        } else {
            stack.resize(depth);
            stack.back()->children.push_back(std::move(folder));
        }
        stack.push_back(raw);
    }
    return files;
}

}  // namespace kelvane::testing
