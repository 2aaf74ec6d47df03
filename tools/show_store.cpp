// show_store PATH: opens a PST file, verifies its message store and folder
// tree, and prints the store's name and the folders below the IPM subtree
// with their message counts (unread in parentheses), and any problem found.
// Every text from the file (or the path) is shown through escape_display_text,
// so control and bidirectional characters in it cannot reach the terminal.
#include <cstdio>
#include <string>

#include "kelvane/pst-format/le/display_escape.hpp"
#include "kelvane/pst-format/messaging/message_store.hpp"
#include "kelvane/pst-format/ndb/pst_file.hpp"
#include "kelvane/pst-reader/file/input_file.hpp"
#include "tool_args.hpp"

using namespace kelvane;

namespace {

void print_folder(const CheckedFolder& folder, int depth) {
    std::printf("%*s%s: %llu messages (%llu unread)\n", 2 * depth, "", escape_display_text(folder.name).c_str(),
                static_cast<unsigned long long>(folder.content_count),
                static_cast<unsigned long long>(folder.unread_count));
    for (const auto& child : folder.children) print_folder(child, depth + 1);
}

int fail(const std::string& text) {
    std::fprintf(stderr, "show_store: %s\n", escape_display_text(text).c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const tools::PathArgument argument = tools::take_path_argument(argc, argv, "show_store PATH");
    if (!argument.path) return argument.exit_code;
    const std::string path = *argument.path;
    try {
        auto input = open_input_file(path);
        if (!input) return fail(path + ": " + input.error().message());
        const ReaderLimits limits = standard_reader_limits();
        auto file = open_pst(PstSource(make_file_source(std::move(*input))), limits);
        if (!file) return fail(file.error().to_string());
        auto store = open_message_store(*file);
        if (!store) return fail(store.error().to_string());

        std::printf("store \"%s\": folder tree verified, %zu problem(s)\n", escape_display_text(store->display_name).c_str(),
                    store->problems.size());
        for (const auto& folder : store->folders) print_folder(folder, 1);
        for (const auto& p : store->problems) {
            std::printf("problem in node 0x%X: %s\n", p.nid, escape_display_text(p.text).c_str());
        }
        return store->problems.empty() ? 0 : 3;
    } catch (const std::exception& e) {
        return fail(std::string("internal fault: ") + e.what());
    }
}
