// SPDX-License-Identifier: MIT
// The program's handler of the signals that end it (signals.hpp).
#include "signals.hpp"

#include <signal.h>

#include <algorithm>

#include "files.hpp"

namespace velmar {

namespace {

bool ends_the_process(int sig) {
    switch (sig) {
    case SIGKILL:
    case SIGSTOP:  // cannot be caught
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH: return false;
    default: return true;
    }
}

int last_signal() {
#ifdef SIGRTMAX
    return SIGRTMAX;
#else
    return NSIG - 1;
#endif
}

extern "C" void remove_temporary_files_and_end(int sig) {
    remove_temporary_files();
    // Then the signal's own outcome. The signal is held while its handler runs: raised again
    // with the default action, it ends the process as soon as the handler returns (a crash's
    // signal comes again from the same instruction, then with the default action).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(sig, &default_action, nullptr);
    ::raise(sig);
}

}  // namespace

void remove_temporary_files_on_fatal_signals() {
    struct sigaction action {};
    action.sa_handler = remove_temporary_files_and_end;
    // Every signal of the kind is held while the handler runs, so that a second one cannot cut
    // the removal short.
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig <= last_signal(); ++sig)
        if (ends_the_process(sig)) sigaddset(&action.sa_mask, sig);  // refused for libc's own
    for (int sig = 1; sig <= last_signal(); ++sig) {
        struct sigaction before {};
        if (!ends_the_process(sig) || ::sigaction(sig, nullptr, &before) != 0) continue;
        if (before.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace velmar
