#pragma once
// What the command line prints on stdout for a usage error under --json, so
// that a script reading stdout always gets JSON: one compact object,
// {"status":"usage","code":"PST-U001","message":"..."} (the code of every
// usage refusal, CallError::usage), and a line feed. The
// message is the one the refusal shows on stderr (without the "kelvane: "
// in front and without the hint); text that is not UTF-8 is shown with
// U+FFFD in its place.
#include <string>
#include <string_view>

namespace kelvane {

[[nodiscard]] std::string render_usage_json(std::string_view message);

}  // namespace kelvane
