// SPDX-License-Identifier: MIT
// The library's side of a run: the run (run/), its events handed to the caller as velmar_event
// with the transcript's text of each, its end turned into what the call returns, and the
// caller's callbacks called so that nothing they throw passes through the run unnoticed.
// Internal to the library.
#pragma once

#include <velmar/velmar.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

// glibc's forced unwind (pthread_cancel, pthread_exit) carries no C++ object: catching it as
// abi::__forced_unwind& binds a reference to null, which is how it is meant to be caught, and
// which UndefinedBehaviorSanitizer reports all the same. The functions that catch it are left
// out of that one check.
#if defined(__GNUC__)
#define VELMAR_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#else
#define VELMAR_CATCHES_FORCED_UNWIND
#endif

#include <functional>
#include <string>
#include <string_view>

#include "run.hpp"

namespace velmar::c_api {

// Every flag that this build knows; any other bit is refused (fatal_kind::unknown_flags).
inline constexpr unsigned known_flags =
    VELMAR_MARK_UTF8 | VELMAR_UNROLL_PINGPONG | VELMAR_COMMAND_LINE_NAMES | VELMAR_SPLIT_SAMPLES;

// A library run's events, as the body of run_to_end sees them.
class LibraryEvents : public Events {
public:
    // The names the NAMES event gives (the paths as given, the song's derived where none was),
    // told before the run tells its names.
    virtual void given_names(const file_names& names) = 0;
};

// The caller's should_stop, with the context it is asked with: a run asks it between pieces of
// work (each pattern and instrument, through the events; each buffer of the module read, through
// the file layer of run_library), and ends with fatal_kind::cancelled once it answers non-zero.
struct StopQuestion {
    int (*should_stop)(void* context) = nullptr;
    void* context = nullptr;
    // Throws Fatal(fatal_kind::cancelled) when the caller asks the run to stop.
    void ask() const;
};

// Runs `body` with the events of the run, catches what ends it at this edge as the program's
// main does, gives the END event last and returns 0 or the velmar_fatal kind of the end. `flags`
// are the caller's: the progress mark of the events' text, and any bit this build does not
// know ends the run before `body` is called. A thread cancelled inside a callback unwinds
// through; nothing else escapes.
VELMAR_CATCHES_FORCED_UNWIND int run_to_end(velmar_event_fn on_event, void* context, unsigned flags,
                                            const StopQuestion& stop,
                                            const std::function<void(LibraryEvents&)>& body);

// The run's choices that the flags make, with the names taken as a library takes them.
run_choices choices_of(unsigned flags);

// The run of a library call: the names checked by the choices' rules and told to `events`, then
// the run itself, its module read through `files` with `stop` asked before each buffer.
void run_library(const given_names& given, const run_choices& choices, Console& console,
                 LibraryEvents& events, RunFiles& files, const StopQuestion& stop);

// Calls a callback of the caller: a C++ exception out of it becomes Fatal(kind), the failure of
// what the callback does, so that the run ends as any other failure does. The unwinding of a
// thread that is cancelled inside the callback (glibc's forced unwind) must go on: swallowing it
// aborts the process.
template <class Call>
VELMAR_CATCHES_FORCED_UNWIND auto call_caller(fatal_kind kind, Call&& call) -> decltype(call()) {
    try {
        return call();
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        throw Fatal(kind);
    }
}

// A console for the run's own prints (--report), which a library run never asks for: they go
// nowhere.
class NoConsole final : public Console {
public:
    void print(std::string_view) override {}
};

}  // namespace velmar::c_api
