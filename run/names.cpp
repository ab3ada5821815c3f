#include "names.hpp"

#include <string_view>

#include "options.hpp"

namespace velmar {

namespace {

// Upper-cases the last n characters, a to z only: no locale is involved.
std::string upper_ending(std::string name, std::size_t n) {
    for (std::size_t i = name.size() >= n ? name.size() - n : 0; i < name.size(); ++i)
        if (name[i] >= 'a' && name[i] <= 'z') name[i] = static_cast<char>(name[i] - 'a' + 'A');
    return name;
}

bool ends_with_exactly(const std::string& name, std::string_view ending) {
    return name.size() >= ending.size() &&
           std::string_view(name).substr(name.size() - ending.size()) == ending;
}

constexpr std::string_view source_ending = ".XM";
constexpr std::string_view destination_ending = ".NTK";
constexpr std::string_view derived_ending = ".ntk";

}  // namespace

file_names check_arguments(int argc, const char* const* argv) {
    const int parameters = argc - 1;
    if (parameters < 1) throw Fatal(fatal_kind::no_parameter);
    if (parameters > 2) throw Fatal(fatal_kind::too_many_parameters);

    file_names names;
    names.source_typed = argv[1];
    names.source_shown = upper_ending(names.source_typed, source_ending.size());
    if (!ends_with_exactly(names.source_shown, source_ending))
        throw Fatal(fatal_kind::source_extension);

    if (parameters == 1) {
        // The NTK file goes next to the XM file: only the extension is replaced.
        const std::string stem =
            names.source_typed.substr(0, names.source_typed.size() - source_ending.size());
        names.destination_path = stem + std::string(derived_ending);
        names.destination_shown = names.destination_path;
    } else {
        names.destination_path = argv[2];
        names.destination_shown = upper_ending(names.destination_path, destination_ending.size());
        if (!ends_with_exactly(names.destination_shown, destination_ending))
            throw Fatal(fatal_kind::destination_extension);
    }
    return names;
}

}  // namespace velmar
