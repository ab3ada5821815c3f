// SPDX-License-Identifier: MIT
// The one list of the conditions that end a run: a row per kind gives its name in the code, its
// number (that of velmar_fatal in include/velmar/velmar.h, whose name follows VELMAR_FATAL_),
// the message the program prints for it, byte for byte, and the page's advice for it, in the
// page's words. Everything else about the kinds is made from these rows: the enum (fatal.hpp),
// the messages (console_texts.hpp), the library's names and numbers (lib/velmar.cpp), the
// page's advice (web/velmar_web.cpp).
//
// A new kind is one row at the end, with the next free number: a number is never changed or
// given to another kind. The library's header keeps its own hand-written enum, which lib/ checks
// against these rows at compile time, so the new VELMAR_FATAL_ name goes there too. A test fails
// for a kind without a message or without advice (too_many_parameters alone prints nothing).
//
// This header holds the list alone and includes nothing: the lowest headers of the core and the
// tests read it.
#pragma once

// X(kind, number, PUBLIC_NAME, message, advice)
// clang-format off
#define VELMAR_FATAL_KINDS(X)                                                                      \
    X(no_parameter, 1, NO_PARAMETER,                                                               \
      "At least one parameter must be specified!\n",                                               \
      "Name the module to convert.")                                                               \
    X(source_extension, 2, SOURCE_EXTENSION,                                                       \
      "Sourcefile has no XM Extension!\n",                                                         \
      "Only XM modules are converted, whose names end in .xm.")                                    \
    X(destination_extension, 3, DESTINATION_EXTENSION,                                             \
      "Destinationfile has no NTK Extension!\n",                                                   \
      "Give the song a name that ends in .ntk.")                                                   \
    X(too_many_parameters, 4, TOO_MANY_PARAMETERS,                                                 \
      "",                                                                                          \
      "Name the module, and the song at most, nothing more.")                                      \
    X(open_source, 5, OPEN_SOURCE,                                                                 \
      "\n\nCouldn't open the sourcefile.\n\n",                                                     \
      "The browser could not open the file: choose it again.")                                     \
    X(not_xm, 6, NOT_XM,                                                                           \
      "\n\nSourcefile is not an XM-file!\n\n",                                                     \
      "This file is no XM module: save it as XM in your tracker.")                                 \
    X(too_many_tracks, 7, TOO_MANY_TRACKS,                                                         \
      "\n\nSorry, NTK supports max. 16 tracks.\n\n",                                               \
      "NTK holds at most 16 tracks; remove channels in your tracker.")                             \
    X(too_many_patterns, 8, TOO_MANY_PATTERNS,                                                     \
      "\n\nSorry, NTK supports max. 128 patterns\n\n",                                             \
      "NTK holds at most 128 patterns; remove or merge patterns in your tracker.")                 \
    X(ogg_sample, 9, OGG_SAMPLE,                                                                   \
      "\n\nSorry, NTK does not support Ogg-compressed samples.\n\n",                               \
      "Save the module again in your tracker with its samples uncompressed.")                      \
    X(open_destination, 10, OPEN_DESTINATION,                                                      \
      "\n\nCouldn't open the destinationfile.\n\n",                                                \
      "The browser has no room for the song: free some disk space, or convert it with the "        \
      "command line.")                                                                             \
    X(write_destination, 11, WRITE_DESTINATION,                                                    \
      "\n\nCouldn't write the destinationfile.\n\n",                                               \
      "The browser has no room for the song: free some disk space, or convert it with the "        \
      "command line.")                                                                             \
    X(source_truncated, 12, SOURCE_TRUNCATED,                                                      \
      "\n\nSourcefile is truncated.\n\n",                                                          \
      "The file is incomplete: download it again, or save it again from your tracker.")            \
    X(read_source, 13, READ_SOURCE,                                                                \
      "\n\nCouldn't read the sourcefile.\n\n",                                                     \
      "The file changed or went away after it was chosen: choose it again.")                       \
    X(out_of_memory, 14, OUT_OF_MEMORY,                                                            \
      "\n\nNot enough memory.\n\n",                                                                \
      "The browser ran out of memory: close other tabs, or convert it with the command line.")     \
    X(write_report, 15, WRITE_REPORT,                                                              \
      "\n\nCouldn't write the reportfile.\n\n",                                                    \
      "The song is kept, its report is not: free some disk space, or name another report file.")   \
    X(same_file, 16, SAME_FILE,                                                                    \
      "\n\nSourcefile and destinationfile are the same file.\n\n",                                 \
      "Give the song a name of its own: it would overwrite the module.")                           \
    X(report_json_needs_file, 17, REPORT_JSON_NEEDS_FILE,                                          \
      "--report-json needs a file name.\n",                                                        \
      "Name the file of the JSON report after --report-json.")                                     \
    /* Its message goes on with the option as typed (see fatal_message). */                        \
    X(unknown_option, 18, UNKNOWN_OPTION,                                                          \
      "velmar: unknown option '",                                                                  \
      "Check the option's spelling: velmar --help lists them.")                                    \
    /* A library caller's flag that this build does not know. */                                   \
    X(unknown_flags, 19, UNKNOWN_FLAGS,                                                            \
      "\n\nUnknown flags: this library is older than its caller.\n\n",                             \
      "Install the library that the program was built with, or a later one.")                      \
    /* A library caller's event callback threw. */                                                 \
    X(callback, 20, CALLBACK,                                                                      \
      "\n\nThe caller's event callback failed.\n\n",                                               \
      "The program that called the converter failed: report it to its makers.")                    \
    /* A library caller's should_stop asked the run to stop. */                                    \
    X(cancelled, 21, CANCELLED,                                                                    \
      "\n\ncancelled\n\n",                                                                         \
      "The conversion was stopped before it ended: convert the module again.")                     \
    /* The library's probe: a head that ends inside the module header, sound as far as it goes. */ \
    X(probe_needs_more, 22, PROBE_NEEDS_MORE,                                                      \
      "\n\nMore of the module's first bytes are needed to tell.\n\n",                              \
      "The file is incomplete: download it again, or save it again from your tracker.")            \
    /* The kept module (--kept-xm, the library's kept_xm and kept_xm_write): its file cannot be */ \
    /* made or written, would take the place of the module, the song or the report, or cannot  */  \
    /* hold the song. */                                                                           \
    X(write_kept, 23, WRITE_KEPT,                                                                  \
      "\n\nCouldn't write the kept module.\n\n",                                                   \
      "The module of what the song keeps could not be written: free some disk space, or name "     \
      "another file.")                                                                             \
    X(kept_extension, 24, KEPT_EXTENSION,                                                          \
      "Kept module has no XM Extension!\n",                                                        \
      "Give the kept module a name that ends in .xm.")                                             \
    X(kept_xm_needs_file, 25, KEPT_XM_NEEDS_FILE,                                                  \
      "--kept-xm needs a file name.\n",                                                            \
      "Name the kept module's file after --kept-xm.")                                              \
    X(kept_with_each, 26, KEPT_WITH_EACH,                                                          \
      "--kept-xm takes the kept module of one module, not of --each.\n",                           \
      "Write the kept module of each song with a run of its own.")
// clang-format on
