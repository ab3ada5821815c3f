// SPDX-License-Identifier: MIT
// The program's own handling of the signals that end it (POSIX): the file layer makes a named
// temporary file where the file system makes no unnamed ones, and leaves signals to the program
// that embeds it, so the program removes that file itself when a signal ends the run.
#pragma once

namespace velmar {

// Installs, for the rest of the process, a handler for every signal whose default action ends
// the process (a crash's included; only SIGKILL cannot be caught) and that was not ignored when
// the program started: SIGHUP under nohup, SIGINT and SIGQUIT for the background jobs of a
// script stay ignored, since the user asked for the run to outlive them. The handler removes the
// named temporary files that exist (remove_temporary_files) and then ends the process by the
// same signal, so that its parent sees it ended as it would have been.
void remove_temporary_files_on_fatal_signals();

}  // namespace velmar
