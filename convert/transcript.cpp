// SPDX-License-Identifier: MIT
// The transcript's layout: which text each event prints, and the lines of the banner and of the
// module report, whose labels stand here beside the code that lays them out.
#include "transcript.hpp"

#include <cstdio>
#include <cstring>

#ifndef VELMAR_VERSION
#error "VELMAR_VERSION must be defined by the build (the project version)"
#endif

namespace velmar {

namespace {

// A fixed-width text field shown up to its first zero byte, and never beyond `max` characters.
std::string_view field_text(const std::uint8_t* field, std::size_t max) {
    const auto* chars = reinterpret_cast<const char*>(field);
    const void* nul = std::memchr(chars, 0, max);
    return {chars, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - chars) : max};
}

void add_line(std::string& out, std::string_view label, std::string_view value,
              std::string_view tail = "\n") {
    out.append(label).append(value).append(tail);
}

std::string decimal(unsigned v) { return std::to_string(v); }

std::string upper_hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

}  // namespace

std::string name_and_version() { return std::string("Velmar v") + VELMAR_VERSION; }

std::string banner_text(std::string_view source_shown, std::string_view destination_shown) {
    // The name stands in columns 11 onwards, the line ends with "---" in columns 77 to 79.
    std::string name_line = "---       " + name_and_version();
    if (name_line.size() < 76) name_line.append(76 - name_line.size(), ' ');
    name_line.append("---");
    std::string banner;
    banner.append(dash_line_79).append("\n");
    banner.append(name_line).append("\n");
    banner.append(dash_line_79).append("\n");
    add_line(banner, "Sourcefile:       ", source_shown);
    add_line(banner, "Destinationfile:  ", destination_shown);
    return banner;
}

std::string module_report_text(const xm_module_header& h, text_display display) {
    std::string r;
    r.append(dash_line_79).append("\n");
    // The title is cut to 19 characters in the report just as in the song header.
    add_line(r,
             "Song title:       ", shown_module_text(field_text(h.song_title.data(), 19), display),
             " \n");
    add_line(
        r, "Tracker:          ", shown_module_text(field_text(h.tracker_name.data(), 20), display));
    add_line(r, "XM version:       ", upper_hex(h.version), " hex\n");
    add_line(r, "Songlength:       ", decimal(h.song_length), " pattern(s)\n");
    add_line(r, "Song restart:     pattern ", decimal(h.restart_position));
    add_line(r, "Tracks:           ", decimal(h.channel_count));
    add_line(r, "Patterns:         ", decimal(h.pattern_count));
    add_line(r, "Instruments:      ", decimal(h.instrument_count));
    r.append(h.flags == 0 ? "freq. table:      Amiga\n" : "freq. table:      Linear\n");
    add_line(r, "Speed:            ", decimal(h.default_speed));
    add_line(r, "BPM:              ", decimal(h.default_bpm));
    return r;
}

void Transcript::names(std::string_view source_shown, std::string_view destination_shown) {
    console_.print(banner_text(shown_file_name(source_shown, display_),
                               shown_file_name(destination_shown, display_)));
}

void Transcript::module_header(const xm_module_header& header) {
    console_.print(module_report_text(header, display_));
}

void Transcript::stage_begin(stage s, unsigned) {
    // The dash line closes the module report; both labels are 21 characters wide, so that the
    // marks of both lines begin in one column.
    if (s == stage::patterns) {
        console_.print(dash_line_79);
        console_.print(message::pattern_label);
    } else {
        console_.print(message::instrument_label);
    }
}

void Transcript::progress(stage, unsigned, unsigned) { console_.print(mark_); }

void Transcript::warning(warning_kind kind) { console_.print(warning_text(kind)); }

void Transcript::end_success() {
    console_.print("\n");
    console_.print(dash_line_79);
    console_.print(message::success);
}

void Transcript::end_fatal(const Fatal& fatal) {
    // The one message that shows something the user typed: the option.
    if (fatal.kind() == fatal_kind::unknown_option)
        console_.print(fatal_message(fatal.kind(), shown_file_name(fatal.detail(), display_)));
    else
        console_.print(fatal.what());
}

}  // namespace velmar
