/* libvelmar: converts XM modules into NTK song files.
 *
 * The library runs the very conversion of the `velmar` program and tells its caller what happens
 * as it happens, through events: the names, the module as read, each pattern and instrument as it
 * is converted, the warnings, what the song does not hold, and the end. Each event also carries
 * the text the program prints for it, so that the whole console transcript of a run is the
 * concatenation of the events' texts, byte for byte.
 *
 * Two entry points: velmar_convert_file works on files, exactly as the command line does;
 * velmar_convert_stream pulls the module through a read callback and pushes the song through a
 * write callback, for callers that have no files.
 *
 * Usable from C (C99 and later) and C++. Every struct begins with its size in bytes, so that a
 * later version can add members at the end without breaking callers built against this one:
 * the library fills `size` with the size it knows, and a caller reads a member only when
 * VELMAR_HAS_MEMBER says that the struct holds it. Structs the caller passes in are read only as
 * far as their `size` member says; members beyond it count as zero.
 *
 * Link with `pkg-config --cflags --libs velmar`, or in CMake with find_package(velmar) and the
 * target velmar::velmar.
 */
#ifndef VELMAR_VELMAR_H
#define VELMAR_VELMAR_H

#include <stddef.h>
#include <stdint.h>

/* VELMAR_API marks the functions of the library; every other symbol of it is hidden. On Windows,
 * a program that links the DLL may define VELMAR_DLL to import them directly (the CMake target
 * velmar::velmar does); without it they are reached through the import library all the same. */
#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(VELMAR_BUILDING_DLL)
#    define VELMAR_API __declspec(dllexport)
#  elif defined(VELMAR_DLL)
#    define VELMAR_API __declspec(dllimport)
#  else
#    define VELMAR_API
#  endif
#elif defined(__GNUC__)
#  define VELMAR_API __attribute__((visibility("default")))
#else
#  define VELMAR_API
#endif

/* Whether the struct at `pointer` (of type `type`, with its size in its `size` member) holds
 * `member`: read a member only when this is true. */
#define VELMAR_HAS_MEMBER(pointer, type, member) \
    ((pointer)->size >= offsetof(type, member) + sizeof(((type *)0)->member))

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, the same as `velmar --version` names after "Velmar v": "0.08". */
VELMAR_API const char *velmar_version(void);

/* ---- events ---- */

/* What an event reports, in the order in which a run reports them. A later version may add
 * kinds: a caller ignores the kinds it does not know. */
typedef enum velmar_event_kind {
    /* The names of the run, once the parameters have passed their checks: `source_name` and
     * `destination_name` as the banner shows them; `text`: the banner. */
    VELMAR_EVENT_NAMES = 1,
    /* The module header as read, once the module has passed every check and the song has been
     * created: `module`; `text`: the module report (a dash line, then the lines from
     * "Song title:" to "BPM:"). */
    VELMAR_EVENT_MODULE = 2,
    /* A stage begins: `stage` and the `count` of its items (patterns or instruments; at most 128
     * instruments are taken up); `text`: the stage's label, for the patterns after the dash line
     * that closes the module report. */
    VELMAR_EVENT_STAGE = 3,
    /* A stage takes up one item: `stage`, `index` (from 0) and `count`; `text`: one progress
     * mark. A damaged module can end the run, or the stage, before its last item. */
    VELMAR_EVENT_PROGRESS = 4,
    /* A warning: `warning`; `text`: the warning's line as printed. */
    VELMAR_EVENT_WARNING = 5,
    /* Something of the module that the song does not hold: `finding`, with the report's words
     * for it. The console shows nothing for it: `text` is empty. */
    VELMAR_EVENT_FINDING = 6,
    /* The end of the run, always the last event: `status` and, when it is 1, `fatal`; `text`:
     * the closing lines of a success, or the exact message of the fatal condition (which may be
     * empty). */
    VELMAR_EVENT_END = 7
} velmar_event_kind;

/* The two stages that report progress. */
typedef enum velmar_stage {
    VELMAR_STAGE_PATTERNS = 1,
    VELMAR_STAGE_INSTRUMENTS = 2
} velmar_stage;

/* The warnings. A song is still written after any of them. Later versions may add kinds. */
typedef enum velmar_warning {
    VELMAR_WARNING_NONE = 0,
    /* A pattern has rows beyond the 128 that an NTK pattern holds: they are dropped. */
    VELMAR_WARNING_ROWS_DROPPED = 1,
    /* A sample is longer than an NTK sample slot holds. */
    VELMAR_WARNING_SAMPLE_LENGTH = 2,
    /* The module has more than the 128 instruments that an NTK song holds. */
    VELMAR_WARNING_INSTRUMENTS_DROPPED = 3,
    /* The module ends early; what is missing is written as silence or empty instruments. */
    VELMAR_WARNING_SOURCE_TRUNCATED = 4,
    /* A ping-pong loop asked to be unrolled (VELMAR_UNROLL_PINGPONG) is too long for it: it is
     * kept as a forward loop. */
    VELMAR_WARNING_UNROLL_TOO_LONG = 5
} velmar_warning;

/* Why a run failed. Each has its own message (the END event's `text`). Later versions may add
 * kinds. */
typedef enum velmar_fatal {
    VELMAR_FATAL_NONE = 0,
    VELMAR_FATAL_NO_PARAMETER = 1,          /* no module named */
    VELMAR_FATAL_SOURCE_EXTENSION = 2,      /* the module's name does not end in .xm */
    VELMAR_FATAL_DESTINATION_EXTENSION = 3, /* the song's name does not end in .ntk */
    VELMAR_FATAL_TOO_MANY_PARAMETERS = 4,   /* (the command line's; its message is empty) */
    VELMAR_FATAL_OPEN_SOURCE = 5,           /* the module cannot be opened */
    VELMAR_FATAL_NOT_XM = 6,                /* the module is no XM module */
    VELMAR_FATAL_TOO_MANY_TRACKS = 7,       /* more than 16 channels */
    VELMAR_FATAL_TOO_MANY_PATTERNS = 8,     /* more than 128 patterns */
    VELMAR_FATAL_OGG_SAMPLE = 9,            /* Ogg-compressed samples */
    VELMAR_FATAL_OPEN_DESTINATION = 10,     /* the song cannot be created */
    VELMAR_FATAL_WRITE_DESTINATION = 11,    /* the song cannot be written or completed */
    VELMAR_FATAL_SOURCE_TRUNCATED = 12,     /* the module ends before its patterns do */
    VELMAR_FATAL_READ_SOURCE = 13,          /* the module cannot be read */
    VELMAR_FATAL_OUT_OF_MEMORY = 14,        /* not enough memory */
    VELMAR_FATAL_WRITE_REPORT = 15,         /* the report cannot be handed over */
    VELMAR_FATAL_SAME_FILE = 16,            /* the song's name leads to the module's file */
    VELMAR_FATAL_OTHER = 255                /* a kind this version does not name */
} velmar_fatal;

/* What the song does not hold, one kind each; the figures say how much. Later versions may add
 * kinds. */
typedef enum velmar_finding_kind {
    VELMAR_FINDING_RESTART_POSITION = 1,       /* figures[0]: the restart position */
    VELMAR_FINDING_AMIGA_FREQUENCY_TABLE = 2,  /* the module uses the Amiga frequency table */
    VELMAR_FINDING_ROWS_BEYOND_128 = 3,        /* figures: the pattern (from 0), its rows */
    VELMAR_FINDING_INSTRUMENTS_BEYOND_128 = 4, /* figures[0]: instruments dropped */
    VELMAR_FINDING_DROPPED_INSTRUMENTS = 5,    /* figures: the first (from 1), how many */
    VELMAR_FINDING_EXTRA_SAMPLES = 6,          /* figures: samples after the first, with data */
    VELMAR_FINDING_NOTE_MAP = 7,               /* figures[0]: notes mapped to other samples */
    VELMAR_FINDING_VOLUME_ENVELOPE = 8,        /* figures[0]: its points */
    VELMAR_FINDING_PANNING_ENVELOPE = 9,       /* figures[0]: its points */
    VELMAR_FINDING_AUTO_VIBRATO = 10,          /* figures: depth, rate */
    VELMAR_FINDING_FADEOUT = 11,               /* figures[0]: the fade-out */
    VELMAR_FINDING_PINGPONG_LOOP = 12,         /* made a forward loop */
    VELMAR_FINDING_SAMPLE_PANNING = 13,        /* figures[0]: the first sample's panning */
    VELMAR_FINDING_STEREO_SAMPLE = 14,         /* mixed down to mono */
    VELMAR_FINDING_TRUNCATED_SAMPLE = 15       /* figures[0]: frames written as silence */
} velmar_finding_kind;

/* One finding (VELMAR_EVENT_FINDING). */
typedef struct velmar_finding {
    size_t size;                 /* sizeof(velmar_finding) as the library knows it */
    velmar_finding_kind kind;
    const char *kind_name;       /* the kind as the report's JSON names it, e.g. "fadeout" */
    unsigned instrument;         /* 1 to 128; 0 for a finding of the whole module */
    /* The instrument's name in UTF-8 (decoded from code page 437, as the report shows it);
     * "" for a finding of the module. */
    const char *instrument_name;
    uint32_t figures[2];         /* as listed with the kinds; unused figures are 0 */
    /* The report's words for it, in UTF-8: the start of its line ("Module: ", or
     * "Instrument 3 \"Lead\": " with the name) and the finding itself ("fade-out 512"). The
     * text report joins the findings of one instrument on one line, separated by ", ". */
    const char *label;
    const char *description;
} velmar_finding;

/* The module header as read (VELMAR_EVENT_MODULE): the fields of the XM file, as stored. */
typedef struct velmar_module {
    size_t size;                     /* sizeof(velmar_module) as the library knows it */
    unsigned char song_title[20];    /* as stored: code page 437, padded, not terminated */
    unsigned char tracker_name[20];  /* as stored, likewise */
    uint16_t version;                /* of the XM format, e.g. 0x0104 */
    uint32_t header_size;
    uint16_t song_length;            /* entries of the order table in use */
    uint16_t restart_position;
    uint16_t channel_count;          /* the song's tracks, at most 16 */
    uint16_t pattern_count;          /* at most 128 */
    uint16_t instrument_count;
    uint16_t flags;                  /* bit 0: the linear frequency table (else Amiga) */
    uint16_t default_speed;
    uint16_t default_bpm;
    unsigned char order_table[256];
} velmar_module;

/* One event. Valid only during the call of the event function: copy what is needed later. */
typedef struct velmar_event {
    size_t size;              /* sizeof(velmar_event) as the library knows it */
    velmar_event_kind kind;
    /* The transcript bytes of this event, as `velmar` writes them to a pipe or a file (the
     * progress mark is the byte 0xFE unless VELMAR_MARK_UTF8 asks for U+25A0), followed by a
     * terminating zero that `text_length` does not count. Never NULL; often empty. */
    const char *text;
    size_t text_length;
    /* NAMES: the module's and the song's names as the banner shows them. NULL otherwise. */
    const char *source_name;
    const char *destination_name;
    /* MODULE: the module header. NULL otherwise. */
    const velmar_module *module;
    /* STAGE and PROGRESS: the stage, the item's number from 0 (PROGRESS), the stage's items. */
    velmar_stage stage;
    unsigned index;
    unsigned count;
    /* WARNING: which one. */
    velmar_warning warning;
    /* FINDING: the finding. NULL otherwise. */
    const velmar_finding *finding;
    /* END: the exit status of the command line, 0 when the song is complete and in place, 1
     * when the run failed (with no song, except for VELMAR_FATAL_WRITE_REPORT, which comes after
     * it); and, for 1, why. */
    int status;
    velmar_fatal fatal;
} velmar_event;

/* Receives each event of a run, with the context given to the run. It must return normally
 * (not throw, not longjmp out of the library). */
typedef void (*velmar_event_fn)(void *context, const velmar_event *event);

/* ---- files ---- */

/* Converts the XM module `xm_path` into the NTK song `ntk_path` as `velmar XM_PATH NTK_PATH`
 * does: the same checks and messages, the same bytes, the same file rules (the song is written
 * to a file of its own in its folder and put in place under its name only when complete, so
 * that an existing song is untouched by a failed run and no part of a song survives one). `ntk_path` NULL: the
 * song goes next to the module, named as `velmar XM_PATH` names it. `xm_path` NULL: no module,
 * as `velmar` alone. The paths are file names, never options.
 *
 * Calls on_event(context, event) for each event, the END event last; `on_event` may be NULL.
 * Returns the command line's exit status, 0 or 1.
 *
 * Where the file system makes that file under a name, the signals that would end the process
 * remove it first while it exists, as in the program; the previous handlers are restored
 * after. A caller that
 * writes to pipes or is under a file-size limit ignores SIGPIPE and SIGXFSZ itself, as the
 * program does, so that a failed write ends the run with its message. Not to be called from two
 * threads at once. */
VELMAR_API int velmar_convert_file(const char *xm_path, const char *ntk_path,
                                   velmar_event_fn on_event, void *context);

/* ---- streams ---- */

/* Options of velmar_convert_stream, or-ed together in velmar_stream.flags. */
enum {
    /* The progress mark in the events' text as U+25A0 in UTF-8 instead of the byte 0xFE. */
    VELMAR_MARK_UTF8 = 1u << 0,
    /* Ping-pong loops unrolled into forward loops that sound the same, as `velmar
     * --unroll-pingpong` does (the samples grow by their loops). */
    VELMAR_UNROLL_PINGPONG = 1u << 1
};

/* A module pulled through callbacks and a song pushed through callbacks. Every callback gets
 * `context` first. Fill it with zeros, set `size` to sizeof(velmar_stream), then the members. */
typedef struct velmar_stream {
    size_t size;      /* sizeof(velmar_stream) as the caller knows it */
    void *context;    /* handed to every callback below */
    /* The module's name as typed: it must end in .xm, in any case, like a module on the command
     * line; the banner shows it and the song's name is derived from it. NULL: no module, as
     * `velmar` alone. */
    const char *name;
    /* The song's name (it must end in .ntk), or NULL for the name `velmar NAME` would give. */
    const char *song_name;
    /* The module's size in bytes. */
    uint64_t source_size;
    /* Copies up to `capacity` next bytes of the module into `buffer` (required). Returns how many
     * (fewer only at the end), 0 at the end, -1 when the module cannot be read. */
    ptrdiff_t (*read)(void *context, unsigned char *buffer, size_t capacity);
    /* Passes over `count` bytes of the module; returns how many (fewer only at the end), or -1
     * on an error. NULL: the library reads them and drops them. */
    int64_t (*skip)(void *context, uint64_t count);
    /* The song is about to be written, under its name (the `length` bytes at `song_name`, also
     * zero-terminated); called once the module has passed every check. Returns 0, or non-zero
     * when the song cannot be created. NULL: nothing to do. */
    int (*create)(void *context, const char *song_name, size_t length);
    /* Appends `length` bytes to the song (required). Returns 0, or -1 when there is no room. */
    int (*write)(void *context, const unsigned char *data, size_t length);
    /* The song is complete: every byte has been written. Returns 0, or non-zero when it cannot be
     * kept. NULL: nothing to do. Without this call the song is incomplete and must be dropped. */
    int (*commit)(void *context);
    /* The report of what the song does not hold, as the JSON of `velmar --report-json`, in UTF-8
     * (`length` bytes, also zero-terminated), once the song is committed and before the END
     * event; for a module refused for its tracks or patterns, its "refused" figures, before the
     * END event. Returns 0, or non-zero when it cannot be kept: the run then fails with
     * VELMAR_FATAL_WRITE_REPORT, the song staying in place, and the END event's text is the
     * closing lines of the conversion followed by the message. NULL: no report is made. */
    int (*report_json)(void *context, const char *json, size_t length);
    /* VELMAR_MARK_UTF8 and VELMAR_UNROLL_PINGPONG, or 0. */
    unsigned flags;
} velmar_stream;

/* Converts the module of `stream` as velmar_convert_file converts a file: the same checks,
 * messages, events and bytes. Calls on_event(context, event) for each event, the END event last;
 * `on_event` may be NULL. Returns 0 or 1 as the command line would, or -1 without any event when
 * `stream` is NULL, its `size` is 0 or it lacks `read` or `write`. Calls from several
 * threads at once are fine, each with its own stream. */
VELMAR_API int velmar_convert_stream(const velmar_stream *stream, velmar_event_fn on_event,
                                     void *context);

#ifdef __cplusplus
}
#endif

#endif /* VELMAR_VELMAR_H */
