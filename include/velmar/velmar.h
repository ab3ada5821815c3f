// SPDX-License-Identifier: MIT
/* libvelmar: converts XM modules into NTK song files.
 *
 * The library runs the very conversion of the `velmar` program and tells its caller what happens
 * as it happens, through events: the names, the module as read, each pattern and instrument as it
 * is converted, the warnings, what the song does not hold, and the end. Each event also carries
 * the text the program prints for it, so that the whole console transcript of a run is the
 * concatenation of the events' texts, byte for byte.
 *
 * The entry points:
 *   velmar_convert_memory   a module in memory into a song in memory (velmar_convert_memory_with:
 *                           with options and the report);
 *   velmar_convert_file     a module file into a song file (velmar_convert_file_with: with
 *                           options), written as safely as the program writes it;
 *   velmar_convert_stream   a module pulled through a read callback into a song pushed through a
 *                           write callback, for callers that have neither;
 *   velmar_probe            whether the first bytes of a file are a module Velmar converts, and
 *                           its title and counts, without converting;
 *   velmar_fatal_message    the message of a failure, as one line;
 *   velmar_version, velmar_version_number   the library's version.
 *
 * A module in memory, as the shortest program converts it:
 *
 *     void *song;
 *     size_t song_size;
 *     int kind = velmar_convert_memory(xm, xm_size, 0, &song, &song_size, NULL, NULL);
 *     if (kind != 0) {
 *         fprintf(stderr, "%s\n", velmar_fatal_message(kind));
 *     } else {
 *         fwrite(song, 1, song_size, out);
 *         velmar_free(song);
 *     }
 *
 * Every conversion returns 0 when the song is complete, or else the velmar_fatal kind of its
 * failure (never 0), the same that its END event gives (and -1, without any event, for
 * arguments it cannot use: a NULL where it needs a pointer). None touches anything of the process
 * beyond the files, memory and callbacks of its own call (no signal handler or console control
 * handler, signal mask, locale, environment, working directory or standard stream, except
 * standard output where a report is asked to go there), so conversions may run on any number of
 * threads at once, each with its own arguments.
 *
 * Usable from C (C99 and later) and C++. Every struct (but velmar_refused_limit, an entry of an
 * array) begins with its size in bytes, so that a later version can add members at the end
 * without breaking callers built against this one:
 * the library fills `size` with the size it knows, and a caller reads a member only when
 * VELMAR_HAS_MEMBER says that the struct holds it. Structs the caller passes in are read only as
 * far as their `size` member says; members beyond it count as zero. Structs the caller passes
 * to be filled (velmar_module_info) are written only as far as their `size` says.
 *
 * Compatibility: this is version 1 of the library's interface, kept from now on. Within
 * version 1 (the shared library libvelmar.so.1, the functions of 1.0 under the symbol version
 * VELMAR_1 and those added in 1.1 under VELMAR_1.1, the CMake package's versions 1.x), no
 * function is removed or changes its
 * meaning, no member of a struct moves, and no number of an enum or a flag changes or is
 * reused: later versions only add functions, members at the end of structs, kinds at the end
 * of enums and flags on bits that are free. A caller ignores the kinds it does not know; a
 * library that is older than its caller refuses a flag it does not know with
 * VELMAR_FATAL_UNKNOWN_FLAGS. VELMAR_VERSION_NUMBER is the version of the header a caller was
 * built with, velmar_version_number() that of the library it runs with.
 *
 * Link with `pkg-config --cflags --libs velmar`, or in CMake with find_package(velmar 1.1) (1.0
 * for a caller that uses nothing added since) and the target velmar::velmar (velmar::velmar_static
 * for the static library).
 */
#ifndef VELMAR_VELMAR_H
#define VELMAR_VELMAR_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header, and of the library built from it: MAJOR.MINOR.PATCH. It is the
 * library's own, apart from the version of the `velmar` program that `velmar --version` names.
 * The number is MAJOR * 10000 + MINOR * 100 + PATCH, for comparisons in the preprocessor:
 * #if VELMAR_VERSION_NUMBER >= 10100 ... */
#define VELMAR_VERSION_MAJOR 1
#define VELMAR_VERSION_MINOR 1
#define VELMAR_VERSION_PATCH 0
#define VELMAR_VERSION_NUMBER \
    (VELMAR_VERSION_MAJOR * 10000 + VELMAR_VERSION_MINOR * 100 + VELMAR_VERSION_PATCH)
#define VELMAR_VERSION_STRING "1.1.0"

/* VELMAR_API marks the functions of the library; every other symbol of it is hidden. On Windows,
 * a program that links the DLL may define VELMAR_DLL to import them directly (the CMake target
 * velmar::velmar does); without it they are reached through the import library all the same. */
#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(VELMAR_BUILDING_DLL)
#define VELMAR_API __declspec(dllexport)
#elif defined(VELMAR_DLL)
#define VELMAR_API __declspec(dllimport)
#else
#define VELMAR_API
#endif
#elif defined(__GNUC__)
#define VELMAR_API __attribute__((visibility("default")))
#else
#define VELMAR_API
#endif

/* Whether the struct at `pointer` (of type `type`, with its size in its `size` member) holds
 * `member`: read a member only when this is true.
 *
 *     if (VELMAR_HAS_MEMBER(event, velmar_event, message)) puts(event->message);
 */
#ifdef __cplusplus
#define VELMAR_MEMBER_SIZE_(type, member) sizeof(type::member)
#else
#define VELMAR_MEMBER_SIZE_(type, member) sizeof(((type *)0)->member)
#endif
#define VELMAR_HAS_MEMBER(pointer, type, member) \
    ((pointer)->size >= offsetof(type, member) + VELMAR_MEMBER_SIZE_(type, member))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- versions ---- */

/* The library's version as text, "1.0.0": VELMAR_VERSION_STRING of the header it was built
 * from. Static: valid for ever.
 *
 *     printf("libvelmar %s\n", velmar_version());
 */
VELMAR_API const char *velmar_version(void);

/* The library's version as a number, VELMAR_VERSION_NUMBER of the header it was built from:
 * 10000 for 1.0.0.
 *
 *     if (velmar_version_number() / 10000 != VELMAR_VERSION_MAJOR) abort();
 */
VELMAR_API unsigned velmar_version_number(void);

/* ---- failures ---- */

/* Why a run failed: what a conversion returns, and the END event's `fatal`. Each has its own
 * message (velmar_fatal_message). Later versions may add kinds at the end. */
typedef enum velmar_fatal {
    VELMAR_FATAL_NONE = 0,
    VELMAR_FATAL_NO_PARAMETER = 1,            /* no module named */
    VELMAR_FATAL_SOURCE_EXTENSION = 2,        /* the module's name does not end in .xm (*) */
    VELMAR_FATAL_DESTINATION_EXTENSION = 3,   /* the song's name does not end in .ntk (*) */
    VELMAR_FATAL_TOO_MANY_PARAMETERS = 4,     /* (the command line's own; no message) */
    VELMAR_FATAL_OPEN_SOURCE = 5,             /* the module cannot be opened */
    VELMAR_FATAL_NOT_XM = 6,                  /* the module is no XM module */
    VELMAR_FATAL_TOO_MANY_TRACKS = 7,         /* more than 16 channels */
    VELMAR_FATAL_TOO_MANY_PATTERNS = 8,       /* more than 128 patterns */
    VELMAR_FATAL_OGG_SAMPLE = 9,              /* Ogg-compressed samples */
    VELMAR_FATAL_OPEN_DESTINATION = 10,       /* the song cannot be created */
    VELMAR_FATAL_WRITE_DESTINATION = 11,      /* the song cannot be written or completed */
    VELMAR_FATAL_SOURCE_TRUNCATED = 12,       /* the module ends before its patterns do */
    VELMAR_FATAL_READ_SOURCE = 13,            /* the module cannot be read, or ends before the
                                                 size its stream declared */
    VELMAR_FATAL_OUT_OF_MEMORY = 14,          /* not enough memory */
    VELMAR_FATAL_WRITE_REPORT = 15,           /* the report cannot be handed over */
    VELMAR_FATAL_SAME_FILE = 16,              /* the song's name leads to the module's file */
    VELMAR_FATAL_REPORT_JSON_NEEDS_FILE = 17, /* (the command line's own) */
    VELMAR_FATAL_UNKNOWN_OPTION = 18,         /* (the command line's own) */
    VELMAR_FATAL_UNKNOWN_FLAGS = 19,          /* a flag that this library does not know: it is
                                                 older than the header its caller was built with */
    VELMAR_FATAL_CALLBACK = 20,               /* the event callback threw a C++ exception */
    VELMAR_FATAL_CANCELLED = 21,              /* should_stop asked the run to stop (since 1.1) */
    VELMAR_FATAL_PROBE_NEEDS_MORE = 22,       /* velmar_probe: the head is sound as far as it goes
                                                 but shorter than VELMAR_PROBE_BYTES (since 1.1) */
    VELMAR_FATAL_WRITE_KEPT = 23,             /* the kept module cannot be written (kept_xm,
                                                 kept_xm_write), or cannot hold the song
                                                 (since 1.1) */
    VELMAR_FATAL_KEPT_EXTENSION = 24,         /* the kept module's name does not end in .xm (*)
                                                 (since 1.1) */
    VELMAR_FATAL_KEPT_XM_NEEDS_FILE = 25,     /* (the command line's own; since 1.1) */
    VELMAR_FATAL_KEPT_WITH_EACH = 26,         /* (the command line's own; since 1.1) */
    VELMAR_FATAL_OTHER = 255                  /* (not given since version 1) */
} velmar_fatal;
/* (*) Only with VELMAR_COMMAND_LINE_NAMES: library calls take any names. */

/* The message of the failure `kind`, as one line in UTF-8 without a line break, as the program
 * prints it: "Sorry, NTK supports max. 16 tracks.". -1, what a call returns for arguments it
 * cannot use, has "The call was given arguments it cannot use." (since 1.1). "" for
 * VELMAR_FATAL_NONE, for VELMAR_FATAL_TOO_MANY_PARAMETERS (which prints nothing) and for a
 * number that is no kind.
 * Never NULL; static: valid for ever.
 *
 *     int kind = velmar_convert_file("song.xm", NULL, NULL, NULL);
 *     if (kind != 0) fprintf(stderr, "song.xm: %s\n", velmar_fatal_message(kind));
 */
VELMAR_API const char *velmar_fatal_message(int kind);

/* ---- events ---- */

/* What an event reports, in the order in which a run reports them. A later version may add
 * kinds: a caller ignores the kinds it does not know. */
typedef enum velmar_event_kind {
    /* The names of the run, once they have passed their checks: `source_name` and
     * `destination_name` as given (the song's as derived where none was given); `text`: the
     * banner, which shows them with their endings upper-cased, as the program does. */
    VELMAR_EVENT_NAMES = 1,
    /* The module header as read: `module`. Given once the module has passed every check and the
     * song has been created, with `text` the module report (a dash line, then the lines from
     * "Song title:" to "BPM:"); and for a module refused for its channels or its patterns,
     * before the END event, with an empty `text` (the program prints no report for it). */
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
    /* The end of the run, always the last event, given exactly once: `status`, `fatal`,
     * `message` and `system_error`; `text`: the closing lines of a success, or the exact
     * message of the fatal condition as the program frames it (which may be empty). */
    VELMAR_EVENT_END = 7
} velmar_event_kind;

/* The two stages that report progress. */
typedef enum velmar_stage { VELMAR_STAGE_PATTERNS = 1, VELMAR_STAGE_INSTRUMENTS = 2 } velmar_stage;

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
    VELMAR_FINDING_TRUNCATED_SAMPLE = 15,      /* figures[0]: frames written as silence */
    /* The instrument's first sample is empty and its notes play others: the song keeps the one
     * they play most. figures: that sample (from 0), the notes that play it. (Since 1.1.) */
    VELMAR_FINDING_EMPTY_FIRST_SAMPLE = 16,
    /* VELMAR_SPLIT_SAMPLES: samples left out past the 128 instruments. figures: the samples, the
     * notes that play them. (Since 1.1.) */
    VELMAR_FINDING_SAMPLES_BEYOND_128 = 17,
    /* VELMAR_SPLIT_SAMPLES: figures: notes without an instrument number left as they are, notes
     * given the number of their sample's instrument. (Since 1.1.) */
    VELMAR_FINDING_SPLIT_NOTES = 18
} velmar_finding_kind;

/* One finding (VELMAR_EVENT_FINDING). Its strings are UTF-8 and valid during the event call. */
typedef struct velmar_finding {
    size_t size; /* sizeof(velmar_finding) as the library knows it */
    velmar_finding_kind kind;
    const char *kind_name; /* the kind as the report's JSON names it, e.g. "fadeout" */
    unsigned instrument;   /* 1 to 128; 0 for a finding of the whole module */
    /* The instrument's name (decoded from code page 437, as the report shows it); "" for a
     * finding of the module. */
    const char *instrument_name;
    uint32_t figures[2]; /* as listed with the kinds; unused figures are 0 */
    /* The report's words for it: the start of its line ("Module: ", or "Instrument 3 \"Lead\": "
     * with the name) and the finding itself ("fade-out 512"). The text report joins the
     * findings of one instrument on one line, separated by ", ". */
    const char *label;
    const char *description;
} velmar_finding;

/* One limit of the song that a refused module passes (the END event's refused_limits). An entry
 * of an array, it has no `size`: it keeps these members for ever, and a later version that needs
 * more gives them in an array of its own. (Since 1.1.) */
typedef struct velmar_refused_limit {
    velmar_fatal kind; /* VELMAR_FATAL_TOO_MANY_TRACKS or VELMAR_FATAL_TOO_MANY_PATTERNS */
    uint32_t count;    /* the module's channels, or its patterns */
    uint32_t used;     /* for the tracks, the channels that hold a note on some row; else 0 */
    uint32_t limit;    /* what a song holds: 16 tracks, 128 patterns */
} velmar_refused_limit;

/* The module header as read (VELMAR_EVENT_MODULE): the fields of the XM file, as stored. */
typedef struct velmar_module {
    size_t size;                    /* sizeof(velmar_module) as the library knows it */
    unsigned char song_title[20];   /* the raw bytes: code page 437, padded, not terminated */
    unsigned char tracker_name[20]; /* the raw bytes, likewise */
    uint16_t version;               /* of the XM format, e.g. 0x0104 */
    uint32_t header_size;
    uint16_t song_length; /* entries of the order table in use */
    uint16_t restart_position;
    uint16_t channel_count; /* the song's tracks, at most 16 unless refused */
    uint16_t pattern_count; /* at most 128 unless refused */
    uint16_t instrument_count;
    uint16_t flags; /* bit 0: the linear frequency table (else Amiga) */
    uint16_t default_speed;
    uint16_t default_bpm;
    unsigned char order_table[256];
    /* The song title and the tracker name in UTF-8, zero-terminated: each byte decoded from
     * code page 437 as FastTracker 2 shows it (control bytes as spaces), trailing spaces
     * dropped. Valid during the event call. (Since 1.0.) */
    const char *title;
    const char *tracker;
} velmar_module;

/* One event. It and everything it points to are valid only during the call of the event
 * function: copy what is needed later. */
typedef struct velmar_event {
    size_t size; /* sizeof(velmar_event) as the library knows it */
    velmar_event_kind kind;
    /* The transcript bytes of this event, as `velmar` writes them to a pipe or a file, followed
     * by a terminating zero that `text_length` does not count. Never NULL; often empty. The
     * module's texts in it are its raw bytes and the progress mark is the byte 0xFE, unless
     * VELMAR_MARK_UTF8 asks for the text in UTF-8. */
    const char *text;
    size_t text_length;
    /* NAMES: the module's and the song's names as given ("" where a run has none: a module in
     * memory). NULL otherwise. */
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
     * it); and, for 1, why (what the call returns). */
    int status;
    velmar_fatal fatal;
    /* END: the message of `fatal` as one line in UTF-8, as velmar_fatal_message gives it (with
     * the option's name for VELMAR_FATAL_UNKNOWN_OPTION); "" after a success. (Since 1.0.) */
    const char *message;
    /* END: for a failure of the system (a file that cannot be opened, read or written), the
     * errno value the system gave (EACCES, ENOSPC, EISDIR for a folder as the module since 1.1,
     * ...); 0 for every other end. On Windows too (since 1.1; 0 before), mapped from the Windows
     * error: ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND are ENOENT, ERROR_ACCESS_DENIED EACCES,
     * ERROR_SHARING_VIOLATION EBUSY, ERROR_DISK_FULL ENOSPC, ERROR_FILE_EXISTS EEXIST,
     * ERROR_WRITE_PROTECT EROFS, ERROR_FILENAME_EXCED_RANGE ENAMETOOLONG, and one with no closer
     * value EIO; the Windows code itself is `windows_error`. (Since 1.0.) */
    int system_error;
    /* END of VELMAR_FATAL_TOO_MANY_TRACKS or VELMAR_FATAL_TOO_MANY_PATTERNS: the module's
     * channel or pattern count, how many of its channels hold a note on some row (for the
     * channels, as far as the file holds its patterns; 0 for the patterns), and the song's
     * limit (16 or 128), as the report's "refused" figures give them. All 0 for every other
     * end. (Since 1.0.) */
    uint32_t refused_count;
    uint32_t refused_used;
    uint32_t refused_limit;
    /* END of such a refusal: every limit of the song that the module passes, that of `fatal`
     * first (with the figures above), so that a module with too many tracks and too many
     * patterns says both at once; `refused_limits` holds `refused_limit_count` entries, valid
     * during the event call. 0 and NULL for every other end. (Since 1.1.) */
    size_t refused_limit_count;
    const struct velmar_refused_limit *refused_limits;
    /* END: on Windows, the Windows error code (GetLastError(): ERROR_FILE_NOT_FOUND, ...) of the
     * failure that `system_error` gives as its errno value; 0 on other systems and for every
     * other end. (Since 1.1.) */
    uint32_t windows_error;
} velmar_event;

/* Receives each event of a run, with the context given to the run. It should return normally:
 * a C++ exception thrown from it ends the run with VELMAR_FATAL_CALLBACK (the END event still
 * comes, last); it must not longjmp out of the library. */
typedef void (*velmar_event_fn)(void *context, const velmar_event *event);

/* ---- options ---- */

/* Flags, or-ed together: the `flags` of velmar_convert_memory, velmar_options and
 * velmar_stream. A bit that this library does not know ends the run with
 * VELMAR_FATAL_UNKNOWN_FLAGS, before anything is read. */
enum {
    /* The transcript's text in UTF-8: every event's `text` is UTF-8, the module's title and
     * tracker name decoded from code page 437 (as a UTF-8 terminal shows them, control bytes as
     * their glyphs) and the progress mark U+25A0, where without it the bytes are those that the
     * program writes to a file: the module's raw bytes and the mark 0xFE. (Before 1.1 only the
     * mark changed.) */
    VELMAR_MARK_UTF8 = 1u << 0,
    /* Ping-pong loops unrolled into forward loops that sound the same, as `velmar
     * --unroll-pingpong` does (the samples grow by their loops). */
    VELMAR_UNROLL_PINGPONG = 1u << 1,
    /* The names follow the command line's rules, for a front end that stands in for the
     * program: a module's name must end in .xm (VELMAR_FATAL_SOURCE_EXTENSION), a song's in
     * .ntk (VELMAR_FATAL_DESTINATION_EXTENSION), in any case, and a run without a module's
     * name ends with VELMAR_FATAL_NO_PARAMETER. Without it a library call takes any names. */
    VELMAR_COMMAND_LINE_NAMES = 1u << 2,
    /* Every sample with data that the song's notes play kept, as `velmar --split-samples` does:
     * each besides an instrument's own as an instrument of its own after the module's, and the
     * cells numbered to play it. The song is held in memory until its last instrument is read.
     * (Since 1.1.) */
    VELMAR_SPLIT_SAMPLES = 1u << 3
};

/* ---- memory ---- */

/* Converts the `xm_size` bytes at `xm` into a song in memory. On success returns 0 and sets
 * `*ntk` to the song (allocated by the library; release it with velmar_free) and `*ntk_size` to
 * its size; on a failure returns its velmar_fatal kind and sets `*ntk` to NULL and `*ntk_size`
 * to 0. `flags`: VELMAR_MARK_UTF8, VELMAR_UNROLL_PINGPONG. Calls on_event(context, event) for
 * each event, the END event last (the NAMES event's names are ""); `on_event` may be NULL.
 * Returns -1 without any event when `xm` is NULL (unless `xm_size` is 0), or `ntk` or
 * `ntk_size` is NULL. The module's bytes are only read.
 *
 *     void *song;
 *     size_t size;
 *     if (velmar_convert_memory(module, module_size, VELMAR_UNROLL_PINGPONG, &song, &size,
 *                               NULL, NULL) == 0) {
 *         save(song, size);
 *         velmar_free(song);
 *     }
 */
VELMAR_API int velmar_convert_memory(const void *xm, size_t xm_size, unsigned flags, void **ntk,
                                     size_t *ntk_size, velmar_event_fn on_event, void *context);

/* Releases a song of velmar_convert_memory or velmar_convert_memory_with, or the report's JSON
 * of the latter. NULL is fine. */
VELMAR_API void velmar_free(void *ntk);

/* ---- files ---- */

/* Options of velmar_convert_file_with. Fill it with zeros, set `size` to sizeof(velmar_options),
 * then the members. */
typedef struct velmar_options {
    size_t size; /* sizeof(velmar_options) as the caller knows it */
    /* VELMAR_MARK_UTF8, VELMAR_UNROLL_PINGPONG, VELMAR_COMMAND_LINE_NAMES, or 0. */
    unsigned flags;
    /* The report of what the song does not hold, as the JSON of `velmar --report-json FILE`,
     * written to this file by the song's rules (made before the module is read, put in place
     * after the song, never the module or the song: VELMAR_FATAL_WRITE_REPORT); "-" or a name
     * of standard output prints it there. NULL: no report. velmar_convert_memory_with ignores
     * it: it hands the report over in memory. */
    const char *report_json;
    /* Asked between pieces of work whether the run is to stop, with the run's `context` (the
     * one given with `on_event`): at least once per pattern, per instrument and per buffer of
     * sample data read (2 MiB at most), and every 10 ms while the file form's open of a FIFO (the
     * song, the report, the kept module) waits for its reader. A non-zero answer ends the run with
     * VELMAR_FATAL_CANCELLED: no song and no temporary file are left, an existing song is
     * untouched, and the END event's message is "cancelled". A host cancels from another
     * thread by setting a flag (atomic) that its should_stop reads. NULL: never stopped. A C++
     * exception out of it is VELMAR_FATAL_CALLBACK. (Since 1.1.)
     *
     *     static int stop_asked(void *context) {
     *         return atomic_load(&((struct job *)context)->stop);
     *     }
     *     options.should_stop = stop_asked;
     */
    int (*should_stop)(void *context);
    /* The kept module, as `velmar --kept-xm FILE` writes it: an XM module of just what the song
     * holds (its patterns, and each instrument with the one sample its record holds, with no
     * envelope), for any XM player, written to this file in the same pass and by the song's
     * rules (made before the module is read, put in place right after the song, never the
     * module, the song or the report, nor standard output: VELMAR_FATAL_WRITE_KEPT; with
     * VELMAR_COMMAND_LINE_NAMES its name must end in .xm: VELMAR_FATAL_KEPT_EXTENSION).
     * Converting it again gives the same song. NULL: none. (Since 1.1.) */
    const char *kept_xm;
} velmar_options;

/* Paths given to the library (and names given to it and by it) are UTF-8 on every system. On
 * Windows the library opens them with the wide API, so that any name Windows allows converts: a
 * host takes them from wmain's arguments (or from GetCommandLineW with CommandLineToArgvW) and
 * converts them with WideCharToMultiByte(CP_UTF8), never from main's argv, which is in the ANSI
 * code page and cannot hold every name.
 *
 *     int wmain(int argc, wchar_t **argv) {
 *         int n = WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, NULL, 0, NULL, NULL);
 *         char *path = malloc(n);
 *         WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, path, n, NULL, NULL);
 *         int kind = velmar_convert_file(path, NULL, NULL, NULL);
 *         free(path);
 *         return kind;
 *     }
 */

/* Converts the XM module `xm_path` into the NTK song `ntk_path` as `velmar XM_PATH NTK_PATH`
 * does: the same checks and messages, the same bytes, the same file rules (the song is written
 * to a file of its own in its folder and put in place under its name only when complete, so
 * that an existing song is untouched by a failed run and no part of a song survives one). The
 * paths are opened as given, whatever their endings (unless VELMAR_COMMAND_LINE_NAMES).
 * `ntk_path` NULL: the song goes next to the module, its name the module's with a final ".xm"
 * (in any case) replaced by ".ntk", or with ".ntk" added where it has no ".xm". `xm_path` NULL:
 * no module (VELMAR_FATAL_NO_PARAMETER). `options` NULL: no options.
 *
 * Calls on_event(context, event) for each event, the END event last; `on_event` may be NULL.
 * Returns 0 or the velmar_fatal kind of the failure.
 *
 * The song file is written to an unnamed file of its folder where the system makes one
 * (Linux), so that nothing of it can survive even a killed process, but for one instant: an
 * existing song is replaced in two steps, the complete new song linked under a temporary name
 * `.velmar-PID-N.tmp` and then renamed over the old one, and a process killed between the two
 * leaves the new song whole under that name beside the old one. Elsewhere the song is written
 * to such a temporary file from the start, which the library removes on every failure and
 * before it returns (a C++ exception from `on_event` included), but which a process ended
 * during the call by a signal that it does not handle (by SIGKILL, by a crash) leaves behind,
 * partly written. The library handles no signal: that is the host's. A caller that writes
 * to pipes or is under a file-size limit ignores SIGPIPE and SIGXFSZ itself, as the program
 * does, so that a failed write ends the run with its message.
 *
 *     velmar_options options = {0};
 *     options.size = sizeof options;
 *     options.flags = VELMAR_UNROLL_PINGPONG;
 *     options.report_json = "song.json";
 *     int kind = velmar_convert_file_with("song.xm", "song.ntk", &options, NULL, NULL);
 */
VELMAR_API int velmar_convert_file_with(const char *xm_path, const char *ntk_path,
                                        const velmar_options *options, velmar_event_fn on_event,
                                        void *context);

/* velmar_convert_memory with options and the report: converts the `xm_size` bytes at `xm` as
 * velmar_convert_memory does, with the `flags` and `should_stop` of `options` (NULL: none; its
 * `report_json` file name is not used), and hands over the report of what the song does not
 * hold, the JSON of `velmar --report-json`: `*report_json` is set to it (zero-terminated, UTF-8,
 * allocated by the library: release it with velmar_free) once the song is made, and for a module
 * refused for its tracks or patterns to its "refused" figures; NULL on every other failure.
 * `report_json` NULL: no report is made. Returns -1 without any event where
 * velmar_convert_memory does. (Since 1.1.)
 *
 *     char *json;
 *     int kind = velmar_convert_memory_with(xm, xm_size, NULL, &song, &song_size, &json,
 *                                           NULL, NULL);
 *     if (json != NULL) {
 *         puts(json);
 *         velmar_free(json);
 *     }
 */
VELMAR_API int velmar_convert_memory_with(const void *xm, size_t xm_size,
                                          const velmar_options *options, void **ntk,
                                          size_t *ntk_size, char **report_json,
                                          velmar_event_fn on_event, void *context);

/* velmar_convert_file_with without options.
 *
 *     if (velmar_convert_file("song.xm", NULL, NULL, NULL) == 0) puts("song.ntk written");
 */
VELMAR_API int velmar_convert_file(const char *xm_path, const char *ntk_path,
                                   velmar_event_fn on_event, void *context);

/* ---- streams ---- */

/* velmar_stream's `source_size` for a module whose size is not known ahead. (Since 1.1.) */
#define VELMAR_SIZE_UNKNOWN UINT64_MAX

/* A module pulled through callbacks and a song pushed through callbacks. Every callback gets
 * `context` first. Fill it with zeros, set `size` to sizeof(velmar_stream), then the members. A
 * C++ exception thrown from a callback counts as its failure. */
typedef struct velmar_stream {
    size_t size;   /* sizeof(velmar_stream) as the caller knows it */
    void *context; /* handed to every callback below */
    /* The module's name, which the banner shows and the song's name is derived from (as
     * velmar_convert_file derives it), or NULL for none (""). Any name is taken, unless
     * VELMAR_COMMAND_LINE_NAMES. */
    const char *name;
    /* The song's name, or NULL for the derived one. */
    const char *song_name;
    /* The module's size in bytes: the run reads exactly as far as this. VELMAR_SIZE_UNKNOWN
     * (since 1.1) for a module whose size is not known ahead (a pipe, a socket): `read` is
     * called until it returns 0, which ends the module, and the module is held in memory whole
     * (as many bytes as it has, and no more) before it is converted, since the checks of its
     * size fields and of its sample lengths need to know how many bytes follow; the song, the
     * events and the report are then those of a run given the size. `skip` is not called. */
    uint64_t source_size;
    /* Copies up to `capacity` next bytes of the module into `buffer` (required). Returns how
     * many, or -1 when the module cannot be read. Returning 0 (or -1) before `source_size`
     * bytes have come is VELMAR_FATAL_READ_SOURCE. */
    ptrdiff_t (*read)(void *context, unsigned char *buffer, size_t capacity);
    /* Passes over `count` bytes of the module; returns how many (fewer than asked is
     * VELMAR_FATAL_READ_SOURCE), or -1 on an error. NULL: the library reads them and drops them. */
    int64_t (*skip)(void *context, uint64_t count);
    /* The song is about to be written, under its name (the `length` bytes at `song_name`, also
     * zero-terminated, valid during the call); called once the module has passed every check.
     * Returns 0, or non-zero when the song cannot be created. NULL: nothing to do. */
    int (*create)(void *context, const char *song_name, size_t length);
    /* Appends the `length` bytes at `data` to the song (required; `length` is never more than
     * 1 MiB). Returns how many bytes it took: anything but `length` is a failure
     * (VELMAR_FATAL_WRITE_DESTINATION), so that a callback that fails without a word (a Python
     * one that raised, under ctypes, returns 0) cannot pass for one that wrote. (Before 1.0 it
     * returned 0 for success.) */
    int (*write)(void *context, const unsigned char *data, size_t length);
    /* The song is complete: every byte has been written. Returns 0, or non-zero when it cannot be
     * kept. NULL: nothing to do. Without this call the song is incomplete and must be dropped. */
    int (*commit)(void *context);
    /* The report of what the song does not hold, as the JSON of `velmar --report-json`, in UTF-8
     * (`length` bytes, also zero-terminated, valid during the call), once the song is committed
     * and before the END event; for a module refused for its tracks or patterns, its "refused"
     * figures, before the END event. Returns 0, or non-zero when it cannot be kept: the run then
     * fails with VELMAR_FATAL_WRITE_REPORT, the song staying in place, and the END event's text
     * is the closing lines of the conversion followed by the message. NULL: no report is made. */
    int (*report_json)(void *context, const char *json, size_t length);
    /* VELMAR_MARK_UTF8, VELMAR_UNROLL_PINGPONG, VELMAR_COMMAND_LINE_NAMES, or 0. */
    unsigned flags;
    /* As velmar_options' should_stop, asked with the stream's own `context`. (Since 1.1.) */
    int (*should_stop)(void *context);
    /* The kept module (as velmar_options' `kept_xm` describes it): appends the `length` bytes at
     * `data` to it, in order, while the song is written (never more than 1 MiB at a time).
     * Returns how many bytes it took: anything but `length` ends the run with
     * VELMAR_FATAL_WRITE_KEPT. The module is complete when the run ends with 0, its last bytes
     * handed over before the song's commit; after any failure it is incomplete and must be
     * dropped. NULL: no kept module. (Since 1.1.) */
    int (*kept_xm_write)(void *context, const unsigned char *data, size_t length);
} velmar_stream;

/* Converts the module of `stream` as velmar_convert_file converts a file: the same checks,
 * messages, events and bytes. Calls on_event(context, event) for each event, the END event last;
 * `on_event` may be NULL. Returns 0 or the velmar_fatal kind of the failure, or -1 without any
 * event when `stream` is NULL, its `size` is 0 or it lacks `read` or `write`.
 *
 *     struct files { FILE *in, *out; };
 *     static ptrdiff_t get(void *context, unsigned char *buffer, size_t capacity) {
 *         struct files *f = context;
 *         size_t n = fread(buffer, 1, capacity, f->in);
 *         return n == 0 && ferror(f->in) ? -1 : (ptrdiff_t)n;
 *     }
 *     static int put(void *context, const unsigned char *data, size_t length) {
 *         struct files *f = context;
 *         return (int)fwrite(data, 1, length, f->out);
 *     }
 *     ...
 *     struct files files = {module_file, song_file};
 *     velmar_stream stream = {0};
 *     stream.size = sizeof stream;
 *     stream.context = &files;
 *     stream.name = "song.xm";
 *     stream.source_size = module_size;
 *     stream.read = get;
 *     stream.write = put;
 *     int kind = velmar_convert_stream(&stream, NULL, NULL);
 */
VELMAR_API int velmar_convert_stream(const velmar_stream *stream, velmar_event_fn on_event,
                                     void *context);

/* ---- probing ---- */

/* What velmar_probe tells of a module. Set `size` to sizeof(velmar_module_info); the library
 * fills the members as far as `size` goes. */
typedef struct velmar_module_info {
    size_t size; /* sizeof(velmar_module_info) as the caller knows it */
    /* The song title and the tracker name in UTF-8, zero-terminated, as velmar_module's `title`
     * and `tracker` (20 characters of up to three bytes each). */
    char title[61];
    char tracker[61];
    uint16_t version; /* of the XM format, e.g. 0x0104 */
    uint16_t channel_count;
    uint16_t pattern_count;
    uint16_t instrument_count;
} velmar_module_info;

/* How many first bytes of a file velmar_probe needs to answer: the module header. (Since 1.1.) */
#define VELMAR_PROBE_BYTES 336

/* Whether the `size` bytes at `head`, the beginning of a file (its first VELMAR_PROBE_BYTES
 * suffice, or the whole file when it is shorter), are an XM module that Velmar converts, as far
 * as its header tells: returns 0 when they are, or the failure the conversion would end with
 * (VELMAR_FATAL_NOT_XM, VELMAR_FATAL_TOO_MANY_TRACKS, VELMAR_FATAL_TOO_MANY_PATTERNS). A module
 * can still fail later (a damaged pattern, an Ogg-compressed sample). `info`, when not NULL, is
 * filled for a module that passes and for one refused for its channels or patterns, and zeroed
 * (its `size` kept) otherwise. A module past both limits returns VELMAR_FATAL_TOO_MANY_TRACKS,
 * the conversion's refusal, and `info` holds both counts: each past its limit (16 channels, 128
 * patterns) is a limit the song cannot hold, as the END event's refused_limits would list them.
 * How many channels hold notes, the figure that the conversion's advice adds, needs the
 * patterns, which a head does not hold.
 *
 * A head shorter than VELMAR_PROBE_BYTES that is a module header as far as it goes returns
 * VELMAR_FATAL_PROBE_NEEDS_MORE (since 1.1; VELMAR_FATAL_SOURCE_TRUNCATED before), with the
 * members of `info` that it holds whole filled: the title (from 37 bytes) and the tracker name
 * (from 58), so that 60 bytes give both, and the counts from 74 bytes. A caller who gave the whole
 * file then knows that it is cut short; one who gave less gives VELMAR_PROBE_BYTES. An empty head
 * is VELMAR_FATAL_NOT_XM.
 *
 * Converts nothing, gives no event; -1 when `head` is NULL (unless `size` is 0).
 *
 *     velmar_module_info info = {0};
 *     info.size = sizeof info;
 *     int kind = velmar_probe(head, head_size, &info);
 *     if (kind == 0 || kind == VELMAR_FATAL_TOO_MANY_TRACKS)
 *         printf("%s (%u channels)\n", info.title, info.channel_count);
 */
VELMAR_API int velmar_probe(const void *head, size_t size, velmar_module_info *info);

#ifdef __cplusplus
}
#endif

#endif /* VELMAR_VELMAR_H */
