#pragma once
// The one argument of the tools: a path. "--help" prints the usage and ends
// the program successfully; any other argument that starts with "-" is
// refused (a path that starts with "-" is given as "./-name"), so that an
// option never becomes a file name.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace kelvane::tools {

struct PathArgument {
    std::optional<std::string> path;  // the path, or nothing when the program ends with `exit_code`
    int exit_code = 0;
};

inline PathArgument take_path_argument(int argc, char** argv, const char* usage) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::printf("usage: %s\n", usage);
        return {std::nullopt, 0};
    }
    if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
        if (argc == 2 && argv[1][0] == '-') std::fprintf(stderr, "unknown option: %s\n", argv[1]);
        std::fprintf(stderr, "usage: %s\n", usage);
        return {std::nullopt, 2};
    }
    return {std::string(argv[1]), 0};
}

}  // namespace kelvane::tools
