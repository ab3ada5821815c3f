// SPDX-License-Identifier: MIT
// The one JSON writer: strings escaped so that any bytes make a valid document, and objects
// written member by member, for the report of --report-json and the page's events alike.
// Members are separated by ", " and a name from its value by ": ", as the report has always
// been written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

// Appends `s` as a JSON string: quotes, backslashes and control characters (C0 and C1) escaped,
// bytes that are not UTF-8 replaced by U+FFFD, so that the document is valid whatever the names
// hold.
void append_json_string(std::string& out, std::string_view s);

// A JSON object, member by member; str() closes it.
class JsonObject {
public:
    JsonObject& text(std::string_view name, std::string_view value);
    JsonObject& number(std::string_view name, std::uint64_t value);
    JsonObject& boolean(std::string_view name, bool value);
    JsonObject& object(std::string_view name, const JsonObject& value);
    // An array of objects.
    JsonObject& objects(std::string_view name, const std::vector<JsonObject>& values);
    std::string str() const { return json_ + "}"; }

private:
    void key(std::string_view name);
    std::string json_ = "{";
};

}  // namespace velmar
