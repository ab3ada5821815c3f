// SPDX-License-Identifier: MIT
// The options of the command line (options.hpp), one row of a table each, and the help text.
#include "options.hpp"

namespace velmar {

namespace {

// Every option of the program. A new option is one more row here (and its field in `options`).
constexpr option_entry option_table[] = {
    {"-h",
     "--help",
     "",
     {},
     "show this help and exit",
     [](options& o, const char*) { o.help = true; }},
    {"--version",
     "",
     "",
     {},
     "show the name and version and exit",
     [](options& o, const char*) { o.version = true; }},
    {"--report",
     "",
     "",
     {},
     "print what the song does not hold, or why it is refused",
     [](options& o, const char*) { o.run.report = true; }},
    {"--report-json", "", "FILE", fatal_kind::report_json_needs_file,
     "write that report as JSON to FILE (-: standard output)",
     [](options& o, const char* file) {
         o.report_json = file;
         o.run.report_json = true;
     }},
    {"--each",
     "",
     "",
     {},
     "convert each module named, and every *.xm of each folder named",
     [](options& o, const char*) { o.each = true; }},
    {"--unroll-pingpong",
     "",
     "",
     {},
     "keep ping-pong loops, unrolled into forward loops (larger samples)",
     [](options& o, const char*) { o.run.conversion.unroll_pingpong = true; }},
};

const option_entry* find_option(std::string_view argument) {
#ifdef _WIN32
    // The help as Windows programs answer it.
    if (argument == "/?" || argument == "-?") return &option_table[0];
#endif
    for (const option_entry& entry : option_table)
        if (argument == entry.name || (!entry.alias.empty() && argument == entry.alias))
            return &entry;
    return nullptr;
}

// A mistyped option (--rep, --HELP) rather than a file name: it begins with "--" and does not
// end like a module or a song, so that files named like --x.xm still convert as they always did.
bool is_unknown_option(std::string_view argument) {
    return argument.starts_with("--") && argument != "--" && !has_module_ending(argument) &&
           !has_song_ending(argument);
}

}  // namespace

command_line parse_options(int argc, const char* const* argv) {
    command_line result;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") {
            ++i;
            break;
        }
        const option_entry* entry = find_option(argument);
        const char* value = nullptr;
        if (entry == nullptr) {
            // The GNU form of an option with a value: --report-json=FILE.
            const std::size_t equals = argument.find('=');
            if (argument.starts_with("--") && equals != std::string_view::npos) {
                entry = find_option(argument.substr(0, equals));
                if (entry != nullptr && entry->value_name.empty()) entry = nullptr;
                value = argv[i] + equals + 1;
            }
        }
        if (entry == nullptr) {
            if (is_unknown_option(argument))
                throw Fatal(fatal_kind::unknown_option, std::string(argument));
            break;  // the first file name
        }
        if (!entry->value_name.empty() && value == nullptr) {
            if (i + 1 >= argc) throw Fatal(entry->missing_value);
            value = argv[++i];
        }
        entry->apply(result.chosen, value);
    }
    for (; i < argc; ++i) result.files.push_back(argv[i]);
    return result;
}

given_names named_files(const command_line& line) {
    if (line.files.size() > 2) throw Fatal(fatal_kind::too_many_parameters);
    given_names given;
    if (!line.files.empty()) given.source = line.files[0];
    if (line.files.size() > 1) given.destination = line.files[1];
    return given;
}

std::string help_text() {
    std::string text =
        "Usage: velmar [OPTION]... SONG.xm [OUT.ntk]\n"
        "\n"
        "Converts the XM module SONG.xm into the NTK song file OUT.ntk, or, without OUT.ntk,\n"
        "into SONG.ntk next to the module. An existing song file is replaced only by a run\n"
        "that succeeds.\n"
        "\n"
        "Options (before the file names; -- ends them):\n";
    for (const option_entry& entry : option_table) {
        std::string names = entry.name.size() == 2 ? "  " : "      ";
        names.append(entry.name);
        if (!entry.alias.empty()) names.append(", ").append(entry.alias);
        if (!entry.value_name.empty()) names.append(" ").append(entry.value_name);
        if (names.size() < 24)
            names.append(24 - names.size(), ' ');
        else
            names.append("  ");
        text.append(names).append(entry.help).append("\n");
    }
    text +=
        "\n"
        "A FIFO given as OUT.ntk or as the report's FILE is written in place: the run\n"
        "waits for its reader, for good if none comes.\n"
        "\n"
        "Exit status:\n"
        "  0  the song file was written completely (a warning may have been shown)\n"
        "  1  no song file was written, or no report file; the message says why\n";
#ifdef _WIN32
    text +=
        "\n"
        "velmar.exe also converts the modules and folders of modules dropped onto it in\n"
        "Explorer, one after another; its window then waits for a key.\n";
#endif
    return text;
}

}  // namespace velmar
