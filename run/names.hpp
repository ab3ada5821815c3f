// The command line: `velmar SONG.xm [OUT.ntk]`.
#pragma once

#include <string>

#include "convert.hpp"

namespace velmar {

// The names of one run. The shown names are those of the banner (endings upper-cased, as the
// program has always reported them); the files themselves are opened under the names as typed,
// since most file systems tell song.xm from song.XM.
struct file_names {
    std::string source_typed;
    std::string source_shown;       // last three characters upper-cased
    std::string destination_path;   // as typed, or derived from the typed source name
    std::string destination_shown;  // last four characters upper-cased, or the derived name
};

// Checks the parameters (argv[1] onwards) and returns the names, which the banner then shows.
// A command line that is refused throws Fatal with its condition.
file_names check_arguments(int argc, const char* const* argv);

}  // namespace velmar
