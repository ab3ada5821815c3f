// SPDX-License-Identifier: MIT
// The options of the command line: `velmar [OPTION]... SONG.xm [OUT.ntk]`, or
// `velmar [OPTION]... --each MODULE.xm|FOLDER...` for several modules.
//
// Options come first and `--` ends them. Only the exact names of the table are options (an
// option with a value also as --name=VALUE). An argument there that begins with "--" and does
// not end in ".xm" or ".ntk" (any case) is a mistyped option and refused; any other argument,
// one that begins with "-" included, is the first file name, so `velmar -x.xm` converts -x.xm.
// `--each` ends the options too: every parameter after it is a module or a folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fatal.hpp"
#include "names.hpp"
#include "run.hpp"

namespace velmar {

struct options {
    bool help = false;
    bool version = false;
    bool each = false;                  // every parameter a module, or a folder of them (each.hpp)
    const char* report_json = nullptr;  // the name of the report's JSON file, as typed
    const char* kept_xm = nullptr;      // the name of the kept module, as typed
    run_choices run;                    // what the run is asked for (report_json: a name is given)
};

struct command_line {
    options chosen;
    std::vector<const char*> files;  // the parameters after the options
};

// One option: its names, the name of its value (empty: it takes none), the condition when the
// value is missing, the line of the help text, and what it sets.
struct option_entry {
    std::string_view name;
    std::string_view alias;  // a second name, or empty
    std::string_view value_name;
    fatal_kind missing_value;
    std::string_view help;
    void (*apply)(options&, const char* value);
};

// Splits the command line. On Windows `/?` and `-?` ask for the help too, as Windows programs
// take them. An option that needs a value and has none throws Fatal with its
// condition; an unknown option, Fatal(fatal_kind::unknown_option) naming it.
command_line parse_options(int argc, const char* const* argv);

// The module's and the song's names among the parameters. More than two throw
// Fatal(fatal_kind::too_many_parameters); none is a run without a module (check_names).
given_names named_files(const command_line& line);

// The help text (usage, options, exit status; on Windows, the modules dropped onto velmar.exe).
std::string help_text();

}  // namespace velmar
