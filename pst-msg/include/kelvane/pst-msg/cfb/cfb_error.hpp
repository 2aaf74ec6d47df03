#pragma once
// The error of the compound-file layer ([MS-CFB]): one message text. The .msg
// module shows it as the text of its not-readable error.
#include <expected>
#include <string>

namespace kelvane {

struct CfbError {
    std::string message;
    friend bool operator==(const CfbError&, const CfbError&) = default;
};

template <class T>
using CfbResult = std::expected<T, CfbError>;

}  // namespace kelvane
