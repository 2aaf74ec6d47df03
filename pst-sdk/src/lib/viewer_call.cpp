/*
 * Answers one viewer request: the text is parsed, the handle's entry looked up and locked, and the
 * operation chosen by "op". The key readers test a value's type before converting it, so a wrong
 * type becomes a status 2 reply rather than a JSON exception. Errors from the view functions
 * become status 1 replies.
 */
#include "kelvane/pst-sdk/viewer_call.hpp"

#include <limits>

#include "kelvane/pst-cli/request_json.hpp"
#include "kelvane/pst-export/view/message_view.hpp"
#include "kelvane/pst-export/view/overview.hpp"
#include "kelvane/pst-export/view/page.hpp"
#include "kelvane/pst-export/view/search.hpp"
#include "kelvane/pst-format/le/debug_quote.hpp"
#include "kelvane/pst-sdk/fault_point.hpp"
#include "kelvane/pst-sdk/handle_table.hpp"

namespace kelvane {
namespace {

// Used by "page" and "search" when "limit" is absent or null.
constexpr uint64_t kDefaultLimit = 100;

CallResult expected_whole_number(const char* key) {
    return make_error_result(kStatusUsage, CallError::usage(std::string(key) + ": expected a whole number"));
}

// The pointer leads into `request` and is valid only while that lives.
const nlohmann::json* find_key(const nlohmann::json& request, const char* key) {
    if (!request.is_object()) return nullptr;
    const auto found = request.find(key);
    return found == request.end() ? nullptr : &*found;
}

CallResult dispatch(OpenFile& file, const nlohmann::json& request) {
    const nlohmann::json* op_value = find_key(request, "op");
    // A missing or non-string "op" becomes empty text, matches no branch and ends in the
    // unknown-op reply.
    const std::string op = op_value && op_value->is_string() ? op_value->get<std::string>() : std::string();

    if (op == "page") {
        // Keys are checked in the order folder, offset, limit, and the first bad one decides the
        // reply. With both "folder" and "limit" wrong, only "folder" is named.
        auto folder = read_nid_key(request, "folder");
        if (!folder) return std::move(folder).error();
        auto offset = read_whole_number_key(request, "offset", 0);
        if (!offset) return std::move(offset).error();
        auto limit = read_whole_number_key(request, "limit", kDefaultLimit);
        if (!limit) return std::move(limit).error();
        auto page = list_folder_page(file, *folder, *offset, *limit, read_query_key(request));
        if (!page) return make_view_error_result(page.error());
        return CallResult{kStatusOk, page_json(*page)};
    }
    if (op == "search") {
        auto limit = read_whole_number_key(request, "limit", kDefaultLimit);
        if (!limit) return std::move(limit).error();
        auto result = search_all_folders(file, read_query_key(request), *limit);
        if (!result) return make_view_error_result(result.error());
        // The search result is already the reply text, so it is moved out without a JSON step of
        // its own.
        return CallResult{kStatusOk, std::move(*result)};
    }
    if (op == "message") {
        auto nid = read_nid_key(request, "nid");
        if (!nid) return std::move(nid).error();
        auto view = view_message(file, *nid);
        if (!view) return make_view_error_result(view.error());
        return CallResult{kStatusOk, message_json(*view)};
    }
    // Answered from the overview held with the open file; no other key is looked at.
    if (op == "overview") return CallResult{kStatusOk, overview_json(file.overview)};
    return make_error_result(kStatusUsage, CallError::usage("unknown viewer op " + quote_debug_text(op) +
                                                            ": overview, page, search or message"));
}

}  // namespace

std::expected<uint64_t, CallResult> read_whole_number_key(const nlohmann::json& request, const char* key,
                                                          uint64_t fallback) {
    const nlohmann::json* value = find_key(request, key);
    if (value == nullptr || value->is_null()) return fallback;
    // The reader keeps non-negative integers without fraction or exponent as
    // unsigned; "-0", "5.0", "5e2" and integers of 2^64 and more are not.
    if (!value->is_number_unsigned()) return std::unexpected(expected_whole_number(key));
    return value->get<uint64_t>();
}

// There is no fallback here: a null value is not an unsigned number, so it fails just as an absent
// key does.
std::expected<uint32_t, CallResult> read_nid_key(const nlohmann::json& request, const char* key) {
    const nlohmann::json* value = find_key(request, key);
    // The range is tested in 64 bits before the cast. 4294967295 passes; 4294967296 is refused,
    // where a bare cast would turn it into 0.
    if (value == nullptr || !value->is_number_unsigned() ||
        value->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
        return std::unexpected(expected_whole_number(key));
    }
    return static_cast<uint32_t>(value->get<uint64_t>());
}

std::string read_query_key(const nlohmann::json& request) {
    const nlohmann::json* value = find_key(request, "query");
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

CallResult call_viewer_op(uint64_t handle, std::string_view request) {
    auto read = read_request_json(request, kRequestParsePoint);
    if (!read) return make_error_result(kStatusUsage, CallError::usage("invalid request: " + read.error()));
    const nlohmann::json parsed = std::move(*read);
    // Declared before the lock so that it is destroyed after it. If kv_close has removed the
    // handle meanwhile, this may be the last reference, and the mutex must be unlocked before the
    // entry that contains it goes.
    const std::shared_ptr<OpenFileEntry> entry = lookup_open_file(handle);
    if (!entry) return make_no_handle_result();
    std::lock_guard lock(entry->mutex);
    fault_point("call");
    // The reply is built as its own string while the lock is held, so it needs nothing from the
    // file afterwards.
    return dispatch(*entry->file, parsed);
}

}  // namespace kelvane
