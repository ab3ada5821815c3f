// SPDX-License-Identifier: MIT
// The names of one run: the module's and the song's as given, checked, and as the banner shows
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "convert.hpp"

namespace velmar {

// The names a front end was given: the module's, the song's when one was named, and the kept
// module's (--kept-xm) when one is asked for.
struct given_names {
    std::optional<std::string> source;
    std::optional<std::string> destination;
    std::optional<std::string> kept = std::nullopt;
};

// The names of one run. The shown names are those of the banner (endings upper-cased, as the
// program has always reported them); the files themselves are opened under the names as typed,
// since most file systems tell song.xm from song.XM.
struct file_names {
    std::string source_typed;
    std::string source_shown;       // last three characters upper-cased
    std::string destination_path;   // as typed, or derived from the typed source name
    std::string destination_shown;  // last four characters upper-cased, or the derived name
    std::string kept_path;          // as typed; empty when none is asked for
};

// Whether a name ends like a module (".xm") or like a song (".ntk"), in any case of a to z.
bool has_module_ending(std::string_view name);
bool has_song_ending(std::string_view name);

// How the names are taken. The program's rules: a module's name is required and must end like
// a module, a song's like a song. A library call takes any names, and none: a module in memory
// has no name (the names are then empty), and a song's name derived from a module's without the
// ending is the module's with ".ntk" added.
enum class name_rules : std::uint8_t { command_line, any };

// Checks the given names and returns those of the run, which the banner then shows. By the
// command line's rules, throws Fatal(fatal_kind::no_parameter) without a module's name, and
// Fatal with the ending's condition for a name that does not end like a module or a song (the
// kept module's, like a module).
file_names check_names(const given_names& given, name_rules rules = name_rules::command_line);

}  // namespace velmar
