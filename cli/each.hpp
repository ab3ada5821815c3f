// SPDX-License-Identifier: MIT
// velmar --each MODULE.xm|FOLDER...: several modules in one start of the program (also the
// modules and folders dropped onto velmar.exe). Each module is converted exactly as a run of
// `velmar MODULE.xm` converts and shows it, one after another; then one closing line counts
// them, and a JSON report, asked for, holds the reports of the runs that have one (those
// converted, and those refused with their figures) in one array.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "options.hpp"

namespace velmar {

// How the modules of a batch went. The counts are apart: a song with warnings is not among
// the converted ones, so that the three add up to the modules tried.
struct each_counts {
    unsigned converted = 0;  // without a warning
    unsigned warned = 0;     // converted, with one warning or more
    unsigned refused = 0;    // no song written
};

// "3 converted, 1 with warnings, 1 refused\n".
std::string closing_line(const each_counts& counts);

// The reports of the runs (each the JSON object of --report-json, ending in a newline) as one
// JSON array.
std::string reports_array(const std::vector<std::string>& reports);

// The modules a batch is given, in order: a parameter that names a folder stands for every
// module directly inside it (sorted by name, folders among them left out); any other
// parameter is a module's name, converted (or refused) as `velmar NAME` would. A module of a
// folder ends in ".xm" in any case. On Windows a
// parameter holding `*` or `?` is first expanded against its folder, as no Windows shell does
// it. A folder that cannot be read is kept with `unreadable` set.
struct each_module {
    std::string name;
    bool unreadable = false;
};
std::vector<each_module> modules_of(const std::vector<const char*>& parameters);

// Whether `name` is a folder's (a link to one included).
bool names_folder(const std::string& name);

// Converts the modules of `line` (its options apply to each) on the disk, printing each run's
// transcript and then the closing line; returns the exit status, 0 when every module was
// converted. Ctrl+C ends the process from here after the closing line (interrupt.hpp).
int convert_each(const command_line& line, StdoutConsole& console);

}  // namespace velmar
