// SPDX-License-Identifier: MIT
// The findings' names and words: each kind's name and the names of its figures (those of the
// JSON fields), how a finding reads in the text report, and an XM text field in UTF-8.
#include "findings.hpp"

#include "shown_text.hpp"

namespace velmar {

namespace {

// The names of a kind and of its figures; empty for a figure the kind does not have.
struct kind_names {
    // The views refer to string literals, so they stay valid after this struct is gone. Names
    // built at run time could not be stored here without an owner that outlives them.
    std::string_view kind, first, second;
};
// The one table behind kind_name and figure_names. The order of first and second must match
// figures[0] and figures[1] as finding_text reads them, or a number would appear under the wrong
// name.
kind_names names_of(finding_kind kind) {
    switch (kind) {
    case finding_kind::restart_position: return {"restart_position", "position", {}};
    case finding_kind::amiga_frequency_table: return {"amiga_frequency_table", {}, {}};
    case finding_kind::rows_beyond_128: return {"rows_beyond_128", "pattern", "rows"};
    case finding_kind::instruments_beyond_128: return {"instruments_beyond_128", "dropped", {}};
    case finding_kind::dropped_instruments: return {"dropped_instruments", "first", "count"};
    case finding_kind::extra_samples: return {"extra_samples", "samples", "with_data"};
    case finding_kind::note_map: return {"note_map", "notes", {}};
    case finding_kind::volume_envelope: return {"volume_envelope", "points", {}};
    case finding_kind::panning_envelope: return {"panning_envelope", "points", {}};
    case finding_kind::auto_vibrato: return {"auto_vibrato", "depth", "rate"};
    case finding_kind::fadeout: return {"fadeout", "fadeout", {}};
    case finding_kind::pingpong_loop: return {"pingpong_loop", {}, {}};
    case finding_kind::sample_panning: return {"sample_panning", "panning", {}};
    case finding_kind::stereo_sample: return {"stereo_sample", {}, {}};
    case finding_kind::truncated_sample: return {"truncated_sample", "silent_frames", {}};
    case finding_kind::empty_first_sample: return {"empty_first_sample", "sample", "notes"};
    case finding_kind::samples_beyond_128: return {"samples_beyond_128", "samples", "notes"};
    case finding_kind::split_notes: return {"split_notes", "unchanged", "numbered"};
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer. With no
    // default case above, compilers that check switches over enums can point out a new kind that
    // has no row.
    return {"unknown", {}, {}};
}

}  // namespace

std::string_view kind_name(finding_kind kind) { return names_of(kind).kind; }

// An empty entry tells the caller to leave that figure out: fadeout gives {"fadeout", ""}, and
// stereo_sample gives two empty names.
std::array<std::string_view, 2> figure_names(finding_kind kind) {
    const kind_names names = names_of(kind);
    return {names.first, names.second};
}

// Both edges of the near band count as slight: 96 and 160 are "slightly", 95 is "left" and 161 is
// "right". The centre is tested first, so 128 never falls through to the right-hand branch.
std::string_view panning_side(std::uint32_t panning) {
    constexpr std::uint32_t centre = xm_sample_header::centre_panning, near = 32;
    if (panning == centre) return "centre";
    if (panning < centre) return panning >= centre - near ? "slightly left" : "left";
    return panning <= centre + near ? "slightly right" : "right";
}

// Zero takes the plural, as in "0 frames".
std::string counted(std::uint32_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string finding_text(const finding& f) {
    // What a and b mean depends on the kind. For a kind with fewer than two figures the rest are
    // not read here.
    const std::uint32_t a = f.figures[0], b = f.figures[1];
    const std::string n = std::to_string(a);
    switch (f.kind) {
    case finding_kind::restart_position: return "restart position " + n;
    case finding_kind::amiga_frequency_table: return "Amiga frequency table";
    case finding_kind::rows_beyond_128:
        // The pattern number is printed as stored, counted from 0, while instrument numbers in
        // these texts count from 1.
        return "pattern " + n + ", " + counted(b, "row", "rows") +
               ": cells from row 128 on dropped";
    case finding_kind::instruments_beyond_128:
        return counted(a, "instrument", "instruments") + " beyond 128 dropped";
    case finding_kind::dropped_instruments:
        // The second figure is a count, not the last number, hence the - 1: first 5 and count 3
        // read "instruments 5 to 7". A count of 1 names the single instrument without a range.
        return (b == 1 ? "instrument " + n
                       : "instruments " + n + " to " + std::to_string(a + b - 1)) +
               " written empty (the file is damaged or cut short there)";
    case finding_kind::extra_samples:
        return counted(a, "more sample", "more samples") + " (" + std::to_string(b) + " with data)";
    case finding_kind::note_map:
        // "them" means the samples of the extra_samples item, so this text makes sense only when
        // it follows that item.
        return counted(a, "note of the song plays", "notes of the song play") + " them";
    case finding_kind::volume_envelope:
        return "volume envelope (" + counted(a, "point", "points") + ")";
    case finding_kind::panning_envelope:
        return "panning envelope (" + counted(a, "point", "points") + ")";
    case finding_kind::auto_vibrato:
        return "auto-vibrato (depth " + n + ", rate " + std::to_string(b) + ")";
    case finding_kind::fadeout: return "fade-out " + n;
    case finding_kind::pingpong_loop:
        return "ping-pong loop (made a forward loop; --unroll-pingpong keeps it)";
    case finding_kind::sample_panning:
        return "sample panning " + n + " (" + std::string(panning_side(a)) + ")";
    case finding_kind::stereo_sample: return "stereo sample (mixed down to mono)";
    case finding_kind::truncated_sample:
        return "sample cut short (" + counted(a, "frame", "frames") + " of silence)";
    case finding_kind::empty_first_sample:
        // The only case that reads sample_name. The stored bytes go through xm_text_utf8, so
        // padding is dropped and the result is UTF-8 like the rest of the report.
        return "plays sample " + n + " \"" +
               xm_text_utf8(f.sample_name.data(), f.sample_name.size()) +
               "\", the one its notes play most, in place of its empty first sample";
    case finding_kind::samples_beyond_128:
        return counted(a, "sample", "samples") + " past the 128 instruments left out (" +
               counted(b, "note plays", "notes play") + " its instrument's kept sample instead)";
    case finding_kind::split_notes:
        return counted(a, "note", "notes") +
               " without an instrument number left as they are (played with different "
               "instruments, or not played), " +
               counted(b, "note", "notes") +
               " given the number of their sample's instrument (which sets the sample's volume)";
    }
    return {};
}

// Reads exactly size bytes and needs no terminator. The result can be longer than the field, since
// a byte from 0x80 up becomes several UTF-8 bytes.
std::string xm_text_utf8(const std::uint8_t* field, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t c = field[i];
        // A zero byte does not end the text but becomes a space: A, 0, B gives "A B", and zeros
        // after "Bass" are trimmed below.
        if (c < 0x20 || c == 0x7F)
            out += ' ';
        else if (c < 0x80)
            out += static_cast<char>(c);
        else
            append_utf8(out, cp437_glyph(c));
    }
    // For an empty or all-space text find_last_not_of returns npos, and npos + 1 wraps to 0, so
    // everything is erased. Leading spaces stay.
    out.erase(out.find_last_not_of(' ') + 1);
    return out;
}

}  // namespace velmar
