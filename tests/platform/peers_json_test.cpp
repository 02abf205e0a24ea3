// peers_json_test - the small JSON reader the test peers' wrapper uses for serve.py's output.
#include "support/peers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testsupport::jsonInt;
using testsupport::jsonString;

TEST(PeersJson, StringValues) {
    struct Case {
        const char* json;
        const char* key;
        bool found;
        std::string want;
    };
    const Case cases[] = {
        {R"({"a": "x", "b": "y"})", "b", true, "y"},
        {R"({"a":"x"})", "a", true, "x"},
        {R"( { "a" : "" } )", "a", true, ""},
        {R"({"a": "q\"uote\\back\/slash\n\t"})", "a", true, "q\"uote\\back/slash\n\t"},
        {R"({"a": "\u00e9\u20ac"})", "a", true, "\xc3\xa9\xe2\x82\xac"},
        {R"({"a": "\ud83d\ude00"})", "a", true, "\xf0\x9f\x98\x80"},
        // A key's name inside another value is not a key.
        {R"({"x": "\"a\": \"no\"", "a": "yes"})", "a", true, "yes"},
        // Keys are only looked for at the top level.
        {R"({"n": {"a": "inner"}, "l": ["a", "b"], "a": "outer"})", "a", true, "outer"},
        {R"({"n": {"a": "inner"}})", "a", false, ""},
        {R"({"a": 5})", "a", false, ""},
        {R"({"b": "x"})", "a", false, ""},
        {R"({})", "a", false, ""},
        {"", "a", false, ""},
        {R"(["a", "x"])", "a", false, ""},
        {R"({"a": "unterminated)", "a", false, ""},
        {R"({"a": "\ud83d"})", "a", false, ""},
        {R"({"a": "\x"})", "a", false, ""},
        {"{\"a\": \"raw\ncontrol\"}", "a", false, ""},
        {R"({"b": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]], "a": "x"})",
         "a", false, ""},
    };
    for (const auto& c : cases) {
        std::string got = "untouched";
        EXPECT_EQ(jsonString(c.json, c.key, got), c.found) << c.json;
        EXPECT_EQ(got, c.found ? c.want : "untouched") << c.json;
    }
}

TEST(PeersJson, IntegerValues) {
    struct Case {
        const char* json;
        bool found;
        long long want;
    };
    const Case cases[] = {
        {R"({"p": 110})", true, 110}, {R"({"x": "p", "p": -3 })", true, -3},
        {R"({"p": 0})", true, 0},     {R"({"p": "110"})", false, 0},
        {R"({"p": 1.5})", false, 0},  {R"({"p": 99999999999999999999})", false, 0},
        {R"({"p": true})", false, 0}, {R"({"q": 1})", false, 0},
    };
    for (const auto& c : cases) {
        long long got = 42;
        EXPECT_EQ(jsonInt(c.json, "p", got), c.found) << c.json;
        EXPECT_EQ(got, c.found ? c.want : 42) << c.json;
    }
}

} // namespace
