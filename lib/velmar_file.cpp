// SPDX-License-Identifier: MIT
// The file form: velmar_convert_file and velmar_convert_file_with, the run on the disk with the
// program's own file layer (files/).
#include <velmar/velmar.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "bridge.hpp"
#include "disk_files.hpp"
#include "run.hpp"

namespace {

// Where the file layer prints a report named as standard output ("-", /dev/stdout): the
// process's standard output, as the program prints it. A library run prints nothing else.
class StandardOutput final : public velmar::Console {
public:
    void print(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
};

}  // namespace

extern "C" VELMAR_API int velmar_convert_file_with(const char* xm_path, const char* ntk_path,
                                                   const velmar_options* given,
                                                   velmar_event_fn on_event, void* context) {
    using namespace velmar;
    // The caller's options as far as they go; the members of a later version count as zero.
    velmar_options options;
    std::memset(&options, 0, sizeof options);
    if (given != nullptr) std::memcpy(&options, given, std::min(given->size, sizeof options));

    const c_api::StopQuestion stop{options.should_stop, context};
    return c_api::run_to_end(
        on_event, context, options.flags, stop, [&](c_api::LibraryEvents& events) {
            // A module is always named here: no name is no module, whatever the rules.
            if (xm_path == nullptr) throw Fatal(fatal_kind::no_parameter);
            // The paths as values: a path is always a file name, even one like "-h.xm".
            given_names given_paths;
            given_paths.source = xm_path;
            if (ntk_path != nullptr) given_paths.destination = ntk_path;
            if (options.kept_xm != nullptr) given_paths.kept = options.kept_xm;
            run_choices choices = c_api::choices_of(options.flags);
            choices.report_json = options.report_json != nullptr;
            choices.kept_xm = options.kept_xm != nullptr;
            StandardOutput console;
            // The open of a FIFO (the song, the report, the kept module) waits for its reader:
            // the host is asked meanwhile, and a stop ends the run there as cancelled.
            std::function<bool()> stop_waiting;
            if (options.should_stop != nullptr)
                stop_waiting = [&stop] {
                    stop.ask();
                    return false;
                };
            const std::unique_ptr<RunFiles> files =
                disk_files(console, options.report_json != nullptr ? options.report_json : "", {},
                           std::move(stop_waiting));
            c_api::run_library(given_paths, choices, console, events, *files, stop);
        });
}

extern "C" VELMAR_API int velmar_convert_file(const char* xm_path, const char* ntk_path,
                                              velmar_event_fn on_event, void* context) {
    return velmar_convert_file_with(xm_path, ntk_path, nullptr, on_event, context);
}
