// SPDX-License-Identifier: MIT
// XM patterns in, pattern-length table and pattern blocks out.
//
// The table comes first in the NTK file and needs every pattern's row count, so all patterns are
// decoded into a working store before anything is written.
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "convert.hpp"

namespace velmar {

namespace {

// What each possible first byte of a cell means: which fields follow, where each one's byte
// lies counted from the first byte, and how many bytes the cell takes. An unpacked cell (bit 7
// clear) has all five fields and its first byte is the note itself; in a flag byte, bits 5 and
// 6 mean nothing, and 0x80 alone is the empty cell.
struct CellLayout {
    std::uint8_t offset[xm_cell_fields];  // 0 for a field that is absent
    std::uint8_t fields;                  // bit f set: field f is present
    std::uint8_t size;
};
constexpr std::array<CellLayout, 256> make_cell_layouts() {
    std::array<CellLayout, 256> t{};
    for (unsigned first = 0; first < 256; ++first) {
        const bool flagged = (first & xm_cell_flag_bit) != 0;
        const unsigned fields = flagged ? first & xm_cell_all_fields : xm_cell_all_fields;
        unsigned at = flagged ? 1 : 0;
        for (unsigned f = 0; f < xm_cell_fields; ++f)
            if ((fields >> f) & 1u) t[first].offset[f] = static_cast<std::uint8_t>(at++);
        t[first].fields = static_cast<std::uint8_t>(fields);
        t[first].size = static_cast<std::uint8_t>(at);
    }
    return t;
}
constexpr std::array<CellLayout, 256> cell_layouts = make_cell_layouts();
// The longest cell: a flag byte with all five fields.
constexpr std::size_t xm_max_cell_size = 1 + xm_cell_fields;

// A cell byte: the field's value when the field is present, else the empty cell's byte.
// Computed with masks rather than a branch, since in dense patterns which fields are present is
// as good as random.
inline std::uint8_t merge_field(unsigned present, std::uint8_t value, std::uint8_t empty) {
    const auto select = static_cast<std::uint8_t>(0u - present);
    return static_cast<std::uint8_t>((value & select) | (empty & ~select));
}

// Cell byte that receives each XM field, in XM field order (note, instrument, volume column,
// effect type, effect parameter).
constexpr std::uint8_t field_target[xm_cell_fields] = {ntk_cell::note, ntk_cell::instrument,
                                                       ntk_cell::volume, ntk_cell::effect_type,
                                                       ntk_cell::effect_param};

// XM numbers notes and instruments from 1 (0 meaning none); NTK from 0, with 255 for a value of
// 0 that is present. The XM key-off note has its own NTK code.
inline std::uint8_t convert_note(std::uint8_t v) {
    return v == xm_key_off_note ? ntk_key_off_note : static_cast<std::uint8_t>(v - 1);
}
inline std::uint8_t convert_field(unsigned field, std::uint8_t v) {
    if (field == 0) return convert_note(v);
    if (field == 1) return static_cast<std::uint8_t>(v - 1);
    return v;
}

// Decodes the cell at pos into cell (6 bytes) and returns the position after it.
inline std::size_t decode_cell(const std::uint8_t* p, std::size_t pos, std::size_t size,
                               std::uint8_t* cell) {
    const CellLayout& layout = cell_layouts[p[pos]];
    const unsigned fields = layout.fields;
    if (pos + xm_max_cell_size <= size) {
        // Enough bytes for any cell: every field's byte is loaded (that of an absent field from
        // within the view too, and unused) and merged by its flag bit, and the whole cell is
        // stored: no branch depends on the data. Each position of a block is decoded at most
        // once, so what an absent field leaves is always the empty cell's byte.
        const std::uint8_t* q = p + pos;
        std::uint8_t c[ntk_cell::size];
        c[ntk_cell::note] = merge_field(fields & 1u, convert_note(q[layout.offset[0]]),
                                        ntk_empty_cell[ntk_cell::note]);
        c[ntk_cell::instrument] =
            merge_field((fields >> 1) & 1u, static_cast<std::uint8_t>(q[layout.offset[1]] - 1),
                        ntk_empty_cell[ntk_cell::instrument]);
        c[ntk_cell::volume] =
            merge_field((fields >> 2) & 1u, q[layout.offset[2]], ntk_empty_cell[ntk_cell::volume]);
        c[ntk_cell::unused] = ntk_empty_cell[ntk_cell::unused];
        c[ntk_cell::effect_type] = merge_field((fields >> 3) & 1u, q[layout.offset[3]],
                                               ntk_empty_cell[ntk_cell::effect_type]);
        c[ntk_cell::effect_param] = merge_field((fields >> 4) & 1u, q[layout.offset[4]],
                                                ntk_empty_cell[ntk_cell::effect_param]);
        std::memcpy(cell, c, sizeof c);
        return pos + layout.size;
    }
    // Near the end of the packed data. A cell cut short keeps the fields it has.
    pos += p[pos] >> 7;  // the flag byte
    for (unsigned f = 0; f < xm_cell_fields && pos < size; ++f)
        if ((fields >> f) & 1u) cell[field_target[f]] = convert_field(f, p[pos++]);
    return pos;
}

// Fills a block with empty cells.
void fill_empty_block(std::uint8_t* block) {
    for (std::size_t i = 0; i < ntk_pattern_block_size; i += ntk_cell::size)
        std::memcpy(block + i, ntk_empty_cell.data(), ntk_cell::size);
}

// A pattern header, in the 9-byte layout or the 8-byte one of version 1.02, and the pattern's
// packed cells, read into `packed` (64 KiB, as much as the 16-bit size can say); nothing when
// the source ends inside them.
std::optional<xm_pattern_header> read_pattern(Reader& src, bool short_header,
                                              std::vector<std::uint8_t>& packed) {
    xm_pattern_header ph;
    const std::size_t header_size =
        short_header ? xm_pattern_header::short_size : xm_pattern_header::size;
    if (short_header) {
        std::uint8_t raw[xm_pattern_header::short_size];
        if (src.read(raw, sizeof raw) != sizeof raw) return std::nullopt;
        ph = parse_short_pattern_header(raw);
    } else {
        std::uint8_t raw[xm_pattern_header::size];
        if (src.read(raw, sizeof raw) != sizeof raw) return std::nullopt;
        ph = parse_pattern_header(raw);
    }
    // The header length is 9 (8 in the 1.02 layout) in every file of the test corpus; a longer
    // header is passed over when its bytes are there, as libxmp does. A length that points
    // past the end of the file is ignored.
    if (ph.header_length > header_size && src.remaining() >= ph.header_length - header_size)
        src.skip(ph.header_length - header_size);
    if (src.read(packed.data(), ph.packed_size) != ph.packed_size) return std::nullopt;
    return ph;
}

// The rows a pattern plays. A row count of 0 is read as 64 rows by FastTracker 2 (and the FT2
// clone) and by OpenMPT's ReadXMPatterns; libxmp reads it as 256.
std::uint16_t pattern_rows(const xm_pattern_header& ph) {
    return ph.row_count == 0 ? xm_rows_for_zero : ph.row_count;
}

// Marks the channels that hold a note (1 to 96: not the key-off) among the cells of a
// pattern's rows, cell by cell as the packed data gives them.
void mark_channels_with_notes(std::span<const std::uint8_t> packed, unsigned rows,
                              std::vector<bool>& noted) {
    const std::size_t channels = noted.size();
    const std::size_t cells = std::size_t{rows} * channels;
    std::size_t pos = 0;
    for (std::size_t cell = 0; cell < cells && pos < packed.size(); ++cell) {
        const CellLayout& layout = cell_layouts[packed[pos]];
        const std::size_t note_at = pos + layout.offset[0];
        if ((layout.fields & 1u) && note_at < packed.size() && packed[note_at] != 0 &&
            packed[note_at] < xm_key_off_note)
            noted[cell % channels] = true;
        pos += layout.size;
    }
}

// XM effect types that move a pitch, and the volume column's ranges that do.
constexpr std::uint8_t xm_effect_arpeggio = 0x0;
constexpr std::uint8_t xm_effect_extended = 0xE;     // E1x, E2x: fine portamento
constexpr std::uint8_t xm_effect_extra_fine = 0x21;  // X1x, X2x: extra fine portamento
constexpr bool is_pitch_effect(std::uint8_t type, std::uint8_t param) {
    const unsigned sub = param >> 4;
    switch (type) {
    case xm_effect_arpeggio: return param != 0;
    case 0x1:  // portamento up
    case 0x2:  // portamento down
    case 0x3:  // tone portamento
    case 0x4:  // vibrato
    case 0x5:  // tone portamento and volume slide
    case 0x6:  // vibrato and volume slide
        return true;
    case xm_effect_extended:
    case xm_effect_extra_fine: return sub == 1 || sub == 2;
    default: return false;
    }
}
// Volume column: Sx (vibrato speed) 0xA0-0xAF, Vx (vibrato) 0xB0-0xBF, Mx (tone portamento)
// 0xF0-0xFF.
constexpr bool is_pitch_volume(std::uint8_t volume) {
    const unsigned high = volume >> 4;
    return high == 0xA || high == 0xB || high == 0xF;
}

// Whether a cell among a pattern's rows changes a pitch, read from the packed data, where a
// volume column that is present is told from one that is not (a block cannot tell 0xFF, a tone
// portamento, from its empty volume).
bool changes_pitch(std::span<const std::uint8_t> packed, unsigned rows, unsigned channels) {
    const std::size_t cells = std::size_t{rows} * channels;
    std::size_t pos = 0;
    for (std::size_t cell = 0; cell < cells && pos < packed.size(); ++cell) {
        const CellLayout& layout = cell_layouts[packed[pos]];
        const auto field = [&](unsigned f) -> int {
            const std::size_t at = pos + layout.offset[f];
            return ((layout.fields >> f) & 1u) && at < packed.size() ? packed[at] : -1;
        };
        const int volume = field(2), type = field(3), param = field(4);
        if (volume >= 0 && is_pitch_volume(static_cast<std::uint8_t>(volume))) return true;
        if (type >= 0 && is_pitch_effect(static_cast<std::uint8_t>(type),
                                         static_cast<std::uint8_t>(param < 0 ? 0 : param)))
            return true;
        pos += layout.size;
    }
    return false;
}

// Counts what the song plays (played_notes) from the decoded blocks, whose rows the table gives.
void count_played_notes(const xm_module_header& header, const std::uint8_t* blocks,
                        const std::uint16_t* rows, const std::vector<bool>& pitch_patterns,
                        played_notes& played) {
    const unsigned channels = std::min<unsigned>(header.channel_count, ntk_max_tracks);
    const unsigned length = std::min<unsigned>(header.song_length, xm_module_header::order_entries);
    // The instrument in effect on each channel, as the cells give it (NTK's 0 to 127; 255 none).
    std::array<std::uint8_t, ntk_max_tracks> in_effect;
    in_effect.fill(ntk_empty_cell[ntk_cell::instrument]);
    for (unsigned entry = 0; entry < length; ++entry) {
        const unsigned p = header.order_table[entry];
        // An entry past the patterns plays an empty pattern: no note, no instrument.
        if (p >= header.pattern_count) continue;
        if (pitch_patterns[p]) played.pitch_changed = true;
        const std::uint8_t* block = blocks + std::size_t{p} * ntk_pattern_block_size;
        for (unsigned row = 0; row < rows[p]; ++row) {
            const std::uint8_t* cell = block + std::size_t{row} * ntk_max_tracks * ntk_cell::size;
            for (unsigned c = 0; c < channels; ++c, cell += ntk_cell::size) {
                if (cell[ntk_cell::instrument] != ntk_empty_cell[ntk_cell::instrument])
                    in_effect[c] = cell[ntk_cell::instrument];
                const std::uint8_t note = cell[ntk_cell::note];  // 0 to 95 for XM's 1 to 96
                if (note < played_notes::notes && in_effect[c] < ntk_instrument_count)
                    ++played.counts[in_effect[c]][note];
            }
        }
    }
}

}  // namespace

// Decodes one pattern's packed cells into its block. The view holds exactly the packed bytes, so
// nothing beyond them can be taken. Returns true when a cell fell on row 128 or later: such cells
// are decoded and dropped, since a block holds 128 rows.
bool decode_pattern(std::span<const std::uint8_t> packed, unsigned channels, std::uint8_t* block) {
    const std::uint8_t* p = packed.data();
    const std::size_t size = packed.size();
    std::size_t pos = 0;
    std::uint8_t discard[ntk_cell::size];
    if (channels == 0) {
        // Nothing to wrap at: the data is consumed, nothing is stored.
        while (pos < size) pos = decode_cell(p, pos, size, discard);
        return false;
    }
    // The header check keeps channels at 16 or fewer; tracks beyond 16 are dropped all the same.
    const unsigned stored = std::min(channels, ntk_max_tracks);
    for (unsigned row = 0; row < ntk_rows_per_block && pos < size; ++row) {
        std::uint8_t* cell = block + row * ntk_max_tracks * ntk_cell::size;
        for (unsigned track = 0; track < stored && pos < size; ++track, cell += ntk_cell::size)
            pos = decode_cell(p, pos, size, cell);
        for (unsigned track = stored; track < channels && pos < size; ++track)
            pos = decode_cell(p, pos, size, discard);
    }
    if (pos == size) return false;
    while (pos < size) pos = decode_cell(p, pos, size, discard);
    return true;
}

played_notes convert_patterns(xm_module_header header, Reader& src, Writer& out, Events& events) {
    const unsigned patterns = header.pattern_count;  // at most 128, checked with the header
    std::uint16_t table[ntk_max_patterns];
    std::fill(std::begin(table), std::end(table), ntk_absent_pattern_rows);

    // The section (the table, then one block per pattern) is built where it is written from:
    // in the writer's own buffer, which the conversion makes large enough for the largest one.
    const std::size_t section_size =
        ntk_pattern_table_size + std::size_t{patterns} * ntk_pattern_block_size;
    const std::span<std::uint8_t> section = out.reserve(section_size);
    if (section.empty()) throw std::logic_error("writer buffer smaller than the pattern section");
    std::uint8_t* const blocks = section.data() + ntk_pattern_table_size;
    std::vector<std::uint8_t> packed(0x10000);

    const bool short_headers = xm_short_pattern_headers(header.version);
    bool rows_dropped = false;
    std::vector<bool> pitch_patterns(patterns);
    for (unsigned p = 0; p < patterns; ++p) {
        events.progress(stage::patterns, p, patterns);
        const std::optional<xm_pattern_header> read = read_pattern(src, short_headers, packed);
        if (!read) throw Fatal(fatal_kind::source_truncated);
        const xm_pattern_header& ph = *read;
        const std::uint16_t rows = pattern_rows(ph);
        // XM allows up to 256 rows; a block holds 128, so the rest is dropped with a warning.
        table[p] = std::min<std::uint16_t>(rows, ntk_rows_per_block);
        // Every cell starts empty. The block is filled just before it is decoded, so that it is
        // still in the cache when its cells are written.
        std::uint8_t* const block = blocks + p * ntk_pattern_block_size;
        fill_empty_block(block);
        const std::span<const std::uint8_t> cells{packed.data(), ph.packed_size};
        const bool cells_dropped = decode_pattern(cells, header.channel_count, block);
        pitch_patterns[p] = changes_pitch(cells, table[p], header.channel_count);
        if (cells_dropped || rows > ntk_rows_per_block) {
            rows_dropped = true;
            events.finding({finding_kind::rows_beyond_128, 0, {p, rows}}, {});
        }
    }
    if (rows_dropped) events.warning(warning_kind::rows_dropped);

    played_notes played;
    count_played_notes(header, blocks, table, pitch_patterns, played);
    // The Amiga frequency table (the whole flags field 0) is heard only where a pitch moves:
    // FastTracker 2 plays each note at the same pitch with either table.
    if (header.flags == 0 && played.pitch_changed)
        events.finding({finding_kind::amiga_frequency_table, 0, {}}, {});

    for (unsigned p = 0; p < ntk_max_patterns; ++p) put_u16le(section.data() + 2 * p, table[p]);
    out.advance(section_size);
    return played;
}

void mark_noted_channels(const xm_module_header& header, Reader& src, std::vector<bool>& noted) {
    if (noted.empty()) return;
    // Before 1.04 the instrument headers stand between the module header and the patterns.
    if (xm_instruments_first(header.version) &&
        !pass_instrument_headers(header.instrument_count, src))
        return;
    std::vector<std::uint8_t> packed(0x10000);
    const bool short_headers = xm_short_pattern_headers(header.version);
    for (unsigned p = 0; p < header.pattern_count; ++p) {
        const std::optional<xm_pattern_header> ph = read_pattern(src, short_headers, packed);
        if (!ph) break;
        mark_channels_with_notes({packed.data(), ph->packed_size}, pattern_rows(*ph), noted);
    }
}

}  // namespace velmar
