// SPDX-License-Identifier: MIT
// Ctrl+C noted for the batch (interrupt.hpp): a flag set by the signal handler (POSIX) or the
// console control handler (Windows), which the batch reads between its writes and events.
#include "interrupt.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <atomic>

#include "win32_text.hpp"
#else
#include <signal.h>
#endif

namespace velmar {

#ifdef _WIN32

namespace {

std::atomic<bool> interrupt_noted{false};

// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI note_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interrupt_noted = true;
    return TRUE;
}

}  // namespace

void catch_interrupt() {
    // An inherited "ignore Ctrl+C" calls no handler: the batch then goes on, as a run does.
    // Installed after the program's console_control, so asked before it: the batch removes
    // its unfinished song itself.
    ::SetConsoleCtrlHandler(note_interrupt, TRUE);
}

bool interrupted() { return interrupt_noted; }

void end_as_interrupted() {
    std::fflush(stdout);
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

#else

namespace {

volatile std::sig_atomic_t interrupt_noted = 0;

extern "C" void note_interrupt(int) { interrupt_noted = 1; }

}  // namespace

void catch_interrupt() {
    struct sigaction previous {};
    if (::sigaction(SIGINT, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    // Restarted, so that no write of the transcript is cut short by the signal.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
}

bool interrupted() { return interrupt_noted != 0; }

void end_as_interrupted() {
    std::fflush(stdout);
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
    std::_Exit(128 + SIGINT);  // never reached: the default action ends the process
}

#endif

}  // namespace velmar
