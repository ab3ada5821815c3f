// XM patterns in, pattern-length table and pattern blocks out.
//
// The table comes first in the NTK file and needs every pattern's row count, so all patterns are
// decoded into a working store before anything is written.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "convert.hpp"

namespace velmar {

namespace {

constexpr std::uint8_t xm_flag_bit = 0x80;
constexpr unsigned xm_cell_fields = 5;
constexpr unsigned xm_all_fields = 0x1F;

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
        const bool flagged = (first & xm_flag_bit) != 0;
        const unsigned fields = flagged ? first & xm_all_fields : xm_all_fields;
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

// The new value of a cell byte: the field's value when the field is present, else the byte as
// it was. Computed with masks rather than a branch, since in dense patterns which fields are
// present is as good as random.
inline std::uint8_t merge_field(unsigned present, std::uint8_t value, std::uint8_t old) {
    const auto select = static_cast<std::uint8_t>(0u - present);
    return static_cast<std::uint8_t>((value & select) | (old & ~select));
}

// Cell byte that receives each XM field, in XM field order (note, instrument, volume column,
// effect type, effect parameter).
constexpr std::uint8_t field_target[xm_cell_fields] = {ntk_cell::note, ntk_cell::instrument,
                                                       ntk_cell::volume, ntk_cell::effect_type,
                                                       ntk_cell::effect_param};

// XM numbers notes and instruments from 1 (0 meaning none); NTK from 0, with 255 for a value of
// 0 that is present. The XM key-off note has its own NTK code.
inline std::uint8_t convert_field(unsigned field, std::uint8_t v) {
    if (field == 0) return v == xm_key_off_note ? ntk_key_off_note : static_cast<std::uint8_t>(v - 1);
    if (field == 1) return static_cast<std::uint8_t>(v - 1);
    return v;
}

xm_pattern_header parse_pattern_header(const std::uint8_t (&raw)[xm_pattern_header::size]) {
    xm_pattern_header h;
    h.header_length = get_u32le(raw + 0);
    h.packing_type = raw[4];
    h.row_count = get_u16le(raw + 5);
    h.packed_size = get_u16le(raw + 7);
    return h;
}

}  // namespace

// Decodes one pattern's packed cells into its block. The view holds exactly the packed bytes, so
// nothing beyond them can be taken. Returns true when a cell fell on row 128 or later: such cells
// are decoded and dropped, since a block holds 128 rows.
bool decode_pattern(std::span<const std::uint8_t> packed, unsigned channels, std::uint8_t* block) {
    std::uint8_t discard[ntk_cell::size];
    const std::uint8_t* p = packed.data();
    const std::size_t size = packed.size();
    std::size_t pos = 0;
    unsigned track = 0, row = 0;
    bool dropped = false;
    while (pos < size) {
        std::uint8_t* cell = discard;
        if (channels != 0 && row >= ntk_rows_per_block)
            dropped = true;
        else if (channels != 0 && track < ntk_max_tracks)  // the header check keeps channels
            cell = block + (row * ntk_max_tracks + track) * ntk_cell::size;  // at 16 or fewer

        const CellLayout& layout = cell_layouts[p[pos]];
        const unsigned fields = layout.fields;
        if (pos + xm_max_cell_size <= size) {
            // Enough bytes for any cell: every field's byte is loaded (that of an absent field
            // from within the view too, and unused) and merged by its flag bit: no branch
            // depends on the data.
            const std::uint8_t* q = p + pos;
            const std::uint8_t note = q[layout.offset[0]], instrument = q[layout.offset[1]],
                               volume = q[layout.offset[2]], effect = q[layout.offset[3]],
                               param = q[layout.offset[4]];
            cell[ntk_cell::note] = merge_field(fields & 1u, convert_field(0, note),
                                               cell[ntk_cell::note]);
            cell[ntk_cell::instrument] = merge_field((fields >> 1) & 1u,
                                                     convert_field(1, instrument),
                                                     cell[ntk_cell::instrument]);
            cell[ntk_cell::volume] =
                merge_field((fields >> 2) & 1u, volume, cell[ntk_cell::volume]);
            cell[ntk_cell::effect_type] =
                merge_field((fields >> 3) & 1u, effect, cell[ntk_cell::effect_type]);
            cell[ntk_cell::effect_param] =
                merge_field((fields >> 4) & 1u, param, cell[ntk_cell::effect_param]);
            pos += layout.size;
        } else {
            // Near the end of the packed data. A cell cut short keeps the fields it has.
            pos += p[pos] >> 7;  // the flag byte
            for (unsigned f = 0; f < xm_cell_fields && pos < size; ++f)
                if ((fields >> f) & 1u) cell[field_target[f]] = convert_field(f, p[pos++]);
        }
        // A channel count of 0 has nothing to wrap at: the data is consumed, nothing is stored.
        if (channels != 0 && ++track == channels) {
            track = 0;
            ++row;
        }
    }
    return dropped;
}

void convert_patterns(xm_module_header header, Reader& src, Writer& out, Console& console) {
    const unsigned patterns = header.pattern_count;  // at most 128, checked with the header
    std::uint16_t table[ntk_max_patterns];
    std::fill(std::begin(table), std::end(table), ntk_absent_pattern_rows);

    // Every cell starts empty: one block is filled cell by cell, the others are copies of it.
    const std::size_t store_size = patterns * ntk_pattern_block_size;
    const auto store = std::make_unique_for_overwrite<std::uint8_t[]>(store_size);
    if (patterns != 0) {
        for (std::size_t i = 0; i < ntk_pattern_block_size; i += ntk_cell::size)
            std::memcpy(store.get() + i, ntk_empty_cell.data(), ntk_cell::size);
        for (unsigned p = 1; p < patterns; ++p)
            std::memcpy(store.get() + p * ntk_pattern_block_size, store.get(),
                        ntk_pattern_block_size);
    }
    std::vector<std::uint8_t> packed(0x10000);

    bool rows_dropped = false;
    for (unsigned p = 0; p < patterns; ++p) {
        console.print(std::string_view(&progress_mark, 1));
        std::uint8_t raw[xm_pattern_header::size];
        if (src.read(raw, sizeof raw) != sizeof raw) throw Fatal(message::source_truncated);
        const xm_pattern_header ph = parse_pattern_header(raw);

        // The header length normally is 9; a longer header is skipped, as the format's own
        // player does, when its bytes are there. A bogus length is ignored.
        if (ph.header_length > xm_pattern_header::size &&
            src.remaining() >= ph.header_length - xm_pattern_header::size)
            src.skip(ph.header_length - xm_pattern_header::size);

        if (src.read(packed.data(), ph.packed_size) != ph.packed_size)
            throw Fatal(message::source_truncated);

        // XM allows up to 256 rows; a block holds 128, so the rest is dropped with a warning.
        table[p] = std::min<std::uint16_t>(ph.row_count, ntk_rows_per_block);
        if (ph.row_count > ntk_rows_per_block) rows_dropped = true;
        if (decode_pattern({packed.data(), ph.packed_size}, header.channel_count,
                           store.get() + p * ntk_pattern_block_size))
            rows_dropped = true;
    }
    if (rows_dropped) console.print(message::warn_rows_dropped);

    for (std::uint16_t rows : table) out.u16(rows);
    out.bytes_direct(store.get(), store_size);  // already in a buffer of its own
}

}  // namespace velmar
