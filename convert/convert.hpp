// SPDX-License-Identifier: MIT
// The conversion core: XM bytes in, NTK bytes out, what happens as events (events.hpp).
//
// Nothing here knows about file names, standard output or the process: the command line wraps
// files around these interfaces, and the tests, the fuzzer and the benchmark use memory.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "binary_io.hpp"
#include "events.hpp"
#include "fatal.hpp"
#include "ntk_format.hpp"
#include "report.hpp"
#include "transcript.hpp"
#include "xm_records.hpp"

namespace velmar {

// Creates the NTK destination once the module has passed every check. Throws
// Fatal(fatal_kind::open_destination) when it cannot be created.
class Destination {
public:
    virtual ~Destination() = default;
    virtual ByteSink& create() = 0;
};

// How a conversion may depart from the plain one. The defaults give the plain conversion,
// whose bytes stored songs and scripts rely on.
struct conversion_options {
    // Ping-pong loops unrolled into forward loops that sound the same (pingpong_unroll), at the
    // cost of the loop's frames once more in the song.
    bool unroll_pingpong = false;
    // Every sample with data that the song's notes play kept, each besides an instrument's kept
    // one as an instrument of its own after the module's (split_plan), and the cells renumbered
    // to play it. The song is then held in memory until its last instrument is read, since the
    // cells come before the instruments in both files.
    bool split_samples = false;
};

// What splitting the samples needs and gives: each instrument's note map and kept sample, the
// samples to split (converted as they are read, held until their records are written), and the
// numbers they get.
struct split_plan {
    struct instrument_map {
        bool read = false;  // converted: its map holds
        std::array<std::uint8_t, xm_instrument_extension::note_count> note_map{};
        unsigned kept = 0;
        unsigned samples = 0;
    };
    struct candidate {
        unsigned instrument = 0;  // from 1
        unsigned sample = 0;      // from 0
        std::uint32_t plays = 0;
        std::array<std::uint8_t, xm_instrument_header::name_size> name{};
        std::vector<std::uint8_t> slot;  // the converted slot, present byte to end byte
        unsigned number = 0;             // the instrument it became (from 1); 0: left out
    };
    std::vector<instrument_map> instruments = std::vector<instrument_map>(ntk_instrument_count);
    std::vector<candidate> candidates;

    // The instrument number (from 1) that plays sample `sample` of instrument `instrument`
    // in the song: the split one, or the instrument's own.
    unsigned number_of(unsigned instrument, unsigned sample) const;
};

// Renumbers the cells of the pattern section (the table and the blocks, as convert_patterns
// wrote them) so that each note plays the instrument that holds its sample (split_plan):
// a note with an instrument number gets that of its sample's; one without gets it where the
// instrument in effect plays another sample and every order entry that plays the cell has the
// same instrument in effect there. Reports the notes left as they are and those numbered.
void renumber_split_cells(const xm_module_header& header, std::span<std::uint8_t> section,
                          const split_plan& plan, Events& events);

// What the song plays, counted as it plays: the order table from its first entry to the song
// length, each entry's pattern row by row up to its row count (at most the 128 a block holds),
// following no jump, break or loop, so that a cell counts once each time an entry plays it. A
// note (1 to 96) is played by the instrument in effect on its channel: the cell's own instrument
// number, or else the last one given on that channel before it. What an instrument's notes play
// is then known once its note-to-sample map is read, after the patterns.
struct played_notes {
    static constexpr unsigned notes = xm_instrument_extension::note_count;
    // counts[i][n]: how often note n + 1 is played with instrument i + 1 (on the heap: 48 KiB
    // is much for the stack of the page's WebAssembly).
    std::vector<std::array<std::uint32_t, notes>> counts =
        std::vector<std::array<std::uint32_t, notes>>(ntk_instrument_count);
    // Whether a cell that the song plays changes a pitch (portamento, vibrato, arpeggio), which
    // is where the module's frequency table is heard.
    bool pitch_changed = false;
};

// ---- the stages, in the order of the NTK file ----

// Reads the module header and refuses what NTK cannot hold: throws the Fatal of the first check
// it fails (no XM magic, too many channels, too many patterns, a header cut short), after telling
// `events` of a header refused for its channels or patterns (module_refused). Leaves the reader
// at the first pattern header. The probe of the library reads a module's head with it.
xm_module_header read_module_header(Reader& src, Events& events);

// Reads the module header, refuses what NTK cannot hold, creates the destination, reports the
// module header and its findings, and writes the song header (one write to the new sink, which
// it returns). Leaves the reader at the first pattern header.
ByteSink& convert_song_header(xm_module_header& header, Reader& src, Destination& dst,
                              Events& events);

// Reads every pattern and writes the pattern-length table and the pattern blocks. The section is
// built inside the writer's buffer, which must hold ntk_pattern_section_max_size bytes (a smaller
// one is a programming error: std::logic_error). Reports a progress step per pattern, each
// pattern whose rows a block cannot hold, the stage's warning, and the frequency table where the
// song changes a pitch. Returns what the song plays.
played_notes convert_patterns(xm_module_header header, Reader& src, Writer& out, Events& events);

// For a module refused for more channels than a song has tracks: reads its patterns (and,
// before 1.04, the instrument headers before them) from the first one on, as far as the file
// holds them, and marks in `noted` (one entry for each channel) the channels that hold a note
// (1 to 96) on a row of some pattern. What is marked stays marked when a read fails.
void mark_noted_channels(const xm_module_header& header, Reader& src, std::vector<bool>& noted);

// Decodes one pattern's packed cells (exactly its packed bytes) into a 12288-byte block that
// already holds empty cells. Returns true when cells on row 128 or later were dropped.
bool decode_pattern(std::span<const std::uint8_t> packed, unsigned channels, std::uint8_t* block);

// What the instrument stage needs of one XM instrument, from its header and sample headers.
struct InstrumentHeaders {
    xm_instrument_header head;              // name and sample count
    xm_instrument_extension extension;      // all zeros for an instrument without samples
    std::vector<xm_sample_header> samples;  // every sample header, in file order
    std::uint64_t largest_stored = 0;       // of all its samples, for the sample-length check
    std::uint16_t further_with_data = 0;    // samples after the first with a length
};

// Whether a sample holds data: at least one frame (a 16-bit sample of one byte holds none).
inline bool holds_data(const xm_sample_header& sample) {
    return (sample.length >> xm_sample_frame_shift(sample)) != 0;
}

// Which of an instrument's samples its record keeps, and how the song's notes play its samples.
struct kept_sample {
    unsigned index = 0;  // the sample kept in the record, from 0
    // plays[s]: the notes of the song that play sample s (notes mapped past the instrument's
    // samples play nothing).
    std::vector<std::uint32_t> plays;
};
// The first sample, unless it holds no data while the song's notes play others that do: then
// the one of those the most notes play (the lowest of equals), so that the instrument is heard.
kept_sample choose_kept_sample(const InstrumentHeaders& headers,
                               const std::array<std::uint32_t, played_notes::notes>& counts);
using KeptInstruments = std::vector<InstrumentHeaders>;

// Reads the instruments and writes the 128 instrument records. Reports a progress step per
// instrument taken up, what of each instrument the record does not hold, the instruments lost
// to damage or to the limit of 128, and the stage's warning.
// `played` is what the song plays (convert_patterns); without it, every instrument keeps its
// first sample and no note is known to play another.
void convert_instruments(xm_module_header header, Reader& src, Writer& out, Events& events,
                         const conversion_options& options = {},
                         const played_notes* played = nullptr, split_plan* split = nullptr);

// What converting a sample met: whether the source held all of its stored data, and how many
// frames of the slot are silence for want of it (an unrolled loop's twice).
struct sample_outcome {
    bool complete = true;
    std::uint32_t silent_frames = 0;
    // Asked to unroll its ping-pong loop, the sample was too long for it (pingpong_unroll).
    bool unroll_too_long = false;
};

// What unrolling a sample's ping-pong loop gives. NTK plays loops forwards only; a ping-pong
// loop (type 2) plays forwards, then backwards, and again. Unrolled, the loop's frames are
// followed by the same frames reversed, and the doubled loop plays forwards: with loop start S,
// loop end E (in frames, as the slot gives them) and L = E - S, the frames are 0 to E - 1, then
// E - 1 down to S, then E to the end; the length grows by L, the loop end becomes E + L.
struct pingpong_unroll {
    enum outcome : std::uint8_t {
        none,      // no ping-pong loop, one that plays as no loop (empty, or past the end), or
                   // one of a single frame, which plays as a forward loop
        unrolled,  // `frames` (L) frames added after the loop's end
        too_long,  // the loop end, or the length unrolled, would not fit 32 bits: not unrolled
    };
    outcome result = none;
    std::uint32_t frames = 0;  // L, for `unrolled`
};
pingpong_unroll plan_pingpong_unroll(const xm_sample_header& sample);

// The 1.02 and 1.03 layouts (xm_instruments_first): every instrument's headers, read before the
// patterns and kept for the first 128 (those beyond are read to reach the patterns). A source
// that ends inside them is fatal (fatal_kind::source_truncated), as inside the patterns.
KeptInstruments read_instruments_first(const xm_module_header& header, Reader& src);
// Reads past `count` instruments' headers, as read_instruments_first does, keeping nothing;
// false when the source ends inside them.
bool pass_instrument_headers(unsigned count, Reader& src);
// The instrument stage of those layouts: the headers kept, the sample data read here.
void convert_instruments(xm_module_header header, const KeptInstruments& kept, Reader& src,
                         Writer& out, Events& events, const conversion_options& options = {},
                         const played_notes* played = nullptr, split_plan* split = nullptr);

// Converts one instrument's kept sample into the sample slot (present byte to end byte),
// consuming exactly its stored data (xm_sample_stored_bytes). When the source ends inside that
// data, the missing frames are written as silence. With options.unroll_pingpong, a ping-pong
// loop is unrolled (plan_pingpong_unroll).
sample_outcome convert_sample(const xm_sample_header& sample, Reader& src, Writer& out,
                              const conversion_options& options = {});

void write_track_defaults(Writer& out, const xm_module_header& header);
void write_fixed_section_a(Writer& out);
void write_track_count(Writer& out, const xm_module_header& header);
void write_name_and_style(Writer& out);
void write_closing_section(Writer& out);

// The speed code of the timing fields, from the module's default speed.
std::uint32_t speed_code(std::uint16_t default_speed);

// The whole conversion from the source's first byte to the closing section, every event from
// module_header to the instrument stage's last. The destination is flushed on return; the end
// (end_success) is left to the caller, which first has to close (and commit) the destination,
// and so is end_fatal, for the Fatal that escapes.
void convert_module(ByteSource& source, Destination& destination, Events& events,
                    const conversion_options& options = {});
// The same for a caller that keeps the transcript (and the findings) and nothing else: the
// events rendered by a Transcript onto `console`, with the raw progress mark.
void convert_module(ByteSource& source, Destination& destination, Console& console,
                    Findings& findings, const conversion_options& options = {});
void convert_module(ByteSource& source, Destination& destination, Console& console);

}  // namespace velmar
