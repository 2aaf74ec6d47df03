// Whatever the JSON reader throws while it reads a request is the request's
// fault: status 2 with "invalid request: " and the reader's description, on
// kv_run and on kv_call alike, never the internal-fault status 9. A fault of
// another kind at the same place stays an internal fault.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "kelvane.h"
#include "sdk_support.hpp"

namespace kelvane {
namespace {

using testing::Answer;
using testing::error_json;

// The exception the point "parse" throws while armed (0: none).
enum class Thrown : int { none, parse_error, invalid_iterator, type_error, out_of_range, other_error, runtime_error };

// Shared by the guard, which writes it, and the hook, which is handed only a point's name and so
// has to find the kind of exception here. It is atomic so that the hook may read it on another
// thread than the guard's.
std::atomic<Thrown>& armed() {
    static std::atomic<Thrown> thrown{Thrown::none};
    return thrown;
}

// Points other than parse pass untouched. The runtime_error is the contrast case: nlohmann's
// exceptions derive from std::exception directly, so a handler for their common base does not
// catch it.
void throwing_hook(std::string_view point) {
    if (point != "parse") return;
    using Json = nlohmann::json;
    switch (armed().load()) {
        case Thrown::none: return;
        case Thrown::parse_error: throw Json::parse_error::create(101, 7, "made on purpose", nullptr);
        case Thrown::invalid_iterator: throw Json::invalid_iterator::create(214, "made on purpose", nullptr);
        case Thrown::type_error: throw Json::type_error::create(302, "made on purpose", nullptr);
        case Thrown::out_of_range: throw Json::out_of_range::create(406, "made on purpose", nullptr);
        case Thrown::other_error: throw Json::other_error::create(501, "made on purpose", nullptr);
        case Thrown::runtime_error: throw std::runtime_error("made on purpose");
    }
}

// Arms the throwing hook for one scope and puts back the hook that was there before. Use one at a
// time: the destructor sets the kind to none and does not bring back that of an enclosing guard.
class ArmedParseFault {
public:
    // Between installing the hook and the assignment the kind is still none, so a parse in that
    // gap goes through.
    explicit ArmedParseFault(Thrown thrown) : previous_(set_fault_hook(&throwing_hook)) { armed() = thrown; }
    ~ArmedParseFault() {
        armed() = Thrown::none;
        set_fault_hook(previous_);
    }
    ArmedParseFault(const ArmedParseFault&) = delete;
    ArmedParseFault& operator=(const ArmedParseFault&) = delete;

private:
    FaultHook previous_;
};

// The kv_run counterpart of testing::call; take copies the text and frees the library's buffer.
Answer run(const char* request) {
    char* json = nullptr;
    const int32_t status = kv_run(request, &json);
    return testing::take(status, json);
}

TEST(RequestJsonFaults, EveryKindOfTheReaderIsAUsageErrorOnBothEntries) {
    testing::SdkStore store;
    uint64_t handle = 0;
    ASSERT_EQ(testing::open(store.file.str(), &handle).status, 0);

    // A request both entries would accept as far as their own checks go: the
    // run request names an input that is not there, so it cannot get far.
    const char* run_request = R"({"op":"inspect","input":"/nonexistent/a.pst"})";
    const char* call_request = R"({"op":"overview"})";
    const std::string internal = error_json("PST-E999", "internal error in the Kelvane library");
    struct Case {
        const char* name;
        Thrown thrown;
        int32_t status;
        std::string json;
    };
    // The expected texts leave out the bracketed prefix, such as [json.exception.type_error.302],
    // that nlohmann puts in front of its descriptions. Only parse_error adds a position, here the
    // 7 passed to create.
    const Case cases[] = {
        {"parse_error", Thrown::parse_error, 2,
         error_json("PST-U001", "invalid request: parse error at byte 7: made on purpose")},
        {"invalid_iterator", Thrown::invalid_iterator, 2, error_json("PST-U001", "invalid request: made on purpose")},
        {"type_error", Thrown::type_error, 2, error_json("PST-U001", "invalid request: made on purpose")},
        {"out_of_range", Thrown::out_of_range, 2, error_json("PST-U001", "invalid request: made on purpose")},
        {"other_error", Thrown::other_error, 2, error_json("PST-U001", "invalid request: made on purpose")},
        {"not the reader's", Thrown::runtime_error, 9, internal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool through_run : {true, false}) {
            SCOPED_TRACE(through_run ? "kv_run" : "kv_call");
            // Made inside the inner loop so that each request gets its own guard, and the fault is
            // gone before the unarmed checks after the loops.
            const ArmedParseFault fault(c.thrown);
            const Answer answer = through_run ? run(run_request) : testing::call(handle, call_request);
            EXPECT_EQ(answer.status, c.status);
            EXPECT_EQ(answer.json, c.json);
        }
    }
    // Unarmed, both requests come through the reading.
    EXPECT_EQ(testing::call(handle, call_request).status, 0);
    // The input does not exist, so the run may still fail, but not with the usage status that the
    // armed reader faults gave.
    EXPECT_NE(run(run_request).status, 2);
    kv_close(handle);
}

// No hook here: the reader itself has to refuse each text. One message serves both entries, as the
// description must not depend on which was called.
TEST(RequestJsonFaults, TextsTheReaderRefusesOnBothEntries) {
    testing::SdkStore store;
    uint64_t handle = 0;
    ASSERT_EQ(testing::open(store.file.str(), &handle).status, 0);
    struct Case {
        const char* name;
        const char* run_request;
        const char* call_request;
        std::string message;
    };
    // A double ends near 1.8e308, so 1e400 overflows, and the message quotes the number with its
    // sign. The cut text has 13 characters, so its end is reported at column 14.
    const Case cases[] = {
        // out_of_range: a number beyond a double
        {"a huge number", R"({"op":"split","input":"a.pst","out":"d","max_items":1e400})",
         R"({"op":"page","folder":1e400})", "invalid request: number overflow parsing '1e400'"},
        {"a huge negative number", R"({"op":"split","input":"a.pst","max_items":-1e400})",
         R"({"op":"page","folder":-1e400})", "invalid request: number overflow parsing '-1e400'"},
        // parse_error
        {"a cut request", R"({"op":"split")", R"({"op":"split")",
         "invalid request: parse error at line 1, column 14: syntax error while parsing object - unexpected end of "
         "input; expected '}'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer ran = run(c.run_request);
        EXPECT_EQ(ran.status, 2);
        EXPECT_EQ(ran.json, error_json("PST-U001", c.message));
        const Answer called = testing::call(handle, c.call_request);
        EXPECT_EQ(called.status, 2);
        EXPECT_EQ(called.json, error_json("PST-U001", c.message));
    }
    kv_close(handle);
}

}  // namespace
}  // namespace kelvane
