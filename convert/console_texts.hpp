// SPDX-License-Identifier: MIT
// The one table of the texts of a run's transcript, byte for byte: the dash line and progress
// mark, the messages of the fatal conditions (each one ends the run) by their kind, made from
// the rows of fatal_kinds.hpp with the page's advice for each, the stage labels and the warnings
// by their kind. The Transcript (transcript.cpp) prints them for the events; the banner's and the
// module report's labels stand there beside the code that lays out those lines. The command
// line's own lines (its help, the lines and the closing block of a batch) stand in cli/, beside
// the code that lays them out.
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
// The message of each fatal condition, by its kind's name (message::not_xm).
#define VELMAR_FATAL_MESSAGE(kind, number, public_name, text, advice) \
    inline constexpr std::string_view kind = text;
VELMAR_FATAL_KINDS(VELMAR_FATAL_MESSAGE)
#undef VELMAR_FATAL_MESSAGE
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
// After the option's name as typed (unknown_option's message goes before it).
inline constexpr std::string_view unknown_option_end = "' (velmar --help lists them)\n";
// The last line of --report: how to hear what the song keeps.
inline constexpr std::string_view kept_hint =
    "Hear what the song keeps: velmar --kept-xm KEPT.xm SONG.xm\n";
}  // namespace message

// The message of a fatal condition (empty for too_many_parameters, which prints nothing).
constexpr std::string_view message_text(fatal_kind kind) {
    switch (kind) {
#define VELMAR_FATAL_CASE(kind, number, public_name, text, advice) \
    case fatal_kind::kind: return message::kind;
        VELMAR_FATAL_KINDS(VELMAR_FATAL_CASE)
#undef VELMAR_FATAL_CASE
    }
    return {};
}

// What the page advises for a fatal condition, in its words: one sentence or two.
constexpr std::string_view fatal_advice(fatal_kind kind) {
    switch (kind) {
#define VELMAR_FATAL_CASE(kind, number, public_name, text, advice) \
    case fatal_kind::kind: return advice;
        VELMAR_FATAL_KINDS(VELMAR_FATAL_CASE)
#undef VELMAR_FATAL_CASE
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
