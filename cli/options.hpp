// The options of the command line: `velmar [OPTION]... SONG.xm [OUT.ntk]`.
//
// Options come first and `--` ends them. Only the exact names of the table are options (an
// option with a value also as --name=VALUE). An argument there that begins with "--" and does
// not end in ".xm" or ".ntk" (any case) is a mistyped option and refused; any other argument,
// one that begins with "-" included, is the first file name, so `velmar -x.xm` converts -x.xm.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "fatal.hpp"

namespace velmar {

struct options {
    bool help = false;
    bool version = false;
    bool report = false;           // the report as text, after the closing line
    const char* report_json = nullptr;  // the report as JSON, into this file
    conversion_options conversion;      // how the song may depart from the plain conversion
};

struct command_line {
    options chosen;
    // The file names: argv[0] followed by the parameters after the options, the form that
    // check_arguments takes.
    std::vector<const char*> files;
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

// Splits the command line. An option that needs a value and has none throws Fatal with its
// condition; an unknown option, Fatal(fatal_kind::unknown_option) naming it.
command_line parse_options(int argc, const char* const* argv);

// The help text (usage, options, exit status).
std::string help_text();

}  // namespace velmar
