// SPDX-License-Identifier: MIT
/* The public header compiled as C99 with every warning (and, in header_check.cpp, as C++): it
 * must stand alone, declare everything its documentation names and need no C++ to read. */
#include <velmar/velmar.h>

int velmar_header_check(const velmar_event *event);

int velmar_header_check(const velmar_event *event) {
    velmar_stream stream = {sizeof(velmar_stream), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    velmar_options options = {sizeof(velmar_options), 0, 0, 0, 0};
    velmar_module_info info = {sizeof(velmar_module_info), {0}, {0}, 0, 0, 0, 0};
    velmar_event_fn fn = 0;
    int seen = 0;
    (void)fn;
    stream.flags = VELMAR_MARK_UTF8 | VELMAR_UNROLL_PINGPONG | VELMAR_COMMAND_LINE_NAMES;
    options.flags = stream.flags;
    if (!VELMAR_HAS_MEMBER(event, velmar_event, refused_limit)) return -1;
    if (!VELMAR_HAS_MEMBER(&info, velmar_module_info, instrument_count)) return -1;
    switch (event->kind) {
    case VELMAR_EVENT_NAMES: seen = event->source_name != 0; break;
    case VELMAR_EVENT_MODULE: seen = event->module->title[0] != '\0'; break;
    case VELMAR_EVENT_STAGE:
    case VELMAR_EVENT_PROGRESS: seen = event->stage == VELMAR_STAGE_PATTERNS; break;
    case VELMAR_EVENT_WARNING: seen = event->warning == VELMAR_WARNING_ROWS_DROPPED; break;
    case VELMAR_EVENT_FINDING: seen = event->finding->kind == VELMAR_FINDING_FADEOUT; break;
    case VELMAR_EVENT_END: seen = event->fatal == VELMAR_FATAL_UNKNOWN_FLAGS; break;
    }
#if VELMAR_VERSION_NUMBER < 10000
#error "the version number of 1.0.0 is 10000"
#endif
    return seen + (int)stream.flags + (int)options.flags + (int)event->text_length +
           event->system_error;
}
