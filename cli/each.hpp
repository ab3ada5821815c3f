// SPDX-License-Identifier: MIT
// velmar --each MODULE.xm|FOLDER...: several modules in one start of the program (also the
// modules and folders dropped onto velmar.exe). Each module is converted exactly as a run of
// `velmar MODULE.xm` converts and shows it, one after another; then one closing line counts
// them, the closing block below it names each module refused or converted with warnings and
// why, and a JSON report, asked for, holds the reports of the runs that have one (those
// converted, and those refused with their figures) in one array.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "options.hpp"

namespace velmar {

// How the modules of a batch went. The counts are apart: a song with warnings is not among
// the converted ones, so that the first three add up to the modules tried.
struct each_counts {
    unsigned converted = 0;  // without a warning
    unsigned warned = 0;     // converted, with one warning or more
    unsigned refused = 0;    // no song written
    unsigned skipped = 0;    // files not named .xm, not tried
};

// "3 converted, 1 with warnings, 1 refused\n", then ", 2 skipped" before the newline where
// files were skipped.
std::string closing_line(const each_counts& counts);

// What a batch is given, in order (each.cpp makes the list from the command line). A parameter that
// names a folder stands for the modules of the folder and its subfolders (folders.hpp), or, when it
// holds none, for its own entry that says so; a parameter that names a module (its name ends in
// ".xm", any case) is converted (or refused) as `velmar NAME` would; any other file is skipped, and
// a name that leads nowhere is refused. On Windows a parameter holding `*` or `?` is first expanded
// against its folder, as no Windows shell does it.
struct each_module {
    enum class kind_t {
        module,
        unreadable_folder,    // refused
        missing,              // refused: no file or folder of that name
        not_named_xm,         // skipped
        no_module_in_folder,  // neither: said, and not counted
        // (batch_plan.hpp says each of these but `module` in place of a run)
    };
    std::string name;
    kind_t kind = kind_t::module;
};

// Converts the modules of `line` (its options apply to each) on the disk, printing each run's
// transcript and then the closing line; returns the exit status, 0 when every module was
// converted. Ctrl+C ends the process from here after the closing line (interrupt.hpp).
int convert_each(const command_line& line, StdoutConsole& console);

}  // namespace velmar
