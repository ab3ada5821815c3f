// One run of the program: command line, files, conversion, closing lines.
#pragma once

#include <cstdio>

#include "convert.hpp"

namespace velmar {

// Standard output as the console. On a terminal every print is flushed at once, so the progress
// marks appear one by one while the stages work.
class StdoutConsole final : public Console {
public:
    StdoutConsole();
    void print(std::string_view text) override;

private:
    bool flush_each_;
};

// Converts as the command line says, or answers --help or --version. Fatal conditions propagate as Fatal, after every file of
// the run has been closed and any unfinished destination removed.
void run(int argc, const char* const* argv, Console& console);

}  // namespace velmar
