// SPDX-License-Identifier: MIT
/* Converts every XM module named on the command line into an NTK song beside it, through
 * libvelmar, and prints one line per module: how far it got, and how it ended.
 *
 *   cc convert_all.c $(pkg-config --cflags --libs velmar) -o convert_all
 *   ./convert_all song.xm other.xm
 */
#include <stdio.h>

#include <velmar/velmar.h>

/* What the events of one conversion tell. */
struct progress {
    unsigned patterns, instruments, warnings;
};

static void on_event(void *context, const velmar_event *event) {
    struct progress *p = context;
    if (event->kind == VELMAR_EVENT_PROGRESS && event->stage == VELMAR_STAGE_PATTERNS)
        p->patterns = event->index + 1;
    else if (event->kind == VELMAR_EVENT_PROGRESS && event->stage == VELMAR_STAGE_INSTRUMENTS)
        p->instruments = event->index + 1;
    else if (event->kind == VELMAR_EVENT_WARNING)
        p->warnings++;
}

int main(int argc, char **argv) {
    int i, failed = 0;
    if (argc < 2) {
        fprintf(stderr, "usage: %s SONG.xm...  (libvelmar %s)\n", argv[0], velmar_version());
        return 2;
    }
    for (i = 1; i < argc; i++) {
        struct progress p = {0, 0, 0};
        /* 0, or why it failed: its message is one line. */
        int kind = velmar_convert_file(argv[i], NULL, on_event, &p);
        if (kind == 0)
            printf("%s: %u patterns, %u instruments, %u warnings: converted\n", argv[i], p.patterns,
                   p.instruments, p.warnings);
        else
            printf("%s: %u patterns, %u instruments: failed: %s\n", argv[i], p.patterns,
                   p.instruments, velmar_fatal_message(kind));
        failed |= kind != 0;
    }
    return failed;
}
