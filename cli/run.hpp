// One run of the program: command line, files, conversion, closing lines.
#pragma once

#include <cstdio>
#include <string_view>

#include "convert.hpp"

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
    void print_mark() override { print(mark_); }

private:
    bool flush_each_;
    std::string_view mark_;
};

// Converts as the command line says, or answers --help or --version. Fatal conditions propagate as Fatal, after every file of
// the run has been closed and any unfinished destination removed.
void run(int argc, const char* const* argv, Console& console);

}  // namespace velmar
