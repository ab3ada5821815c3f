// SPDX-License-Identifier: MIT
// The JSON writer: escaping, and objects member by member.
#include "json_writer.hpp"

#include "shown_text.hpp"

namespace velmar {

namespace {

// The length of the well-formed UTF-8 sequence at the start of s, or 0 when it is not one
// (a stray continuation byte, a sequence cut short, an overlong form, a surrogate, or a code
// point past U+10FFFF).
std::size_t utf8_sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    while (!s.empty()) {
        const auto c = static_cast<unsigned char>(s[0]);
        const std::size_t n = utf8_sequence(s);
        if (n == 0) {
            append_utf8(out, 0xFFFD);
            s.remove_prefix(1);
            continue;
        }
        // Control characters escaped: C0, and C1 (U+0080 to U+009F, C2 80 to C2 9F in UTF-8),
        // whose bytes an 8-bit terminal showing the JSON would take as CSI, OSC and the like.
        const bool c1 = c == 0xC2 && n == 2 && static_cast<unsigned char>(s[1]) <= 0x9F;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c1) {
            const auto code = c1 ? static_cast<unsigned char>(s[1]) : c;
            out += "\\u00";
            out += hex[code >> 4];
            out += hex[code & 0xF];
        } else {
            out.append(s.substr(0, n));
        }
        s.remove_prefix(n);
    }
    out += '"';
}

void JsonObject::key(std::string_view name) {
    json_ += json_.size() == 1 ? "" : ", ";
    append_json_string(json_, name);
    json_ += ": ";
}

JsonObject& JsonObject::text(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(json_, value);
    return *this;
}

JsonObject& JsonObject::number(std::string_view name, std::uint64_t value) {
    key(name);
    json_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::boolean(std::string_view name, bool value) {
    key(name);
    json_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::object(std::string_view name, const JsonObject& value) {
    key(name);
    json_ += value.str();
    return *this;
}

JsonObject& JsonObject::objects(std::string_view name, const std::vector<JsonObject>& values) {
    key(name);
    json_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) json_ += ", ";
        json_ += values[i].str();
    }
    json_ += ']';
    return *this;
}

}  // namespace velmar
