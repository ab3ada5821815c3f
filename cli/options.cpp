#include "options.hpp"

#include "convert.hpp"

namespace velmar {

namespace {

// Every option of the program. A new option is one more row here (and its field in `options`).
constexpr option_entry option_table[] = {
    {"-h", "--help", "", {}, "show this help and exit",
     [](options& o, const char*) { o.help = true; }},
    {"--version", "", "", {}, "show the name and version and exit",
     [](options& o, const char*) { o.version = true; }},
    {"--report", "", "", {}, "after converting, print what the NTK song does not hold",
     [](options& o, const char*) { o.report = true; }},
    {"--report-json", "", "FILE", fatal_kind::report_json_needs_file,
     "write that report as JSON to FILE",
     [](options& o, const char* file) { o.report_json = file; }},
    {"--unroll-pingpong", "", "", {},
     "keep ping-pong loops, unrolled into forward loops (larger samples)",
     [](options& o, const char*) { o.conversion.unroll_pingpong = true; }},
};

const option_entry* find_option(std::string_view argument) {
    for (const option_entry& entry : option_table)
        if (argument == entry.name || (!entry.alias.empty() && argument == entry.alias)) return &entry;
    return nullptr;
}

}  // namespace

command_line parse_options(int argc, const char* const* argv) {
    command_line result;
    result.files.push_back(argc > 0 ? argv[0] : "velmar");
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") {
            ++i;
            break;
        }
        const option_entry* entry = find_option(argument);
        if (entry == nullptr) break;  // the first file name
        const char* value = nullptr;
        if (!entry->value_name.empty()) {
            if (i + 1 >= argc) throw Fatal(entry->missing_value);
            value = argv[++i];
        }
        entry->apply(result.chosen, value);
    }
    for (; i < argc; ++i) result.files.push_back(argv[i]);
    return result;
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
        if (names.size() < 24) names.append(24 - names.size(), ' ');
        else names.append("  ");
        text.append(names).append(entry.help).append("\n");
    }
    text +=
        "\n"
        "Exit status:\n"
        "  0  the song file was written completely (a warning may have been shown)\n"
        "  1  no song file was written, or no report file; the message says why\n";
    return text;
}

}  // namespace velmar
