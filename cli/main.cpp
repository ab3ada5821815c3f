// velmar SONG.xm [OUT.ntk]: converts an XM module into an NTK song file.
//
// Exit status 0 on success, 1 on every fatal condition; all output goes to standard output.
#include <csignal>
#include <cstdio>
#include <new>

#include "run.hpp"

int main(int argc, char** argv) {
    // A closed pipe on standard output must not kill the run half-way through the file, nor
    // may a file-size limit (ulimit -f): the write then fails with an error instead, and the
    // run ends with its message and removes its temporary file.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    velmar::StdoutConsole console;
    int status = 0;
    try {
        velmar::run(argc, argv, console);
    } catch (const velmar::Fatal& fatal) {
        console.print(fatal.what());
        status = 1;
    } catch (const std::bad_alloc&) {
        console.print(velmar::message::out_of_memory);
        status = 1;
    }
    std::fflush(stdout);
    return status;
}
