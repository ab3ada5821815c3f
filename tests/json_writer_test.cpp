// SPDX-License-Identifier: MIT
// The one JSON writer (convert/json_writer.hpp): the layout of objects and arrays, and names or
// texts of any bytes kept valid.
#include <gtest/gtest.h>

#include "json_writer.hpp"

namespace {

using velmar::JsonObject;

TEST(JsonWriter, WritesMembersObjectsAndArrays) {
    const std::string json = JsonObject()
                                 .text("kind", "end")
                                 .number("status", 0)
                                 .boolean("loses", true)
                                 .object("inner", JsonObject().number("n", 18446744073709551615u))
                                 .objects("lines", {JsonObject().text("a", "x"), JsonObject()})
                                 .objects("none", {})
                                 .str();
    EXPECT_EQ(
        json,
        R"({"kind": "end", "status": 0, "loses": true, "inner": {"n": 18446744073709551615}, )"
        R"("lines": [{"a": "x"}, {}], "none": []})");
}

TEST(JsonWriter, EscapesAndReplacesBytesThatAreNotUtf8) {
    const std::string json =
        JsonObject().text("t\"", std::string("a\\b\n\x01\xC3\xA9\xFF\xE2\x82", 10)).str();
    EXPECT_EQ(json,
              "{\"t\\\"\": \"a\\\\b\\u000a\\u0001\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

}  // namespace
