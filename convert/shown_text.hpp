// SPDX-License-Identifier: MIT
// Text that comes from outside the program (a module's title and tracker name, the file names
// of the command line) as a console may show it. Through a pipe or into a file every byte stays
// as it is, so that saved transcripts and scripts keep their bytes; on a terminal no such byte
// may act as a terminal control (an escape sequence that colours the screen or sets the
// window's title, a carriage return or a backspace that rewrites a line).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmar {

enum class text_display : std::uint8_t {
    bytes,           // a pipe, a file, a page or a library's caller: unchanged
    utf8_terminal,   // a terminal whose locale names UTF-8
    other_terminal,  // a terminal in any other locale
};

// Where the byte c of code page 437, the character set of the DOS trackers, stands in Unicode:
// below 0x20 and at 0x7F the glyphs a DOS console shows for those bytes (0x00 is a blank).
char32_t cp437_glyph(std::uint8_t c);
// Appends the code point c in UTF-8.
void append_utf8(std::string& out, char32_t c);

// A module's text as a DOS console shows the same bytes: on a UTF-8 terminal every byte as its
// code page 437 glyph; on another terminal the bytes as they are, each control byte (C0, DEL
// and the C1 bytes 0x80 to 0x9F, which the ISO 8859 character sets take as controls) as '?'.
std::string shown_module_text(std::string_view bytes, text_display display);

// A file name as typed, in the user's own encoding, with each control character shown as '?':
// on a UTF-8 terminal C0, DEL, U+0080 to U+009F and the format characters that are not seen
// but change what is (the bidirectional overrides that show "bidi", U+202E, "mx.ntk.xm"
// as "bidimx.ntk.xm" backwards, zero-width characters); on another terminal C0, DEL and the bytes
// 0x80 to 0x9F.
std::string shown_file_name(std::string_view name, text_display display);

// The program's own text in UTF-8 with names from outside it in it (the report of --report,
// whose instrument names are code page 437 glyphs): on a terminal that is not UTF-8 each
// character outside printable ASCII as '?', as the module's title is shown there, since the
// bytes of a glyph's UTF-8 (U+255B is E2 95 9B) are controls on such a terminal (9B is CSI).
std::string shown_report_text(std::string_view utf8, text_display display);

// The JSON report (valid UTF-8) as a terminal may show it, the same document still: on a UTF-8
// terminal the format characters written as escapes ("\\u202e"), on any other terminal every
// character outside ASCII.
std::string shown_json(std::string_view json, text_display display);

}  // namespace velmar
