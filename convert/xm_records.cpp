// SPDX-License-Identifier: MIT
// Parsers of the XM records: every field read by name from its on-disk offset.
#include "xm_records.hpp"

#include <algorithm>

#include "binary_io.hpp"

namespace velmar {

namespace {

// The field's declared array length sets how many bytes are copied, so a caller gives only the
// offset. Nothing checks the range here: at + N must stay within the record, which the layout
// assertions of xm_records.hpp ensure for each offset used below.
template <std::size_t N>
void copy_field(const std::uint8_t* raw, std::size_t at, std::array<std::uint8_t, N>& field) {
    std::copy_n(raw + at, N, field.begin());
}

}  // namespace

// Checks no value, because read_module_header calls it first on a buffer holding at most the 80
// bytes before the order table, the rest zeros, to test the magic and the counts, and again once
// the order entries are read.
xm_module_header parse_module_header(const std::uint8_t (&raw)[xm_module_header::size]) {
    using at = xm_module_header::at;
    xm_module_header h;
    copy_field(raw, at::magic, h.magic);
    copy_field(raw, at::song_title, h.song_title);
    h.separator = raw[at::separator];
    copy_field(raw, at::tracker_name, h.tracker_name);
    h.version = get_u16le(raw + at::version);
    h.header_size = get_u32le(raw + at::header_size);
    h.song_length = get_u16le(raw + at::song_length);
    h.restart_position = get_u16le(raw + at::restart_position);
    h.channel_count = get_u16le(raw + at::channel_count);
    h.pattern_count = get_u16le(raw + at::pattern_count);
    h.instrument_count = get_u16le(raw + at::instrument_count);
    h.flags = get_u16le(raw + at::flags);
    h.default_speed = get_u16le(raw + at::default_speed);
    h.default_bpm = get_u16le(raw + at::default_bpm);
    copy_field(raw, at::order_table, h.order_table);
    return h;
}

// A row count of 0 is passed on as stored; xm_rows_for_zero gives the rows it stands for.
xm_pattern_header parse_pattern_header(const std::uint8_t (&raw)[xm_pattern_header::size]) {
    using at = xm_pattern_header::at;
    xm_pattern_header h;
    h.header_length = get_u32le(raw + at::header_length);
    h.packing_type = raw[at::packing_type];
    h.row_count = get_u16le(raw + at::row_count);
    h.packed_size = get_u16le(raw + at::packed_size);
    return h;
}

xm_pattern_header parse_short_pattern_header(
    const std::uint8_t (&raw)[xm_pattern_header::short_size]) {
    using at = xm_pattern_header::at_short;
    xm_pattern_header h;
    h.header_length = get_u32le(raw + at::header_length);
    h.packing_type = raw[at::packing_type];
    // The sum is made in int before it is narrowed to 16 bits, so a stored 0 gives 1 row and 255
    // gives 256 instead of wrapping to 0.
    h.row_count = static_cast<std::uint16_t>(raw[at::rows_less_one] + 1);
    h.packed_size = get_u16le(raw + at::packed_size);
    return h;
}

xm_instrument_header parse_instrument_head(
    const std::uint8_t (&raw)[xm_instrument_header::head_size]) {
    using at = xm_instrument_header::at;
    xm_instrument_header h;
    h.header_size = get_u32le(raw + at::header_size);
    copy_field(raw, at::name, h.name);
    h.type = raw[at::type];
    h.sample_count = get_u16le(raw + at::sample_count);
    return h;
}

// The sustain and loop points and the panning envelope's points are passed over.
xm_instrument_extension parse_instrument_extension(
    const std::uint8_t (&raw)[xm_instrument_extension::size]) {
    using at = xm_instrument_extension::at;
    xm_instrument_extension e;
    e.sample_header_size = get_u32le(raw + at::sample_header_size);
    copy_field(raw, at::note_map, e.note_map);
    // Each point is its tick (x), then its level (y).
    for (std::size_t i = 0; i < e.volume_levels.size(); ++i)
        e.volume_levels[i] = get_u16le(raw + at::volume_envelope + 4 * i + 2);
    // The count is the raw byte and can exceed the 12 entries of volume_levels, so code that
    // indexes by it must bound it.
    e.volume_point_count = raw[at::volume_point_count];
    e.panning_point_count = raw[at::panning_point_count];
    e.volume_type = raw[at::volume_type];
    e.panning_type = raw[at::panning_type];
    e.vibrato_type = raw[at::vibrato_type];
    e.vibrato_sweep = raw[at::vibrato_sweep];
    e.vibrato_depth = raw[at::vibrato_depth];
    e.vibrato_rate = raw[at::vibrato_rate];
    e.fadeout = get_u16le(raw + at::fadeout);
    return e;
}

xm_sample_header parse_sample_header(const std::uint8_t (&raw)[xm_sample_header::size]) {
    using at = xm_sample_header::at;
    xm_sample_header s;
    s.length = get_u32le(raw + at::length);
    s.loop_start = get_u32le(raw + at::loop_start);
    s.loop_length = get_u32le(raw + at::loop_length);
    s.volume = raw[at::volume];
    // The cast reads the byte as two's complement: 0xFF becomes -1 and 0x80 becomes -128.
    s.finetune = static_cast<std::int8_t>(raw[at::finetune]);
    s.type = raw[at::type];
    s.panning = raw[at::panning];
    s.relative_note = static_cast<std::int8_t>(raw[at::relative_note]);
    // Kept because it decides, together with the type, how much data the sample occupies: with
    // 0xAD here, type 0 and length 5, xm_sample_stored_bytes gives 16 + 3 = 19 bytes, otherwise 5.
    s.reserved = raw[at::reserved];
    copy_field(raw, at::name, s.name);
    return s;
}

}  // namespace velmar
