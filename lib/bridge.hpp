// The library's side of a run: the run (run/), its events handed to the caller as velmar_event
// with the transcript's text of each, and its end turned into the program's exit status.
// Internal to the library.
#pragma once

#include <velmar/velmar.h>

#include <functional>
#include <string_view>

#include "run.hpp"

namespace velmar::c_api {

// Runs `body` with the events of the run (the run itself, as the command line makes it), catches
// what ends it at this edge as the program's main does, gives the END event last and returns the
// exit status. `mark` is the progress mark of the events' text. Nothing escapes.
int run_to_end(velmar_event_fn on_event, void* context, std::string_view mark,
               const std::function<void(Events&)>& body) noexcept;

// A console for the run's own prints (help, version, --report), which a library run never asks
// for: they go nowhere.
class NoConsole final : public Console {
public:
    void print(std::string_view) override {}
};

}  // namespace velmar::c_api
