// velmar_convert_file: the run on the disk, with the program's own file layer (files/).
#include <velmar/velmar.h>

#include <memory>

#include "bridge.hpp"
#include "disk_files.hpp"
#include "run.hpp"

extern "C" VELMAR_API int velmar_convert_file(const char* xm_path, const char* ntk_path,
                                              velmar_event_fn on_event, void* context) {
    using namespace velmar;
    return c_api::run_to_end(on_event, context, raw_progress_mark, [&](Events& events) {
        // As `velmar -- XM_PATH NTK_PATH`, with the names as values: a path is always a file
        // name, even one like "-h.xm". A song's name counts only beside a module's.
        given_names given;
        if (xm_path != nullptr) given.source = xm_path;
        if (xm_path != nullptr && ntk_path != nullptr) given.destination = ntk_path;
        c_api::NoConsole console;
        const std::unique_ptr<RunFiles> files = disk_files(console);
        run(given, run_choices{}, console, events, *files);
    });
}
