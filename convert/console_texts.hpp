// SPDX-License-Identifier: MIT
// The one table of the texts the program prints, byte for byte: the dash line and progress mark,
// the messages of the fatal conditions (each one ends the run) by their kind, the stage labels
// and the warnings by their kind. The Transcript (transcript.cpp) prints them for the events;
// the banner's and the module report's labels stand there beside the code that lays out those
// lines.
#pragma once

#include <string>
#include <string_view>

#include "fatal.hpp"
#include "warnings.hpp"

namespace velmar {

inline constexpr std::string_view dash_line_79 =
    "-------------------------------------------------------------------------------";
static_assert(dash_line_79.size() == 79);
inline constexpr char progress_mark = '\xFE';

namespace message {
inline constexpr std::string_view no_parameter = "At least one parameter must be specified!\n";
inline constexpr std::string_view source_extension = "Sourcefile has no XM Extension!\n";
inline constexpr std::string_view destination_extension = "Destinationfile has no NTK Extension!\n";
inline constexpr std::string_view open_source = "\n\nCouldn't open the sourcefile.\n\n";
inline constexpr std::string_view not_xm = "\n\nSourcefile is not an XM-file!\n\n";
inline constexpr std::string_view too_many_tracks = "\n\nSorry, NTK supports max. 16 tracks.\n\n";
inline constexpr std::string_view too_many_patterns =
    "\n\nSorry, NTK supports max. 128 patterns\n\n";
inline constexpr std::string_view ogg_sample =
    "\n\nSorry, NTK does not support Ogg-compressed samples.\n\n";
inline constexpr std::string_view open_destination = "\n\nCouldn't open the destinationfile.\n\n";
inline constexpr std::string_view write_destination = "\n\nCouldn't write the destinationfile.\n\n";
inline constexpr std::string_view source_truncated = "\n\nSourcefile is truncated.\n\n";
inline constexpr std::string_view read_source = "\n\nCouldn't read the sourcefile.\n\n";
inline constexpr std::string_view out_of_memory = "\n\nNot enough memory.\n\n";
inline constexpr std::string_view pattern_label = "\nConvert patterns:    ";
inline constexpr std::string_view instrument_label = "\nConvert instruments: ";
inline constexpr std::string_view warn_rows_dropped =
    "\nWarning: pattern rows beyond 128 dropped !";
inline constexpr std::string_view warn_sample_length = "\nWarning: problem with sample length !";
inline constexpr std::string_view warn_instruments_dropped =
    "\nWarning: instruments beyond 128 dropped !";
inline constexpr std::string_view warn_truncated = "\nWarning: sourcefile is truncated !";
inline constexpr std::string_view warn_unroll_too_long =
    "\nWarning: ping-pong loop too long to unroll !";
inline constexpr std::string_view success = "\n\nXM successfully converted to NTK\n\n";
inline constexpr std::string_view write_report = "\n\nCouldn't write the reportfile.\n\n";
inline constexpr std::string_view report_json_needs_file = "--report-json needs a file name.\n";
// Around the option's name as typed.
inline constexpr std::string_view unknown_option = "velmar: unknown option '";
inline constexpr std::string_view unknown_option_end = "' (velmar --help lists them)\n";
inline constexpr std::string_view same_file =
    "\n\nSourcefile and destinationfile are the same file.\n\n";
// The library's own: a flag of a caller built against a later header, and an event callback
// that threw.
inline constexpr std::string_view unknown_flags =
    "\n\nUnknown flags: this library is older than its caller.\n\n";
inline constexpr std::string_view callback = "\n\nThe caller's event callback failed.\n\n";
}  // namespace message

// The message of a fatal condition (empty for too_many_parameters, which prints nothing).
constexpr std::string_view message_text(fatal_kind kind) {
    switch (kind) {
    case fatal_kind::no_parameter: return message::no_parameter;
    case fatal_kind::source_extension: return message::source_extension;
    case fatal_kind::destination_extension: return message::destination_extension;
    case fatal_kind::too_many_parameters: return {};
    case fatal_kind::open_source: return message::open_source;
    case fatal_kind::not_xm: return message::not_xm;
    case fatal_kind::too_many_tracks: return message::too_many_tracks;
    case fatal_kind::too_many_patterns: return message::too_many_patterns;
    case fatal_kind::ogg_sample: return message::ogg_sample;
    case fatal_kind::open_destination: return message::open_destination;
    case fatal_kind::write_destination: return message::write_destination;
    case fatal_kind::source_truncated: return message::source_truncated;
    case fatal_kind::read_source: return message::read_source;
    case fatal_kind::out_of_memory: return message::out_of_memory;
    case fatal_kind::write_report: return message::write_report;
    case fatal_kind::report_json_needs_file: return message::report_json_needs_file;
    case fatal_kind::unknown_option: return message::unknown_option;  // see fatal_message
    case fatal_kind::same_file: return message::same_file;
    case fatal_kind::unknown_flags: return message::unknown_flags;
    case fatal_kind::callback: return message::callback;
    }
    return {};
}

// The whole message of a fatal condition, with the name that it shows (for unknown_option).
inline std::string fatal_message(fatal_kind kind, std::string_view detail) {
    std::string text(message_text(kind));
    if (kind == fatal_kind::unknown_option) text.append(detail).append(message::unknown_option_end);
    return text;
}

// The message as one line, without the line breaks that frame it on the console: what the
// library's callers and the page show.
inline std::string fatal_message_line(fatal_kind kind, std::string_view detail) {
    std::string text = fatal_message(kind, detail);
    const std::size_t first = text.find_first_not_of('\n');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('\n') + 1 - first);
}

// The line of a warning, with the newline that puts it below the progress marks.
constexpr std::string_view warning_text(warning_kind kind) {
    switch (kind) {
    case warning_kind::rows_dropped: return message::warn_rows_dropped;
    case warning_kind::sample_length: return message::warn_sample_length;
    case warning_kind::instruments_dropped: return message::warn_instruments_dropped;
    case warning_kind::source_truncated: return message::warn_truncated;
    case warning_kind::unroll_too_long: return message::warn_unroll_too_long;
    }
    return {};
}

}  // namespace velmar
