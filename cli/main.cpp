// velmar SONG.xm [OUT.ntk]: converts an XM module into an NTK song file.
//
// Exit status 0 on success, 1 on every fatal condition; all output goes to standard output.
#include <csignal>
#include <cstdio>

#include "run.hpp"

int main(int argc, char** argv) {
    // A closed pipe on standard output must not kill the run half-way through the file, nor
    // may a file-size limit (ulimit -f): the write then fails with an error instead, and the
    // run ends with its message and removes its temporary file.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    velmar::StdoutConsole console;
    velmar::Transcript transcript(console, console.mark(), console.display());
    const int status =
        velmar::run_to_end(transcript, [&] { velmar::run(argc, argv, console, transcript); });
    std::fflush(stdout);
    return status;
}
