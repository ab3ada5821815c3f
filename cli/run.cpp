/*
 * Writes program text to standard output and carries one conversion from the parsed options to the
 * success message.
 */
#include "run.hpp"

#include <unistd.h>

#include "arguments.hpp"
#include "files.hpp"
#include "options.hpp"

namespace velmar {

StdoutConsole::StdoutConsole() : flush_each_(::isatty(STDOUT_FILENO) == 1) {}

void StdoutConsole::print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Text without a newline could otherwise wait in stdio's buffer.
    if (flush_each_) std::fflush(stdout);
}

void run(int argc, const char* const* argv, Console& console) {
    const command_line line = parse_options(argc, argv);
    // Answered before the names are checked, so no file is needed; with --version too, help wins.
    if (line.chosen.help) {
        console.print(help_text());
        return;
    }
    if (line.chosen.version) {
        console.print(name_and_version() + "\n");
        return;
    }
    const file_names names =
        check_arguments(static_cast<int>(line.files.size()), line.files.data(), console);
    {
        FileSource source(names.source_typed, names.source_shown);
        FileDestination destination(names.destination_path);
        convert_module(source, destination, console);
        // Reached only if convert_module did not throw; both file objects are then destroyed
        // before the success lines print.
        destination.commit();
    }
    console.print("\n");
    console.print(dash_line_79);
    console.print(message::success);
}

}  // namespace velmar
