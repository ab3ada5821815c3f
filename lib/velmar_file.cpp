// velmar_convert_file: the command line's run on the disk, with the command line's file layer.
#include <velmar/velmar.h>

#include "bridge.hpp"
#include "run.hpp"

extern "C" VELMAR_API int velmar_convert_file(const char* xm_path, const char* ntk_path,
                                              velmar_event_fn on_event, void* context) {
    using namespace velmar;
    return c_api::run_to_end(on_event, context, raw_progress_mark, [&](Events& events) {
        // `velmar -- XM_PATH NTK_PATH`, with the names as values: a path is always a file
        // name, even one like "-h.xm".
        command_line line;
        line.files = {"velmar"};
        if (xm_path != nullptr) line.files.push_back(xm_path);
        if (xm_path != nullptr && ntk_path != nullptr) line.files.push_back(ntk_path);
        c_api::NoConsole console;
        run(line, console, events);
    });
}
