// SPDX-License-Identifier: MIT
/* The library tests' C side: conversions through libvelmar's C interface, as a C program makes
 * them, with every event recorded and checked for its order. The test driver (library_test.cpp)
 * compares the recordings with the command line. */
#ifndef VELMAR_LIBRARY_RECORDER_H
#define VELMAR_LIBRARY_RECORDER_H

#include <stddef.h>
#include <stdint.h>

#include <velmar/velmar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One growing byte buffer. */
struct recorder_bytes {
    char *data;
    size_t length, capacity;
};

/* Everything one conversion told. */
struct recording {
    int status;                 /* what the call returned */
    struct recorder_bytes text; /* the texts of all events, in order: the transcript */
    struct recorder_bytes end_text;
    int end_status; /* -1 until the END event */
    velmar_fatal fatal;
    unsigned ends; /* END events; exactly one is right */
    unsigned events_after_end;
    char source_name[512], destination_name[512];
    unsigned stage_count[3]; /* by stage: the count of its STAGE event */
    unsigned progress[3];    /* by stage: its PROGRESS events */
    /* The first fault of the progress numbering ("" when there was none): a step outside its
     * stage, out of order, or with another count than its stage gave. */
    char numbering_fault[160];
    unsigned warnings[8]; /* by kind */
    unsigned findings;
    velmar_module module; /* the MODULE event's header (size 0: none came); its
                             `title` and `tracker` point into the two below */
    char title[64], tracker[64];
    size_t module_text_length; /* the MODULE event's text */
    char message[160];         /* the END event's one-line message */
    int system_error;          /* the END event's */
    unsigned refused[3];       /* the END event's refused_count, refused_used, refused_limit */
    /* The END event's refused_limits: kind, count, used, limit of the first two */
    size_t refused_limit_count;
    unsigned refused_limits[2][4];
    /* The stream form: the song as written, whether it was created and committed, its name,
     * and the report's JSON. */
    struct recorder_bytes song, json;
    unsigned creates, commits, reports;
    char song_name[512];
    /* The stream's should_stop: how often it was asked, and the reads of the module that came
     * after it answered that the run is to stop. */
    unsigned stops_asked, reads_after_stop;
};

/* How a stream conversion behaves: its flags, and the faults its callbacks show. */
struct stream_setup {
    unsigned flags;
    size_t stream_size;  /* the `size` member given; 0: sizeof(velmar_stream) */
    int with_skip;       /* give a skip callback */
    int want_json;       /* give a report_json callback */
    long read_fails_at;  /* the read that covers this offset fails; -1: none */
    long write_fails_at; /* the write that reaches this many bytes fails; -1: none */
    int refuse_create, refuse_commit, refuse_report;
    const char *song_name; /* NULL: derived */
    /* Faults of a callback that answers wrongly rather than failing: */
    int write_short;         /* write takes one byte less than it is given */
    uint64_t declared_extra; /* source_size given as this much more than the module's */
    /* The host's cancel: once the read has delivered this many bytes of the module, a flag is
     * set that the stream's should_stop reads (0: no should_stop). */
    size_t stop_at;
    int unknown_size; /* source_size given as VELMAR_SIZE_UNKNOWN */
};

void recording_init(struct recording *r);
void recording_free(struct recording *r);

/* velmar_convert_file(xm, ntk) into `r`. */
void record_file(const char *xm, const char *ntk, struct recording *r);
/* velmar_convert_file_with(xm, ntk) with these options into `r`. */
void record_file_with(const char *xm, const char *ntk, unsigned flags, const char *report_json,
                      struct recording *r);
/* velmar_convert_memory over the `size` bytes at `module` into `r` (the song into r->song). */
void record_memory(const unsigned char *module, size_t size, unsigned flags, struct recording *r);
/* The recorder's event callback, for callers that make their own calls. */
void record_event(void *recording, const velmar_event *event);
/* velmar_convert_stream over the `size` bytes at `module`, under `name`, into `r`. */
void record_stream(const unsigned char *module, size_t size, const char *name,
                   const struct stream_setup *setup, struct recording *r);

#ifdef __cplusplus
}
#endif

#endif
