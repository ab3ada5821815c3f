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
    {"--kept-xm", "", "KEPT.xm", fatal_kind::kept_xm_needs_file,
     "also write KEPT.xm: just what the song holds, as an XM module to listen to",
     [](options& o, const char* file) {
         o.kept_xm = file;
         o.run.kept_xm = true;
     }},
    {"--each",
     "",
     "",
     {},
     "convert each module named, and every .xm file in each folder named and in its subfolders",
     [](options& o, const char*) { o.each = true; }},
    {"--unroll-pingpong",
     "",
     "",
     {},
     "keep ping-pong loops, unrolled into forward loops (larger samples)",
     [](options& o, const char*) { o.run.conversion.unroll_pingpong = true; }},
    {"--split-samples",
     "",
     "",
     {},
     "keep every sample the notes play, each as an instrument of its own",
     [](options& o, const char*) { o.run.conversion.split_samples = true; }},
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
        // The options of a batch come before --each: after it every parameter is a module or a
        // folder, even one that begins with "-" (a module named --report-json=b.xm among the
        // names a shell's *.xm gives). A "--" right after it still ends the options, as it
        // would have there.
        if (result.chosen.each) {
            ++i;
            if (i < argc && std::string_view(argv[i]) == "--") ++i;
            break;
        }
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

namespace {

// The help is read in a console of 80 columns, where a line of 80 characters already wraps on
// some: every line stays within 79.
constexpr std::size_t help_width = 79;
constexpr std::size_t option_column = 24;

// `text` broken between words into lines of at most `help_width` characters, the first
// following `first` (which already stands at the line's start), the others indented by
// `indent` blanks.
std::string wrapped(std::string first, std::string_view text, std::size_t indent) {
    std::string out;
    std::string line = std::move(first);
    bool fresh = true;  // nothing of `text` on the line yet
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        if (!fresh && line.size() + 1 + word.size() > help_width) {
            out.append(line).append("\n");
            line.assign(indent, ' ');
            fresh = true;
        }
        if (!fresh) line += ' ';
        line.append(word);
        fresh = false;
    }
    return out.append(line).append("\n");
}

}  // namespace

std::string help_text() {
    std::string text =
        "Usage: velmar [OPTION]... SONG.xm [OUT.ntk]\n"
        "       velmar [OPTION]... --each FILE|FOLDER...\n"
        "\n"
        "Converts the XM module SONG.xm into the NTK song file OUT.ntk, or, without\n"
        "OUT.ntk, into SONG.ntk next to the module. An existing song file is replaced\n"
        "only by a run that succeeds.\n"
        "\n"
        "Options (before the file names; -- ends them):\n";
    for (const option_entry& entry : option_table) {
        std::string names = entry.name.size() == 2 ? "  " : "      ";
        names.append(entry.name);
        if (!entry.alias.empty()) names.append(", ").append(entry.alias);
        if (!entry.value_name.empty()) names.append(" ").append(entry.value_name);
        names.append(names.size() + 2 <= option_column ? option_column - names.size() : 2, ' ');
        text += wrapped(names, entry.help, option_column);
    }
    text +=
        "\n"
        "With --each, a folder stands for the .xm files in it and in its subfolders\n"
        "(links to folders are not followed), each song beside its module; a file\n"
        "named that does not end in .xm is skipped. Below the closing count, one line\n"
        "names each module refused or converted with warnings, and why.\n"
        "\n"
        "KEPT.xm is what the song holds, for any XM player; the web page plays it\n"
        "beside the module in each converted song's row.\n";
#ifndef _WIN32
    text +=
        "\n"
        "A FIFO given as OUT.ntk, KEPT.xm or the report's FILE is written in place:\n"
        "the run waits for its reader, for good if none comes.\n";
#endif
    text +=
        "\n"
        "Exit status:\n"
        "  0  the song file was written completely (a warning may have been shown)\n"
        "  1  no song file was written, or no report file or kept module; the message\n"
        "     says why\n";
#ifdef _WIN32
    text +=
        "\n"
        "velmar.exe also converts the modules and folders of modules dropped onto it in\n"
        "Explorer, as --each does; its window then waits for a key. In a console,\n"
        "velmar --each *.xm converts the modules of the current folder.\n";
#endif
    return text;
}

}  // namespace velmar
