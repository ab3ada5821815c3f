// SPDX-License-Identifier: MIT
// The names of one run (names.hpp): the endings, the derived song name, the banner's names.
#include "names.hpp"

namespace velmar {

namespace {

// Upper-cases the last n characters, a to z only: no locale is involved.
std::string upper_ending(std::string name, std::size_t n) {
    for (std::size_t i = name.size() >= n ? name.size() - n : 0; i < name.size(); ++i)
        if (name[i] >= 'a' && name[i] <= 'z') name[i] = static_cast<char>(name[i] - 'a' + 'A');
    return name;
}

// `ending` in lower case.
bool ends_with_any_case(std::string_view text, std::string_view ending) {
    if (text.size() < ending.size()) return false;
    text.remove_prefix(text.size() - ending.size());
    for (std::size_t i = 0; i < ending.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != ending[i])
            return false;
    }
    return true;
}

constexpr std::string_view source_ending = ".xm";
constexpr std::string_view destination_ending = ".ntk";

}  // namespace

bool has_module_ending(std::string_view name) { return ends_with_any_case(name, source_ending); }
bool has_song_ending(std::string_view name) { return ends_with_any_case(name, destination_ending); }

file_names check_names(const given_names& given, name_rules rules) {
    const bool command_line = rules == name_rules::command_line;
    if (!given.source && command_line) throw Fatal(fatal_kind::no_parameter);

    file_names names;
    names.source_typed = given.source.value_or(std::string());
    const bool module_ending = has_module_ending(names.source_typed);
    if (!module_ending && command_line) throw Fatal(fatal_kind::source_extension);
    // The banner has always shown the ending upper-cased; a name without it is shown as given.
    names.source_shown =
        module_ending ? upper_ending(names.source_typed, source_ending.size()) : names.source_typed;

    if (!given.destination) {
        // The NTK file goes next to the XM file: only the extension is replaced (added, for a
        // library's module named otherwise; a module without a name has no song's name either).
        const std::size_t stem =
            names.source_typed.size() - (module_ending ? source_ending.size() : 0);
        if (given.source)
            names.destination_path =
                names.source_typed.substr(0, stem) + std::string(destination_ending);
        names.destination_shown = names.destination_path;
    } else {
        names.destination_path = *given.destination;
        const bool song_ending = has_song_ending(names.destination_path);
        if (!song_ending && command_line) throw Fatal(fatal_kind::destination_extension);
        names.destination_shown =
            song_ending ? upper_ending(names.destination_path, destination_ending.size())
                        : names.destination_path;
    }
    if (given.kept) {
        names.kept_path = *given.kept;
        if (!has_module_ending(names.kept_path) && command_line)
            throw Fatal(fatal_kind::kept_extension);
    }
    return names;
}

}  // namespace velmar
