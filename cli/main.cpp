// SPDX-License-Identifier: MIT
// velmar SONG.xm [OUT.ntk]: converts an XM module into an NTK song file; velmar --each
// MODULE.xm|FOLDER... converts several (each.hpp).
//
// Exit status 0 on success, 1 on every fatal condition; all output goes to standard output.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "disk_files.hpp"
#include "each.hpp"
#include "folders.hpp"
#include "options.hpp"
#include "run.hpp"
#ifdef _WIN32
#include "win32.hpp"
#else
#include "signals.hpp"
#endif

namespace {

// Answers --help or --version, or converts as the command line says, on the disk.
void run_command_line(const velmar::command_line& line, velmar::Console& console,
                      velmar::Events& events) {
    if (line.chosen.help) {
        console.print(velmar::help_text());
        return;
    }
    if (line.chosen.version) {
        console.print(velmar::name_and_version() + "\n");
        return;
    }
    velmar::given_names given = velmar::named_files(line);
    if (line.chosen.kept_xm != nullptr) given.kept = line.chosen.kept_xm;
    const std::unique_ptr<velmar::RunFiles> files =
        velmar::disk_files(console, line.chosen.report_json ? line.chosen.report_json : "");
    velmar::run(given, line.chosen.run, console, events, *files);
}

// Said after a refusal of several names without --each (or, on Windows, of a name with
// wildcards, which no shell there expands): what was meant was most likely a batch.
constexpr std::string_view each_hint =
    "velmar: to convert several modules at once: velmar --each FILE...\n";

// Whether the hint follows the refusal of `line`. Three names or more are refused without a
// word, as scripts have always seen it: only a person at a terminal is told more. A source
// name with `*` or `?` names no file on Windows; there the hint follows the message at once.
bool hint_each(const velmar::command_line& line, const velmar::StdoutConsole& console) {
    if (line.chosen.each) return false;
    if (line.files.size() > 2) return console.terminal();
#ifdef _WIN32
    return !line.files.empty() &&
           std::string_view(line.files[0]).find_first_of("*?") != std::string_view::npos;
#else
    return false;
#endif
}

// `dropped`: whether the parameters are files dropped onto the program, which it converts as
// --each does (on Windows only).
int convert_command_line(int argc, const char* const* argv,
                         bool (*dropped)(const velmar::command_line&) = nullptr) {
    velmar::StdoutConsole console;
    velmar::Transcript transcript(console, console.mark(), console.display());
    velmar::command_line line;
    int status = velmar::run_to_end(transcript, [&] { line = velmar::parse_options(argc, argv); });
    if (status == 0) {
        const bool answer = line.chosen.help || line.chosen.version;
        const bool each = line.chosen.each || (dropped != nullptr && dropped(line));
        if (!answer && each && line.chosen.kept_xm != nullptr)
            status = velmar::run_to_end(
                transcript, [] { throw velmar::Fatal(velmar::fatal_kind::kept_with_each); });
        else if (!answer && each)
            status = velmar::convert_each(line, console);
        else {
            status = velmar::run_to_end(transcript,
                                        [&] { run_command_line(line, console, transcript); });
            if (status != 0 && hint_each(line, console)) console.print(each_hint);
        }
    }
    std::fflush(stdout);
    return status;
}

#ifdef _WIN32
// What a window of its own shows after the message of a start with nothing to convert, a
// double click on velmar.exe.
constexpr const char* drop_hint =
    "\nTo convert modules, drop one or more .xm files, or a folder of them, onto\n"
    "velmar.exe; or run velmar SONG.xm in a console (velmar --help tells more).\n";

// Whether the parameters of a window of its own are files dropped onto the program, converted
// as --each converts them: more than one, or a folder. One module alone converts as
// `velmar SONG.xm` converts it, as it always has.
bool dropped(const velmar::command_line& line) {
    return line.files.size() > 1 || (line.files.size() == 1 && velmar::is_folder(line.files[0]));
}
#endif

}  // namespace

#ifdef _WIN32
// The command line in UTF-16, as Windows keeps it, so that every name converts whatever the
// code page; inside, names are UTF-8 as on other systems.
int wmain(int argc, wchar_t** argv) {
    // Ctrl+C, a closed window, a log-off: the temporary files go with the process. (--each
    // installs its own Ctrl+C handler later, which the system then asks first.)
    ::SetConsoleCtrlHandler(velmar::win32::console_control, TRUE);
    const std::vector<std::string> arguments = velmar::win32::utf8_arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& a : arguments) pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    // Started by Explorer, alone on a console window of its own: for modules and folders
    // dropped onto it (or a double click), which would close with the transcript the moment
    // the run ends.
    const bool own_window = velmar::win32::console_of_its_own();
    const int status = convert_command_line(argc, pointers.data(), own_window ? dropped : nullptr);
    if (own_window)
        velmar::win32::wait_for_key((argc <= 1 ? drop_hint : "") +
                                    std::string("\nPress any key to close this window."));
    return status;
}
#else
int main(int argc, char** argv) {
    // A closed pipe on standard output must not kill the run half-way through the file, nor
    // may a file-size limit (ulimit -f): the write then fails with an error instead, and the
    // run ends with its message and removes its temporary file.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    velmar::remove_temporary_files_on_fatal_signals();
    return convert_command_line(argc, argv);
}
#endif
