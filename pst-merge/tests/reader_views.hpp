#pragma once
// What the independent readers show of a store, folder by folder: pffexport
// (every item's exported files, attachments and embedded items included,
// reduced as pff_export.hpp reduces them) and readpst (each folder's message
// subjects and attachment bytes). Paths are relative to the store's
// mailbox folder tree (the IPM subtree); pffexport's folders outside it are
// under "//".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../pst-writer/tests/logical/pff_export.hpp"
#include "external_tools.hpp"
#include "samples.hpp"
#include "temp_dir.hpp"

namespace kelvane::testing {

struct ReaderView {
    bool ran = false;
    std::set<std::string> folders;                          // folders that hold items
    std::multiset<std::pair<std::string, std::string>> items;  // (folder path, item)

    friend bool operator==(const ReaderView&, const ReaderView&) = default;
};

inline std::string quoted(const std::filesystem::path& p) { return shell_quoted(p); }

inline bool pffinfo_opens(const std::filesystem::path& file) {
    return std::system(("pffinfo " + quoted(file) + " >/dev/null 2>&1").c_str()) == 0;
}

namespace detail {

inline void collect_pff_folder(const std::filesystem::path& dir, const std::string& path, ReaderView& view) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (!e.is_directory()) continue;
        const std::string name = e.path().filename().string();
        if (is_item_dir(name)) {
            view.folders.insert(path);
            view.items.emplace(path, item_signature(e.path()));
        } else {
            collect_pff_folder(e.path(), path.empty() ? name : path + "/" + name, view);
        }
    }
}

inline bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline void collect_readpst_folder(const std::filesystem::path& dir, const std::string& path, ReaderView& view) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_directory()) {
            collect_readpst_folder(e.path(), path.empty() ? name : path + "/" + name, view);
            continue;
        }
        view.folders.insert(path);
        if (all_digits(name)) {
            std::istringstream in(slurp(e.path()));
            std::string line, subject = "(no subject)";
            while (std::getline(in, line) && !line.empty() && line != "\r") {
                if (line.rfind("Subject: ", 0) == 0) subject = line.substr(9);
            }
            view.items.emplace(path, "message " + subject);
        } else if (const auto dash = name.find('-'); dash != std::string::npos && all_digits(name.substr(0, dash))) {
            view.items.emplace(path, "attachment " + name.substr(dash + 1) + " " + slurp(e.path()));
        }
    }
}

}  // namespace detail

// pffexport's items; the top folder named `ipm_name` is the IPM subtree.
inline ReaderView pffexport_view(const std::filesystem::path& file, const std::string& ipm_name) {
    ReaderView view;
    const TempDir work_dir;
    const auto& work = work_dir.path();
    const auto target = work / "x";
    const std::string command = "pffexport -q -t " + quoted(target) + " " + quoted(file) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
        view.ran = true;
        ReaderView all;
        detail::collect_pff_folder(target.string() + ".export", "", all);
        const auto relative = [&ipm_name](const std::string& p) {
            if (p == ipm_name) return std::string();
            if (p.rfind(ipm_name + "/", 0) == 0) return p.substr(ipm_name.size() + 1);
            return "//" + p;
        };
        for (const std::string& f : all.folders) view.folders.insert(relative(f));
        for (const auto& [f, item] : all.items) view.items.emplace(relative(f), item);
    }
    return view;
}

// readpst's folders below its store folder, which is the IPM subtree.
inline ReaderView readpst_view(const std::filesystem::path& file) {
    ReaderView view;
    const TempDir work_dir;
    const auto& work = work_dir.path();
    // One job: readpst's parallel jobs skip items at random.
    const std::string command = "readpst -j 0 -D -S -q -o " + quoted(work) + " " + quoted(file) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
        view.ran = true;
        for (const auto& e : std::filesystem::directory_iterator(work)) {
            if (e.is_directory()) detail::collect_readpst_folder(e.path(), "", view);
        }
    }
    return view;
}

// The view of a later input as its items would stand in the output: folders
// below its IPM subtree renamed by `map_path`, nothing else.
inline ReaderView mapped_view(const ReaderView& input, const std::function<std::string(const std::string&)>& map_path) {
    ReaderView out;
    out.ran = input.ran;
    for (const std::string& f : input.folders)
        if (f.rfind("//", 0) != 0) out.folders.insert(map_path(f));
    for (const auto& [f, item] : input.items)
        if (f.rfind("//", 0) != 0) out.items.emplace(map_path(f), item);
    return out;
}

inline void add_view(ReaderView& into, const ReaderView& more) {
    into.folders.insert(more.folders.begin(), more.folders.end());
    into.items.insert(more.items.begin(), more.items.end());
}

}  // namespace kelvane::testing
