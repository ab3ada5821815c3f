// SPDX-License-Identifier: MIT
#include "shown_text.hpp"

namespace velmar {

namespace {

// Code page 437 below 0x20 and at 0x7F: the glyphs of the DOS console's character ROM.
constexpr char16_t cp437_low[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
// Stands alone because 0x7F falls between the ranges of the two tables.
constexpr char16_t cp437_delete = 0x2302;

// Code page 437 from 0x80 on.
constexpr char16_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool is_c0_or_delete(unsigned char c) { return c < 0x20 || c == 0x7F; }
bool is_c1_byte(unsigned char c) { return c >= 0x80 && c <= 0x9F; }

// The code point of the well-formed UTF-8 sequence at the start of s and its length `n`; for
// anything else (a stray byte, a sequence cut short or overlong, a surrogate) U+FFFD, n = 1.
char32_t next_code_point(std::string_view s, std::size_t& n) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    n = 1;
    const unsigned char lead = b(0);
    if (lead < 0x80) return lead;
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || s.size() < length) return 0xFFFD;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (b(i) & 0x3F);
    }
    constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    n = length;
    return c;
}

// Unicode's format characters (general category Cf) and the line and paragraph separators:
// shown as nothing at all, or changing how the characters around them are shown. The
// bidirectional overrides and isolates (U+202A to U+202E, U+2066 to U+2069) show a name
// backwards; zero-width ones hide a character in it.
bool is_format_character(char32_t c) {
    return c == 0x00AD || (c >= 0x0600 && c <= 0x0605) || c == 0x061C || c == 0x06DD ||
           c == 0x070F || c == 0x08E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
           c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) ||
           (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
           (c >= 0xE0020 && c <= 0xE007F);
}

// A code point as JSON writes it escaped (backslash, u, four hex digits), as a surrogate pair
// beyond U+FFFF.
void append_json_escape(std::string& out, char32_t c) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto unit = [&](char32_t u) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
    };
    if (c < 0x10000) return unit(c);
    unit(0xD800 + ((c - 0x10000) >> 10));
    unit(0xDC00 + ((c - 0x10000) & 0x3FF));
}

}  // namespace

// The test for 0x7F must come before the ASCII test, which would pass it on as a control. The last
// index runs from 0 to 127: byte 0x82 reads entry 2, U+00E9.
char32_t cp437_glyph(std::uint8_t c) {
    if (c < 0x20) return cp437_low[c];
    if (c == 0x7F) return cp437_delete;
    if (c < 0x80) return c;
    return cp437_high[c - 0x80];
}

// The lead byte carries the top bits and each further byte six more: U+00E9 becomes C3 A9, U+2588
// becomes E2 96 88. The range is not checked, so the caller must pass a valid code point.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string shown_module_text(std::string_view bytes, text_display display) {
    if (display == text_display::bytes) return std::string(bytes);
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // A line feed comes out as the glyph U+25D9 here, so even 0x0A cannot break the line.
        if (display == text_display::utf8_terminal)
            append_utf8(out, cp437_glyph(c));
        else
            out += is_c0_or_delete(c) || is_c1_byte(c) ? '?' : ch;
    }
    return out;
}

std::string shown_file_name(std::string_view name, text_display display) {
    if (display == text_display::bytes) return std::string(name);
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::size_t n = 1;
        if (is_c0_or_delete(c) || (display == text_display::other_terminal && is_c1_byte(c))) {
            out += '?';
        } else if (display == text_display::utf8_terminal && c >= 0x80) {
            // U+0080 to U+009F, the C1 controls in UTF-8, and the format characters; a byte
            // that is not UTF-8 stays as it is, to be shown as the terminal shows such bytes.
            const char32_t code = next_code_point(name.substr(i), n);
            const bool hidden =
                n > 1 && ((code >= 0x80 && code <= 0x9F) || is_format_character(code));
            if (hidden)
                out += '?';
            else
                out.append(name.substr(i, n));
        } else {
            out += name[i];
        }
        i += n;
    }
    return out;
}

std::string shown_report_text(std::string_view utf8, text_display display) {
    if (display != text_display::other_terminal) return std::string(utf8);
    std::string out;
    for (std::size_t i = 0, n = 1; i < utf8.size(); i += n) {
        const char32_t code = next_code_point(utf8.substr(i), n);
        const bool shown =
            code == '\n' || (code < 0x80 && !is_c0_or_delete(static_cast<unsigned char>(code)));
        out += shown ? static_cast<char>(code) : '?';
    }
    return out;
}

std::string shown_json(std::string_view json, text_display display) {
    if (display == text_display::bytes) return std::string(json);
    std::string out;
    for (std::size_t i = 0, n = 1; i < json.size(); i += n) {
        const char32_t code = next_code_point(json.substr(i), n);
        const bool escaped = display == text_display::other_terminal
                                 ? code >= 0x80
                                 : n > 1 && is_format_character(code);
        if (escaped)
            append_json_escape(out, code);
        else
            out.append(json.substr(i, n));
    }
    return out;
}

}  // namespace velmar
