// SPDX-License-Identifier: MIT
/* See library_recorder.h. Plain C99: this is how a C caller uses the library. */
#include "library_recorder.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The buffer keeps room for a terminator that `length` does not count, so `data` is a C string
// after the first append, even one of zero bytes. Capacity starts at 4096 and doubles until length
// + n + 1 fits: 4095 first bytes fit exactly, 5000 take 8192.
static void append(struct recorder_bytes *b, const void *data, size_t n) {
    if (b->length + n + 1 > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : 4096;
        while (b->length + n + 1 > capacity) capacity *= 2;
        // realloc of NULL allocates, so a buffer zeroed by recording_init needs no setup of its
        // own.
        b->data = realloc(b->data, capacity);
        if (b->data == NULL) abort();
        b->capacity = capacity;
    }
    // With n of 0 the caller's pointer may be NULL, which memcpy must not be given.
    if (n) memcpy(b->data + b->length, data, n);
    b->length += n;
    b->data[b->length] = '\0';
}

static void copy_name(char *to, size_t size, const char *from) {
    snprintf(to, size, "%s", from ? from : "(null)");
}

static void fault(struct recording *r, const char *what, const velmar_event *e) {
    // The first fault stays, since one wrong step tends to make the following ones look wrong too.
    if (r->numbering_fault[0] != '\0') return;
    if (e == NULL) {
        snprintf(r->numbering_fault, sizeof r->numbering_fault, "%s", what);
        return;
    }
    // `progress` and `stage_count` have three entries, so a stage above 2 prints zeros instead of
    // indexing past them.
    snprintf(r->numbering_fault, sizeof r->numbering_fault,
             "%s: stage %d, index %u, count %u after %u steps of a stage of %u", what,
             (int)e->stage, e->index, e->count, e->stage <= 2 ? r->progress[e->stage] : 0u,
             e->stage <= 2 ? r->stage_count[e->stage] : 0u);
}

static void on_event(void *context, const velmar_event *e) {
    struct recording *r = context;
    if (e->size < sizeof(velmar_event)) {
        fault(r, "an event smaller than this header's", e);
        return;
    }
    // Tested before the switch raises `ends`: the first END event is not counted here, a second
    // one is.
    if (r->ends) r->events_after_end++;
    if (e->text == NULL || e->text[e->text_length] != '\0')
        fault(r, "text not terminated", e);
    else
        append(&r->text, e->text, e->text_length);
    switch (e->kind) {
    case VELMAR_EVENT_NAMES:
        copy_name(r->source_name, sizeof r->source_name, e->source_name);
        copy_name(r->destination_name, sizeof r->destination_name, e->destination_name);
        break;
    case VELMAR_EVENT_MODULE:
        if (e->module && VELMAR_HAS_MEMBER(e->module, velmar_module, tracker)) {
            // The copied struct still holds the event's string pointers until they are turned to
            // the recording's own arrays below. Because of those inner pointers, a recording
            // copied by value would point into the one it came from.
            r->module = *e->module;
            copy_name(r->title, sizeof r->title, e->module->title);
            copy_name(r->tracker, sizeof r->tracker, e->module->tracker);
            r->module.title = r->title;
            r->module.tracker = r->tracker;
            r->module_text_length = e->text_length;
        }
        break;
    case VELMAR_EVENT_STAGE:
        // The stage is checked first because the later tests use it as an index. A stage announced
        // with count 0 leaves its entry at 0, as if it had not begun.
        if (e->stage != VELMAR_STAGE_PATTERNS && e->stage != VELMAR_STAGE_INSTRUMENTS)
            fault(r, "a stage of no known kind", e);
        else if (r->stage_count[e->stage] || r->progress[e->stage])
            fault(r, "a stage begun twice", e);
        else if (e->stage == VELMAR_STAGE_PATTERNS && r->stage_count[VELMAR_STAGE_INSTRUMENTS])
            fault(r, "the patterns after the instruments", e);
        else
            r->stage_count[e->stage] = e->count;
        break;
    case VELMAR_EVENT_PROGRESS:
        // A step must carry the number of steps already accepted. With a count of 3, indexes 0, 1
        // and 2 pass; a further 3 matches the progress but is not below the count. A faulty step
        // does not advance the progress.
        if (e->stage != VELMAR_STAGE_PATTERNS && e->stage != VELMAR_STAGE_INSTRUMENTS)
            fault(r, "progress of no known stage", e);
        else if (r->stage_count[e->stage] == 0)
            fault(r, "progress before its stage began", e);
        else if (e->count != r->stage_count[e->stage])
            fault(r, "progress with another count than its stage", e);
        else if (e->index != r->progress[e->stage] || e->index >= e->count)
            fault(r, "progress out of order", e);
        else if (e->text_length == 0)
            fault(r, "progress without its mark", e);
        else
            r->progress[e->stage]++;
        break;
    case VELMAR_EVENT_WARNING:
        // The cast turns a negative kind into a large number, so one comparison covers both ends
        // of the array.
        if ((unsigned)e->warning < 8) r->warnings[e->warning]++;
        break;
    case VELMAR_EVENT_FINDING:
        if (e->finding && e->finding->kind_name && e->finding->instrument_name) r->findings++;
        break;
    case VELMAR_EVENT_END:
        r->ends++;
        r->end_status = e->status;
        r->fatal = e->fatal;
        // The same text has already gone into the transcript above; this copy lets a test look at
        // the ending alone.
        append(&r->end_text, e->text, e->text_length);
        copy_name(r->message, sizeof r->message, e->message);
        r->system_error = e->system_error;
        r->refused[0] = e->refused_count;
        r->refused[1] = e->refused_used;
        r->refused[2] = e->refused_limit;
        r->refused_limit_count = e->refused_limit_count;
        // The count is stored in full but only two rows are kept, so readers of the rows must stop
        // at two as well.
        for (size_t i = 0; i < e->refused_limit_count && i < 2; ++i) {
            r->refused_limits[i][0] = (unsigned)e->refused_limits[i].kind;
            r->refused_limits[i][1] = e->refused_limits[i].count;
            r->refused_limits[i][2] = e->refused_limits[i].used;
            r->refused_limits[i][3] = e->refused_limits[i].limit;
        }
        break;
    }
}

// Needed before the first recording: append hands the `data` pointers to realloc, and fault looks
// at `numbering_fault`.
void recording_init(struct recording *r) {
    memset(r, 0, sizeof *r);
    r->end_status = -1;
}

// Ends in the initial state, so the recording can be used again or freed twice.
void recording_free(struct recording *r) {
    free(r->text.data);
    free(r->end_text.data);
    free(r->song.data);
    free(r->json.data);
    recording_init(r);
}

void record_event(void *recording, const velmar_event *event) { on_event(recording, event); }

// Like the other record functions, this does not clear `r`: a second run without recording_free
// would append to the texts and raise `ends` to 2.
void record_file(const char *xm, const char *ntk, struct recording *r) {
    r->status = velmar_convert_file(xm, ntk, on_event, r);
}

void record_file_with(const char *xm, const char *ntk, unsigned flags, const char *report_json,
                      struct recording *r) {
    velmar_options options;
    memset(&options, 0, sizeof options);
    options.size = sizeof options;
    options.flags = flags;
    options.report_json = report_json;
    r->status = velmar_convert_file_with(xm, ntk, &options, on_event, r);
}

void record_memory(const unsigned char *module, size_t size, unsigned flags, struct recording *r) {
    void *song = (void *)1; /* must be set, whatever happens */
    size_t song_size = 1;
    r->status = velmar_convert_memory(module, size, flags, &song, &song_size, on_event, r);
    // append copies the song, so the library's block can be released at the end of this function.
    if (song != NULL)
        append(&r->song, song, song_size);
    else if (song_size != 0)
        fault(r, "no song, but a size", NULL);
    // This form has no commit callback; a success counts as one commit.
    if (r->status == 0) r->commits++;
    velmar_free(song);
}

/* ---- streams ---- */

struct stream_state {
    const unsigned char *module;
    size_t size, at;
    // `stop_wanted` is set by a read, `stop_answered` once should_stop has passed it on. Only
    // reads after the answer count as too late.
    int stop_wanted, stop_answered;
    const struct stream_setup *setup;
    struct recording *r;
};

static ptrdiff_t read_module(void *context, unsigned char *buffer, size_t capacity) {
    struct stream_state *s = context;
    size_t n = s->size - s->at < capacity ? s->size - s->at : capacity;
    if (s->stop_answered) s->r->reads_after_stop++;
    // Compares with the end of the range asked for. With `read_fails_at` 5000 and reads of 4096,
    // the first passes (end 4096) and the second fails (end 8192).
    if (s->setup->read_fails_at >= 0 && (size_t)s->setup->read_fails_at < s->at + capacity)
        return -1;
    memcpy(buffer, s->module + s->at, n);
    s->at += n;
    if (s->setup->stop_at != 0 && s->at >= s->setup->stop_at) s->stop_wanted = 1;
    return (ptrdiff_t)n;
}

static int should_stop(void *context) {
    struct stream_state *s = context;
    s->r->stops_asked++;
    if (s->stop_wanted) s->stop_answered = 1;
    return s->stop_wanted;
}

static int64_t skip_module(void *context, uint64_t count) {
    struct stream_state *s = context;
    // Compared in 64 bits before the cast, so a large count is not cut short where size_t is
    // narrower. Past the module's end the result is less than was asked.
    size_t n = s->size - s->at < count ? s->size - s->at : (size_t)count;
    s->at += n;
    return (int64_t)n;
}

static int create_song(void *context, const char *name, size_t length) {
    struct stream_state *s = context;
    s->r->creates++;
    // A name whose length disagrees is not recorded, and `song_name` stays empty.
    if (strlen(name) == length) copy_name(s->r->song_name, sizeof s->r->song_name, name);
    return s->setup->refuse_create ? 1 : 0;
}

static int write_song(void *context, const unsigned char *data, size_t length) {
    struct stream_state *s = context;
    // A failing write stores nothing of its block: at limit 20000, 16384 bytes held plus 4096 more
    // is refused.
    if (s->setup->write_fails_at >= 0 &&
        s->r->song.length + length >= (size_t)s->setup->write_fails_at)
        return -1;
    append(&s->r->song, data, length);
    return s->setup->write_short ? (int)length - 1 : (int)length;
}

static int commit_song(void *context) {
    struct stream_state *s = context;
    // Counted before the answer, so a refused commit still shows as one.
    s->r->commits++;
    return s->setup->refuse_commit ? 1 : 0;
}

static int take_report(void *context, const char *json, size_t length) {
    struct stream_state *s = context;
    s->r->reports++;
    append(&s->r->json, json, length);
    return s->setup->refuse_report ? 1 : 0;
}

void record_stream(const unsigned char *module, size_t size, const char *name,
                   const struct stream_setup *setup, struct recording *r) {
    struct stream_state state;
    velmar_stream stream;
    state.module = module;
    state.size = size;
    state.at = 0;
    state.stop_wanted = state.stop_answered = 0;
    state.setup = setup;
    state.r = r;
    memset(&stream, 0, sizeof stream);
    // A smaller size from the setup plays a caller with an older, shorter struct, although the
    // members beyond it are filled in below.
    stream.size = setup->stream_size ? setup->stream_size : sizeof stream;
    stream.context = &state;
    stream.name = name;
    stream.song_name = setup->song_name;
    stream.source_size = setup->unknown_size ? VELMAR_SIZE_UNKNOWN : size + setup->declared_extra;
    stream.read = read_module;
    // Without a skip callback, the library has to read the bytes it passes over.
    stream.skip = setup->with_skip ? skip_module : NULL;
    stream.create = create_song;
    stream.write = write_song;
    stream.commit = commit_song;
    stream.report_json = setup->want_json ? take_report : NULL;
    stream.flags = setup->flags;
    stream.should_stop = setup->stop_at != 0 ? should_stop : NULL;
    r->status = velmar_convert_stream(&stream, on_event, r);
}
