// SPDX-License-Identifier: MIT
// Ctrl+C while velmar --each converts a folder: the module in progress is given up, its
// temporary file removed as any failed run removes it, and the closing line is printed for
// the modules done; then the program ends as Ctrl+C ends a program.
#pragma once

namespace velmar {

// Thrown where a run of the batch notices that Ctrl+C has come: it unwinds the run as a fatal
// condition would, dropping its unfinished song, but is no refusal of the module.
struct Interrupted {};

// From now on Ctrl+C (and Ctrl+Break on Windows) is noted instead of ending the process, unless
// it was ignored when the program started (a background job): then it stays ignored.
void catch_interrupt();

// Whether Ctrl+C has come since catch_interrupt.
bool interrupted();

// Throws Interrupted once Ctrl+C has come.
inline void stop_if_interrupted() {
    if (interrupted()) throw Interrupted{};
}

// Ends the process as Ctrl+C would have ended it, once standard output is flushed: by SIGINT
// on POSIX (status 130 in a shell), with STATUS_CONTROL_C_EXIT on Windows.
[[noreturn]] void end_as_interrupted();

}  // namespace velmar
