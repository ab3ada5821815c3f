// SPDX-License-Identifier: MIT
// What the module holds that the NTK song does not receive.
//
// The stages note it while they read, in the conversion's one pass: the header's restart
// position and frequency table, patterns longer than a block, the instrument settings of the XM
// extension and of the first sample that no NTK field takes, the samples after the first, and
// what a damaged file cost. Nothing is read a second time and nothing of the module is kept but
// a few numbers per finding and the names of the instruments that have findings.
//
// The stages report each finding as an event (events.hpp); report.hpp gathers them into the
// report, for a person and for scripts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "xm_records.hpp"

namespace velmar {

// Each kind is noted only when the module has it. The figures say how much; their names are
// those of the JSON fields.
enum class finding_kind : std::uint8_t {
    restart_position,        // position: the restart position, not 0, within the song
    amiga_frequency_table,   // the whole flags field is 0
    rows_beyond_128,         // pattern (from 0), rows: more than 128 rows, or cells past row 127
    instruments_beyond_128,  // dropped: instruments past the 128 an NTK song holds
    dropped_instruments,     // first (from 1), count: written as fill instruments after damage
    extra_samples,           // samples: after the first; with_data: of them, with a length
    note_map,                // notes: of the song, that play a sample other than the kept one
    volume_envelope,         // points: the point count of an envelope that is on
    panning_envelope,        // points
    auto_vibrato,            // depth (not 0), rate
    fadeout,                 // fadeout: not 0, with the volume envelope on
    pingpong_loop,           // the first sample's loop, not empty, plays back and forth and is
                             // not unrolled
    sample_panning,          // panning: the kept sample's, not the centre 128
    stereo_sample,           // the kept sample, not empty, was stereo and is mixed down to mono
    truncated_sample,        // silent_frames: the source ended inside the first sample's data
    empty_first_sample,      // sample (from 0), notes: the sample kept in place of an empty
                             // first one, and the notes of the song that play it
    samples_beyond_128,      // samples, notes: split samples that stay out for want of
                             // instrument numbers, and the notes that play them
    split_notes,             // unchanged, numbered: notes without an instrument number left as
                             // they are (the cell's plays differ, or none plays it), and notes
                             // that got the number of their sample's instrument
};

// The name of a kind, as the JSON gives it.
std::string_view kind_name(finding_kind kind);
// The names of its two figures, as the JSON gives them; empty for a figure the kind does not
// have.
std::array<std::string_view, 2> figure_names(finding_kind kind);

using instrument_name_bytes = std::array<std::uint8_t, xm_instrument_header::name_size>;
using sample_name_bytes = std::array<std::uint8_t, xm_sample_header::name_size>;

struct finding {
    finding_kind kind{};
    std::uint8_t instrument = 0;  // 1 to 128; 0 for a finding of the module
    std::array<std::uint32_t, 2> figures{};
    // The stored name of the sample it speaks of (empty_first_sample); zeros for the others.
    sample_name_bytes sample_name{};

    bool operator==(const finding&) const = default;
};

// How a finding reads in the text report: for the module a whole line after "Module: ", for an
// instrument one item of its line.
std::string finding_text(const finding& f);

// Where a sample's panning (0 left to 255 right, 128 the centre) puts it: "slightly left" or
// "slightly right" within 32 of the centre (96 to 160), else "left" or "right"; "centre" at 128.
std::string_view panning_side(std::uint32_t panning);

// A count with its noun, one or many: "1 point", "4 points".
std::string counted(std::uint32_t n, std::string_view one, std::string_view many);

// An XM text field as FastTracker 2 shows it, in UTF-8: every stored byte decoded from code page
// 437, the control bytes 0x00-0x1F and 0x7F as spaces, trailing spaces dropped.
std::string xm_text_utf8(const std::uint8_t* field, std::size_t size);

}  // namespace velmar
