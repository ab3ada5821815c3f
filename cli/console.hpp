// SPDX-License-Identifier: MIT
// The console of the program: standard output, the progress mark and how module texts and file
// names are shown there, chosen by the terminal and the locale.
#pragma once

#include <string_view>

#include "convert.hpp"
#include "shown_text.hpp"
#include "transcript.hpp"

namespace velmar {

// Whether a locale name such as "C.UTF-8", "en_US.utf8" or "de_DE.UTF-8@euro" names the UTF-8
// character set.
bool names_utf8(std::string_view locale);

// The progress mark as standard output shows it. The raw byte 0xFE is the small filled square
// of an OEM console, but a UTF-8 terminal shows nothing or a replacement sign for it: there it
// is written as U+25A0. The locale is the first non-empty of LC_ALL, LC_CTYPE and LANG (null
// for unset), read from the environment as a static binary can. Pipes and files always get
// 0xFE, so that transcripts taken by scripts stay byte for byte the same.
std::string_view progress_mark_for(bool terminal, const char* lc_all, const char* lc_ctype,
                                   const char* lang);

// Standard output as the console. On a terminal every print is flushed at once, so the progress
// marks appear one by one while the stages work.
class StdoutConsole final : public Console {
public:
    StdoutConsole();
    void print(std::string_view text) override;
    // The progress mark as standard output shows it (progress_mark_for), for the Transcript.
    std::string_view mark() const {
        return display_ == text_display::utf8_terminal ? utf8_progress_mark : raw_progress_mark;
    }
    // How it shows text from outside the program, by the locale's character set, for the
    // Transcript.
    text_display display() const override { return display_; }
    // Whether it is a terminal (a console on Windows), where a person reads it.
    bool terminal() const { return flush_each_; }

private:
    bool flush_each_;
    text_display display_;
};

}  // namespace velmar
