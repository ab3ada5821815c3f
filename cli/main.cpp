// velmar SONG.xm [OUT.ntk]: converts an XM module into an NTK song file.
//
// Exit status 0 on success, 1 on every fatal condition; all output goes to standard output.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "console.hpp"
#include "disk_files.hpp"
#include "options.hpp"
#include "run.hpp"
#ifdef _WIN32
#include "win32.hpp"
#endif

namespace {

// Answers --help or --version, or converts as the command line says, on the disk.
void run_command_line(int argc, const char* const* argv, velmar::Console& console,
                      velmar::Events& events) {
    const velmar::command_line line = velmar::parse_options(argc, argv);
    if (line.chosen.help) {
        console.print(velmar::help_text());
        return;
    }
    if (line.chosen.version) {
        console.print(velmar::name_and_version() + "\n");
        return;
    }
    const velmar::given_names given = velmar::named_files(line);
    const std::unique_ptr<velmar::RunFiles> files =
        velmar::disk_files(console, line.chosen.report_json ? line.chosen.report_json : "");
    velmar::run(given, line.chosen.run, console, events, *files);
}

int convert_command_line(int argc, const char* const* argv) {
    velmar::StdoutConsole console;
    velmar::Transcript transcript(console, console.mark(), console.display());
    const int status =
        velmar::run_to_end(transcript, [&] { run_command_line(argc, argv, console, transcript); });
    std::fflush(stdout);
    return status;
}

}  // namespace

#ifdef _WIN32
// The command line in UTF-16, as Windows keeps it, so that every name converts whatever the
// code page; inside, names are UTF-8 as on other systems.
int wmain(int argc, wchar_t** argv) {
    const std::vector<std::string> arguments = velmar::win32::utf8_arguments(argc, argv);
    std::vector<const char*> pointers;
    for (const std::string& a : arguments) pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    const int status = convert_command_line(argc, pointers.data());
    // A module dropped onto the program in Explorer opens a console window of its own, which
    // would close with the transcript the moment the run ends.
    if (velmar::win32::console_of_its_own())
        velmar::win32::wait_for_key("\nPress any key to close this window.");
    return status;
}
#else
int main(int argc, char** argv) {
    // A closed pipe on standard output must not kill the run half-way through the file, nor
    // may a file-size limit (ulimit -f): the write then fails with an error instead, and the
    // run ends with its message and removes its temporary file.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return convert_command_line(argc, argv);
}
#endif
