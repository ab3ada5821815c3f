// SPDX-License-Identifier: MIT
// Standard output as the console (console.hpp); Windows has its own StdoutConsole (win32.cpp).
#include "console.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmar {

bool names_utf8(std::string_view locale) {
    // The character set stands after the dot, up to a modifier; a bare "UTF-8" names it too.
    if (const auto dot = locale.find('.'); dot != std::string_view::npos)
        locale.remove_prefix(dot + 1);
    locale = locale.substr(0, locale.find('@'));
    std::string lower;
    for (const char c : locale)
        lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return lower == "utf-8" || lower == "utf8";
}

namespace {

// How standard output shows the module's texts and the file names (shown_text.hpp), by the
// locale: byte for byte unless it is a terminal.
text_display display_for(bool terminal, const char* lc_all, const char* lc_ctype,
                         const char* lang) {
    if (!terminal) return text_display::bytes;
    for (const char* locale : {lc_all, lc_ctype, lang})
        if (locale != nullptr && *locale != '\0')
            return names_utf8(locale) ? text_display::utf8_terminal : text_display::other_terminal;
    return text_display::other_terminal;
}

}  // namespace

std::string_view progress_mark_for(bool terminal, const char* lc_all, const char* lc_ctype,
                                   const char* lang) {
    return display_for(terminal, lc_all, lc_ctype, lang) == text_display::utf8_terminal
               ? utf8_progress_mark
               : raw_progress_mark;
}

#ifndef _WIN32  // Windows has its own (win32.cpp)
StdoutConsole::StdoutConsole()
    : flush_each_(::isatty(STDOUT_FILENO) == 1),
      display_(display_for(flush_each_, std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                           std::getenv("LANG"))) {}

void StdoutConsole::print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (flush_each_) std::fflush(stdout);
}
#endif

}  // namespace velmar
